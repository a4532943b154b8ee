#include "entropy/huffman.h"

#include <algorithm>

namespace brisk::detail {

namespace {

// Single-symbol cell: the symbol in the low byte, its code length above.
inline std::uint16_t* x1_cells(std::uint32_t* table) { return reinterpret_cast<std::uint16_t*>(table + 1); }
inline const std::uint16_t* x1_cells(const std::uint32_t* table) {
  return reinterpret_cast<const std::uint16_t*>(table + 1);
}

inline std::uint8_t x1_decode(BitReader* r, const std::uint16_t* cells, unsigned log) {
  const std::uint16_t c = cells[bit_look_fast(r, log)];
  bit_skip(r, c >> 8);
  return static_cast<std::uint8_t>(c);
}

// Decodes [op, oend) from one stream; the caller checks the end.
inline void x1_stream(std::uint8_t* op, std::uint8_t* oend, BitReader* r, const std::uint16_t* cells,
                      unsigned log) {
  if (oend - op >= 4) {
    while (bit_reload(r) == BitReaderStatus::more_data && oend - op > 3) {
      op[0] = x1_decode(r, cells, log);
      op[1] = x1_decode(r, cells, log);
      op[2] = x1_decode(r, cells, log);
      op[3] = x1_decode(r, cells, log);
      op += 4;
    }
  } else {
    bit_reload(r);
  }
  // Near the start of the stream every bit is in the window already.
  while (op < oend) {
    *op++ = x1_decode(r, cells, log);
  }
}

std::size_t x1_decode_1stream(void* dst, std::size_t regenerated, const void* src, std::size_t src_size,
                              const std::uint32_t* table) {
  BitReader r;
  BRISK_TRY(bit_reader_init(&r, src, src_size));
  auto* op = static_cast<std::uint8_t*>(dst);
  x1_stream(op, op + regenerated, &r, x1_cells(table), huf_descriptor(table).table_log);
  bit_reload(&r);
  if (!bit_finished(&r)) {
    return BRISK_ERR(data_corruption);
  }
  return regenerated;
}

std::size_t x1_decode_4streams(void* dst, std::size_t regenerated, const void* src, std::size_t src_size,
                               const std::uint32_t* table) {
  if (src_size < 10 || regenerated < 6) {
    return BRISK_ERR(data_corruption);
  }
  const auto* in = static_cast<const std::uint8_t*>(src);
  const std::size_t s1 = load16(in);
  const std::size_t s2 = load16(in + 2);
  const std::size_t s3 = load16(in + 4);
  if (s1 + s2 + s3 + 6 > src_size) {
    return BRISK_ERR(data_corruption);
  }
  const std::size_t s4 = src_size - (s1 + s2 + s3 + 6);
  const std::uint8_t* start1 = in + 6;
  const std::uint8_t* start2 = start1 + s1;
  const std::uint8_t* start3 = start2 + s2;
  const std::uint8_t* start4 = start3 + s3;
  BitReader r1, r2, r3, r4;
  BRISK_TRY(bit_reader_init(&r1, start1, s1));
  BRISK_TRY(bit_reader_init(&r2, start2, s2));
  BRISK_TRY(bit_reader_init(&r3, start3, s3));
  BRISK_TRY(bit_reader_init(&r4, start4, s4));

  const std::size_t segment = (regenerated + 3) / 4;
  auto* const ostart = static_cast<std::uint8_t*>(dst);
  std::uint8_t* const oend = ostart + regenerated;
  std::uint8_t* op1 = ostart;
  std::uint8_t* op2 = op1 + segment;
  std::uint8_t* op3 = op2 + segment;
  std::uint8_t* op4 = op3 + segment;
  const std::uint16_t* cells = x1_cells(table);
  const unsigned log = huf_descriptor(table).table_log;

  // Every stream writes the same count per round and the fourth segment is
  // the shortest, so no stream can leave its segment here.
  if (oend - op4 >= 8) {
    bool more = true;
    while (more && oend - op4 > 3) {
      op1[0] = x1_decode(&r1, cells, log);
      op2[0] = x1_decode(&r2, cells, log);
      op3[0] = x1_decode(&r3, cells, log);
      op4[0] = x1_decode(&r4, cells, log);
      op1[1] = x1_decode(&r1, cells, log);
      op2[1] = x1_decode(&r2, cells, log);
      op3[1] = x1_decode(&r3, cells, log);
      op4[1] = x1_decode(&r4, cells, log);
      op1[2] = x1_decode(&r1, cells, log);
      op2[2] = x1_decode(&r2, cells, log);
      op3[2] = x1_decode(&r3, cells, log);
      op4[2] = x1_decode(&r4, cells, log);
      op1[3] = x1_decode(&r1, cells, log);
      op2[3] = x1_decode(&r2, cells, log);
      op3[3] = x1_decode(&r3, cells, log);
      op4[3] = x1_decode(&r4, cells, log);
      op1 += 4;
      op2 += 4;
      op3 += 4;
      op4 += 4;
      // Every stream refills, whatever the others report.
      const int refilled = static_cast<int>(bit_reload(&r1) == BitReaderStatus::more_data) +
                           static_cast<int>(bit_reload(&r2) == BitReaderStatus::more_data) +
                           static_cast<int>(bit_reload(&r3) == BitReaderStatus::more_data) +
                           static_cast<int>(bit_reload(&r4) == BitReaderStatus::more_data);
      more = refilled == 4;
      more = more && r1.read_pos >= r1.reload_limit && r2.read_pos >= r2.reload_limit &&
             r3.read_pos >= r3.reload_limit && r4.read_pos >= r4.reload_limit;
    }
  }
  x1_stream(op1, ostart + segment, &r1, cells, log);
  x1_stream(op2, ostart + 2 * segment, &r2, cells, log);
  x1_stream(op3, ostart + 3 * segment, &r3, cells, log);
  x1_stream(op4, oend, &r4, cells, log);
  bit_reload(&r1);
  bit_reload(&r2);
  bit_reload(&r3);
  bit_reload(&r4);
  if (!(bit_finished(&r1) && bit_finished(&r2) && bit_finished(&r3) && bit_finished(&r4))) {
    return BRISK_ERR(data_corruption);
  }
  return regenerated;
}

}  // namespace

std::size_t HUFFMAN_readDTableX1_wksp(std::uint32_t* table, const void* src, std::size_t src_size,
                                      void* workspace, std::size_t workspace_size, int flags) {
  if (workspace_size < 1492) {
    return BRISK_ERR(table_log_too_large);
  }
  std::uint8_t weights[256];
  std::uint32_t rank[kHufMaxWeight + 1];
  std::uint32_t nb_symbols = 0;
  std::uint32_t log = 0;
  const std::size_t used = HUFFMAN_readStats_wksp(weights, sizeof weights, rank, &nb_symbols, &log, src, src_size,
                                                  workspace, kHufReadStatsScratch, flags);
  BRISK_TRY(used);
  HufDescriptor d = huf_descriptor(table);
  const std::uint32_t target = std::min<std::uint32_t>(d.max_table_log + 1u, 11u);
  std::uint32_t raise = 0;
  if (log < target) {
    raise = target - log;
    log = target;
  } else if (log > d.max_table_log + 1u) {
    return BRISK_ERR(table_log_too_large);
  }
  // Canonical order: by weight, then by symbol value; weight w takes
  // 2^(w-1) cells starting from cell 0.
  std::uint32_t next_cell[kHufMaxWeight + 16] = {};
  std::uint32_t pos = 0;
  for (std::uint32_t w = 1; w <= kHufMaxWeight; ++w) {
    next_cell[w + raise] = pos;
    pos += rank[w] << (w + raise - 1);
  }
  std::uint16_t* cells = x1_cells(table);
  for (std::uint32_t s = 0; s < nb_symbols; ++s) {
    const std::uint32_t w = weights[s];
    if (w == 0) {
      continue;
    }
    const std::uint32_t wr = w + raise;
    const std::uint32_t length = std::uint32_t{1} << (wr - 1);
    const auto cell = static_cast<std::uint16_t>(s | ((log + 1 - wr) << 8));
    std::uint32_t& at = next_cell[wr];
    for (std::uint32_t i = 0; i < length; ++i) {
      cells[at + i] = cell;
    }
    at += length;
  }
  d.table_type = 0;
  d.table_log = static_cast<std::uint8_t>(log);
  std::memcpy(table, &d, sizeof d);
  return used;
}

namespace {

// The description, which must leave bytes for the streams after it.
std::size_t read_table_before_streams(std::uint32_t* table, const void* src, std::size_t src_size, void* workspace,
                                      std::size_t workspace_size, int flags) {
  const std::size_t used = HUFFMAN_readDTableX1_wksp(table, src, src_size, workspace, workspace_size, flags);
  BRISK_TRY(used);
  if (used >= src_size) {
    return BRISK_ERR(src_size_wrong);
  }
  return used;
}

}  // namespace

std::size_t HUFFMAN_decompress1X1_Decompressor_wksp(std::uint32_t* table, void* dst, std::size_t regenerated,
                                                    const void* src, std::size_t src_size, void* workspace,
                                                    std::size_t workspace_size, int flags) {
  const std::size_t used = read_table_before_streams(table, src, src_size, workspace, workspace_size, flags);
  BRISK_TRY(used);
  return x1_decode_1stream(dst, regenerated, static_cast<const std::uint8_t*>(src) + used, src_size - used,
                           table);
}

std::size_t HUFFMAN_decompress4X_readTable_wksp(std::uint32_t* table, void* dst, std::size_t regenerated,
                                                const void* src, std::size_t src_size, void* workspace,
                                                std::size_t workspace_size, int flags) {
  if (regenerated == 0) {
    return BRISK_ERR(dst_size_too_small);
  }
  if (src_size == 0) {
    return BRISK_ERR(data_corruption);
  }
  const std::size_t used = read_table_before_streams(table, src, src_size, workspace, workspace_size, flags);
  BRISK_TRY(used);
  return x1_decode_4streams(dst, regenerated, static_cast<const std::uint8_t*>(src) + used, src_size - used,
                            table);
}

std::size_t HUFFMAN_decompress1X_usingDTable(void* dst, std::size_t regenerated, const void* src,
                                             std::size_t src_size, const std::uint32_t* table) {
  return x1_decode_1stream(dst, regenerated, src, src_size, table);
}

std::size_t HUFFMAN_decompress4X_usingDTable(void* dst, std::size_t regenerated, const void* src,
                                             std::size_t src_size, const std::uint32_t* table, int) {
  return x1_decode_4streams(dst, regenerated, src, src_size, table);
}

}  // namespace brisk::detail
