/*
 * Two readings of the same frame run side by side: a Reader picks the header and block fields
 * apart by hand, while the buffer-less decoder is fed the same bytes and reports how much each
 * block regenerates. The two positions, r.pos and consumed, have to advance together, and the
 * header is compared between them before any block is read. Flags for the Huffman and sequence
 * tables carry over from block to block, since a later block may reuse an earlier table. A second,
 * streaming decode of the whole frame follows, and the first rule broken ends the check with its
 * text.
 */
#include "compress_lint.h"

#include <algorithm>

#include "brisk/brisk.h"
#include "entropy/fse.h"

namespace brisk_test {

namespace {

using namespace brisk;

// The fewest bytes a compressed block has to save. For 131072 bytes, strategy 1 shifts by 6 and
// gives 2050, while strategy 9 shifts by 8 and gives 514.
std::size_t min_gain(std::size_t n, std::uint32_t strategy) {
  const unsigned shift = strategy >= 8 ? strategy - 1 : 6;
  return (n >> shift) + 2;
}

struct Reader {
  const std::vector<std::uint8_t>& f;
  std::size_t pos = 0;
  bool has(std::size_t n) const { return pos + n <= f.size(); }
  std::uint64_t le(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{f[pos + i]} << (8 * i);
    pos += n;
    return v;
  }
};

// Checks one FSE table description; the result is its size or 0 with *why set.
std::size_t lint_ncount(const std::uint8_t* p, std::size_t avail, unsigned max_code, unsigned max_log,
                        std::string* why) {
  std::int16_t counts[256] = {};
  // Goes in as the largest code allowed and comes back as the largest one described, which bounds
  // the loop below.
  unsigned max_symbol = max_code;
  unsigned log = 0;
  const std::size_t used = brisk::detail::TANS_readNCount(counts, &max_symbol, &log, p, avail);
  if (BRISK_isError(used)) {
    *why = "unreadable table description";
    return 0;
  }
  if (log < 5 || log > max_log) {
    *why = "accuracy log " + std::to_string(log) + " outside 5.." + std::to_string(max_log);
    return 0;
  }
  int sum = 0;
  int present = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    if (counts[s] != 0) ++present;
    // A count of -1 marks a symbol rarer than one cell that still occupies one, so it adds 1. With
    // log 5 the sum has to reach 32.
    sum += counts[s] == -1 ? 1 : counts[s];
  }
  if (sum != (1 << log)) {
    *why = "counts do not fill the table";
    return 0;
  }
  if (present < 2) {
    *why = "a described table with fewer than two symbols";
    return 0;
  }
  return used;
}

}  // namespace

std::string lint_frame(const std::vector<std::uint8_t>& frame, const LintExpectation& expect) {
  Reader r{frame};
  if (!r.has(6) || r.le(4) != BRISK_MAGIC) return "no magic";
  const std::uint8_t fhd = static_cast<std::uint8_t>(r.le(1));
  const unsigned fcs_code = fhd >> 6;
  const bool single = (fhd >> 5) & 1;
  const bool checksum = (fhd >> 2) & 1;
  const unsigned dict_code = fhd & 3;
  if (fhd & 0x18) return "reserved or unused header bits set";
  if (checksum != expect.checksum) return "checksum flag differs from the parameters";
  std::uint64_t window = 0;
  if (!single) {
    const std::uint8_t wd = static_cast<std::uint8_t>(r.le(1));
    if ((wd & 7) != 0) return "window mantissa written";
    // The exponent sits in the upper five bits: 0x48 gives 9, hence a window log of 19.
    const unsigned wlog = 10 + (wd >> 3);
    if (expect.window_log != 0 && wlog != expect.window_log) return "window log differs from the parameters";
    window = std::uint64_t{1} << wlog;
  }
  static constexpr std::size_t kDictSizes[4] = {0, 1, 2, 4};
  r.pos += kDictSizes[dict_code];
  // All ones doubles as "unknown", the same value LintExpectation defaults to, so an absent field
  // compares equal to an unknown size.
  std::uint64_t fcs = ~std::uint64_t{0};
  static constexpr std::size_t kFcsSizes[4] = {0, 2, 4, 8};
  const std::size_t fcs_size = fcs_code == 0 && single ? 1 : kFcsSizes[fcs_code];
  if (fcs_size != 0) {
    fcs = r.le(fcs_size);
    // The two-byte form is stored less 256: a stored 0 means 256.
    if (fcs_size == 2) fcs += 256;
  }
  if (expect.content_size_optional && fcs_size == 0) {
    // No size field: nothing to compare.
  } else if (expect.content_size_written || expect.content_size_optional) {
    if (fcs != expect.content_size) return "content size field differs from the input size";
    // A single segment is expected exactly when the window covers the content: with window log 17,
    // 131072 bytes need the flag and 131073 must not have it.
    if (expect.window_log != 0 && single != ((std::uint64_t{1} << expect.window_log) >= expect.content_size)) {
      return "single-segment flag does not follow the window";
    }
  } else if (fcs_size != 0) {
    return "content size written for an unknown size";
  }
  // Without a window byte the content size is the window; a single-segment header has a size field
  // of at least one byte, so fcs was read.
  if (single) window = fcs;
  const std::uint64_t block_max = std::min<std::uint64_t>(std::max<std::uint64_t>(window, 1), 131072);

  // Regenerated sizes come from the buffer-less decoder, step by step.
  BRISK_Decompressor* d = BRISK_createDecompressor();
  if (expect.dict != nullptr) {
    BRISK_decompressBegin_usingDict(d, expect.dict->data(), expect.dict->size());
  } else {
    BRISK_decompressBegin(d);
  }
  std::vector<std::uint8_t> out(std::max<std::uint64_t>(window, 1) * 2 + 262144);
  std::size_t out_pos = 0;
  std::size_t consumed = 0;
  auto step = [&](std::size_t n) -> std::size_t {
    if (out_pos + 131072 > out.size()) out_pos = 0;  // history is not needed beyond the window here
    const std::size_t got = BRISK_decompressContinue(d, out.data() + out_pos, out.size() - out_pos,
                                                     frame.data() + consumed, n);
    consumed += n;
    if (!BRISK_isError(got)) out_pos += got;
    return got;
  };
  std::string finding;
  // Each early return from here until the decoder is freed has to go through this, or the decoder
  // leaks.
  auto fail = [&](std::string why) {
    BRISK_freeDecompressor(d);
    return why;
  };
  while (BRISK_nextInputType(d) == InputType::frame_header) {
    if (BRISK_isError(step(BRISK_nextSrcSizeToDecompress(d)))) return fail("decoder refused the header");
  }
  if (consumed != r.pos) return fail("header size differs from the decoder's");
  // A full dictionary's tables are in force from the first block.
  const bool full_dict = expect.dict != nullptr && expect.dict->size() >= 8 && (*expect.dict)[0] == 0x37 &&
                         (*expect.dict)[1] == 0xA4 && (*expect.dict)[2] == 0x30 && (*expect.dict)[3] == 0xEC;
  bool huffman_in_force = full_dict;
  bool table_in_force[3] = {full_dict, full_dict, full_dict};
  while (true) {
    if (!r.has(3)) return fail("truncated block header");
    // Bit 0 is the last flag, bits 1 and 2 the type, the rest the size: 0x55 is a last, compressed
    // block of 10 bytes.
    const auto h = static_cast<std::uint32_t>(r.le(3));
    const bool last = h & 1;
    const unsigned type = (h >> 1) & 3;
    const std::uint32_t size = h >> 3;
    const std::size_t body_start = r.pos;
    if (type == 3) return fail("reserved block type");
    if (size > block_max) return fail("block above the block size");
    if (BRISK_isError(step(3))) return fail("decoder refused a block header");
    // A run block stores one byte however long it regenerates; its size field holds the
    // regenerated length.
    const std::size_t content = type == 1 ? 1 : size;
    if (!r.has(content)) return fail("truncated block");
    // An empty block has no content step: the decoder moves on by itself.
    const std::size_t regenerated = content == 0 ? 0 : step(content);
    if (BRISK_isError(regenerated)) return fail(std::string("decoder refused a block: ") + BRISK_getErrorName(regenerated));
    if (type == 2) {
      const std::size_t gain = expect.sub_blocks ? 0 : min_gain(regenerated, expect.strategy);
      // For 1000 bytes at strategy 1 the gain is 17, so 982 passes and 983 fails. The min keeps
      // the subtraction from wrapping on tiny blocks. An empty compressed block also fails here,
      // before p[0] is read.
      if (size >= regenerated - std::min(regenerated, gain)) {
        return fail("compressed block saves less than the minimum gain");
      }
      const std::uint8_t* p = frame.data() + body_start;
      const unsigned lit_type = p[0] & 3;
      const unsigned size_format = (p[0] >> 2) & 3;
      std::size_t pos = 0;
      if (lit_type <= 1) {
        const std::size_t head = size_format == 1 ? 2 : size_format == 3 ? 3 : 1;
        std::size_t n = p[0] >> 3;
        if (head == 2) n = (p[0] >> 4) + (std::size_t{p[1]} << 4);
        if (head == 3) n = (p[0] >> 4) + (std::size_t{p[1]} << 4) + (std::size_t{p[2]} << 12);
        pos = head + (lit_type == 0 ? n : 1);
      } else {
        const std::size_t head = size_format <= 1 ? 3 : size_format == 2 ? 4 : 5;
        // Two size fields of this width follow four bits of type and format, filling 3, 4 or 5
        // bytes exactly. The second is the compressed size, which covers the table description and
        // the streams.
        const unsigned bits = head == 3 ? 10 : head == 4 ? 14 : 18;
        std::uint64_t hv = 0;
        for (std::size_t i = 0; i < head; ++i) hv |= std::uint64_t{p[i]} << (8 * i);
        const std::size_t compressed = (hv >> (4 + bits)) & ((1u << bits) - 1);
        if (lit_type == 3 && !huffman_in_force) return fail("treeless literals with no table in force");
        if (lit_type == 2) {
          std::uint8_t weights[256 + 1];
          std::uint32_t ranks[16];
          std::uint32_t nb_symbols = 0;
          std::uint32_t log = 0;
          const std::size_t used = brisk::detail::HUFFMAN_readStats(weights, sizeof weights, ranks, &nb_symbols,
                                                                     &log, p + head, compressed);
          if (BRISK_isError(used)) return fail("unreadable Huffman description");
          if (log > 11) return fail("Huffman codes longer than 11 bits");
          huffman_in_force = true;
        }
        pos = head + compressed;
      }
      if (pos >= size) return fail("no sequences section");
      std::size_t nb_seq = p[pos++];
      if (nb_seq >= 128) {
        if (nb_seq == 255) {
          // Continues where the two-byte form stops: 254 then 255 gives 32511, and this form
          // starts at 0x7F00, or 32512.
          nb_seq = p[pos] + (std::size_t{p[pos + 1]} << 8) + 0x7F00;
          pos += 2;
        } else {
          nb_seq = ((nb_seq - 128) << 8) + p[pos++];
        }
      }
      if (nb_seq > 0) {
        const std::uint8_t modes = p[pos++];
        if (modes & 3) return fail("reserved mode bits set");
        static constexpr unsigned kMaxCode[3] = {35, 31, 52};
        static constexpr unsigned kMaxLog[3] = {9, 8, 9};
        // Literal lengths, offsets and match lengths, from the top bits down; their descriptions
        // follow in this order, so pos must advance table by table.
        const unsigned shifts[3] = {6, 4, 2};
        for (int k = 0; k < 3; ++k) {
          const unsigned mode = (modes >> shifts[k]) & 3;
          if (mode == 1) {
            if (p[pos] > kMaxCode[k]) return fail("RLE code above the largest code");
            ++pos;
          } else if (mode == 2) {
            const std::size_t used = lint_ncount(p + pos, size - pos, kMaxCode[k], kMaxLog[k], &finding);
            if (used == 0) return fail(finding);
            pos += used;
          } else if (mode == 3 && !table_in_force[k]) {
            return fail("repeat mode with no table in force");
          }
          // Mode 0, the predefined table, takes no bytes but counts too, so a later block may
          // repeat it.
          table_in_force[k] = true;
        }
        if (pos >= size) return fail("empty sequences bit stream");
      } else if (pos != size) {
        return fail("bytes after an empty sequences section");
      }
    }
    r.pos = body_start + content;
    if (last) break;
  }
  if (checksum) {
    if (BRISK_isError(step(4))) return fail("decoder refused the checksum");
    r.pos += 4;
  }
  if (r.pos != frame.size()) return fail("bytes after the frame");
  BRISK_freeDecompressor(d);

  // The frame decodes with the window limit set to what it declares.
  BRISK_DecompStream* s = BRISK_createDecompStream();
  // 1024 is the smallest window a window byte can express; a short single-segment frame would
  // otherwise set a lower limit.
  BRISK_Decompressor_setMaxWindowSize(s, static_cast<std::size_t>(std::max<std::uint64_t>(window, 1024)));
  if (expect.dict != nullptr) BRISK_Decompressor_loadDictionary(s, expect.dict->data(), expect.dict->size());
  // The spare byte leaves room for output beyond the expected size to show, and keeps the buffer
  // non-empty for empty content. An unknown size gets 16 MiB.
  std::vector<std::uint8_t> whole(expect.content_size != ~std::uint64_t{0} ? expect.content_size + 1 : 1 << 24);
  OutBuffer ob{whole.data(), whole.size(), 0};
  InBuffer ib{frame.data(), frame.size(), 0};
  const std::size_t rr = BRISK_decompressStream(s, &ob, &ib);
  BRISK_freeDecompStream(s);
  // Zero means the frame is complete and flushed; a positive result means the decoder still
  // expects input or has output left.
  if (BRISK_isError(rr) || rr != 0) return "frame refused with the window limit at its declared window";
  if (expect.content_size != ~std::uint64_t{0} && ob.pos != expect.content_size) return "decoded size differs";
  return "";
}

}  // namespace brisk_test
