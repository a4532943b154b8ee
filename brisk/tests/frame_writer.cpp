/*
 * Builds Zstandard frames byte by byte for tests, from single header fields up to a whole
 * compressed frame. Small builders return byte vectors that callers join in stream order;
 * ForwardBits packs bit fields, and BackwardBits reuses it for streams that are read from their
 * end. Huffman and FSE builders turn weights or counts into both the written description and the
 * table used to encode, so the two must come from the same input. compress ties the parts
 * together: it finds matches, then codes literals and sequences block by block, carrying the last
 * offset and a position table across blocks.
 */
#include "frame_writer.h"

#include "brisk/brisk.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <queue>
#include <stdexcept>

namespace brisk_test {

namespace {

// Index of the highest set bit, so highbit(9) is 3. Zero has no such bit and gives -1, so callers
// pass nonzero values.
int highbit(std::uint64_t v) { return 63 - std::countl_zero(v); }

// Format tables, written out from the frame format's code tables.
const std::uint32_t kLLBase[36] = {0,  1,  2,  3,  4,  5,  6,   7,   8,   9,    10,   11,   12,   13,    14,    15,   16, 18,
                                   20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
// Extra bits per literal length code. A code covers its base up to base + 2^bits - 1, which ends
// just below the next base: code 25 has base 64 and 6 bits, so it spans 64 to 127.
const int kLLBits[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Codes 0 to 31 stand for match lengths 3 to 34 directly; from 32 on, the base comes from the tail
// and ml_bits extra bits are added to it.
std::uint32_t ml_base(int code) {
  static const std::uint32_t tail[21] = {35, 37, 39, 41, 43, 47, 51, 59, 67, 83, 99, 131,
                                         259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
  return code < 32 ? code + 3 : tail[code - 32];
}
int ml_bits(int code) {
  static const int tail[21] = {1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return code < 32 ? 0 : tail[code - 32];
}

// Fields at increasing bit positions, the first in the lowest bits.
struct ForwardBits {
  Bytes out;
  std::uint64_t acc = 0;
  int n = 0;
  // Between calls acc holds only the n bits (0 to 7) of the unfinished byte. put(5, 3) then put(1,
  // 2) leaves 0b01101, which finish writes as 0x0D.
  void put(std::uint64_t v, int bits) {
    for (int i = 0; i < bits; ++i) {
      acc |= ((v >> i) & 1) << n;
      if (++n == 8) {
        out.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
        n = 0;
      }
    }
  }
  // Zero bits pad the last byte; when the bits already end on a byte boundary, nothing is added.
  Bytes finish() {
    if (n > 0) out.push_back(static_cast<std::uint8_t>(acc));
    return out;
  }
};

}  // namespace

Bytes hex(std::string_view t) {
  Bytes out;
  // Holds the high digit until its partner arrives, -1 meaning none. Characters that are not hex
  // digits are skipped even between the two digits of a byte, and an unpaired last digit is
  // dropped.
  int pending = -1;
  for (char c : t) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

std::string to_hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// Keeps only the low `bytes` bytes: higher bits of value are cut without notice, so callers must
// choose a width that fits.
void put_le(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes frame_header(const FrameOptions& o) {
  Bytes out;
  if (o.magic) put_le(out, 0xFD2FB528u, 4);
  // An explicit width is taken as given, even if the size does not fit it, which lets a test write
  // odd headers. Only -1 starts the search for the smallest width.
  int fcs_bytes = o.fcs_bytes;
  if (fcs_bytes < 0) {
    if (!o.content_size) fcs_bytes = 0;
    else if (o.single_segment && *o.content_size < 256) fcs_bytes = 1;
    else if (*o.content_size >= 256 && *o.content_size < 65792) fcs_bytes = 2;
    else if (*o.content_size <= 0xFFFFFFFFu) fcs_bytes = 4;
    else fcs_bytes = 8;
  }
  // Flag 0 serves both for a 1-byte field and for no field; the format tells them apart by the
  // single-segment bit.
  int fcs_flag = fcs_bytes == 8 ? 3 : fcs_bytes == 4 ? 2 : fcs_bytes == 2 ? 1 : 0;
  int did_bytes = o.did_bytes;
  if (did_bytes < 0) did_bytes = o.dict_id == 0 ? 0 : o.dict_id < 256 ? 1 : o.dict_id < 65536 ? 2 : 4;
  // Widths 0, 1 and 2 are their own flag values; only the 4-byte id needs mapping, to 3.
  int did_flag = did_bytes == 4 ? 3 : did_bytes;
  std::uint8_t fhd = static_cast<std::uint8_t>((fcs_flag << 6) | (o.single_segment ? 0x20 : 0) |
                                               (o.reserved_bit ? 0x08 : 0) | (o.checksum ? 4 : 0) | did_flag);
  out.push_back(fhd);
  // The window byte exists only without the single-segment bit, since otherwise the content size
  // itself gives the window.
  if (!o.single_segment) out.push_back(o.window_descriptor);
  put_le(out, o.dict_id, did_bytes);
  std::uint64_t size = o.content_size.value_or(0);
  // The 2-byte field stores size - 256, so it reaches 65791 and a size of 300 is written as 44.
  // This is also why a size below 256 without single_segment takes 4 bytes.
  if (fcs_bytes == 2) size -= 256;
  put_le(out, size, fcs_bytes);
  return out;
}

// Bit 0 is the last flag, bits 1-2 the type, and the size fills the 21 bits above. A last
// compressed block of 100 bytes gives 800 + 4 + 1 = 805, written 25 03 00. Larger sizes lose their
// top bits in put_le.
Bytes block_header(int type, bool last, std::uint32_t size) {
  Bytes out;
  put_le(out, (std::uint64_t{size} << 3) | (std::uint64_t(type) << 1) | (last ? 1 : 0), 3);
  return out;
}

Bytes raw_block(const Bytes& content, bool last) {
  return cat({block_header(0, last, static_cast<std::uint32_t>(content.size())), content});
}
// The size field carries the repeat count here, not the body size, which is one byte.
Bytes rle_block(std::uint8_t byte, std::uint32_t count, bool last) { return cat({block_header(1, last, count), {byte}}); }
Bytes compressed_block(const Bytes& body, bool last) {
  return cat({block_header(2, last, static_cast<std::uint32_t>(body.size())), body});
}

Bytes checksum_of(const Bytes& content) {
  Bytes out;
  put_le(out, static_cast<std::uint32_t>(brisk::BRISK_XXH64(content.data(), content.size(), 0)), 4);
  return out;
}

Bytes skippable_frame(unsigned variant, const Bytes& payload) {
  Bytes out;
  put_le(out, 0x184D2A50u + variant, 4);
  put_le(out, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Writes the fields last to first, so a reader starting at the end meets the first added field
// first. The closing 1 bit marks where the data ends under the zero padding. For add(5, 3) then
// add(1, 2) the byte is 0x35, or 00110101: after the marker come 101 and then 01.
Bytes BackwardBits::finish() const {
  ForwardBits w;
  auto push = [&](std::uint64_t v, int bits) { w.put(v, bits); };
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) push(it->first, it->second);
  push(1, 1);
  return w.finish();
}

// Assigns each cell a symbol, then works out which states it can move to. Counts must add up to 1
// << log, with -1 taken as one cell; a cell left without a symbol would index counts with -1.
FseTable fse_table(const std::vector<int>& counts, int log) {
  FseTable t;
  t.log = log;
  const int size = 1 << log;
  t.symbol.assign(size, -1);
  t.bits.assign(size, 0);
  t.baseline.assign(size, 0);
  // Symbols with count -1 take one cell each from the top downwards, and high ends just below
  // them.
  int high = size - 1;
  for (std::size_t s = 0; s < counts.size(); ++s) {
    if (counts[s] == -1) t.symbol[high--] = static_cast<int>(s);
  }
  // For tables of 16 cells or more the step is odd, so it shares no factor with the power-of-two
  // size and the walk reaches each cell once. Cells above high are already taken and get stepped
  // over.
  const int step = size / 2 + size / 8 + 3;
  int pos = 0;
  for (std::size_t s = 0; s < counts.size(); ++s) {
    for (int i = 0; i < counts[s]; ++i) {
      t.symbol[pos] = static_cast<int>(s);
      do pos = (pos + step) % size; while (pos > high);
    }
  }
  std::vector<int> k(counts.size(), 0);
  for (int cell = 0; cell < size; ++cell) {
    const int s = t.symbol[cell];
    const int c = counts[s] == -1 ? 1 : counts[s];
    // For a symbol with c cells, x runs from c to 2c - 1, and the target ranges of those cells
    // together cover the table exactly once. With 64 cells and c = 3, x = 3, 4, 5 gives 5, 4, 4
    // bits and baselines 32, 0, 16: ranges 32-63, 0-15 and 16-31. choose_states relies on this.
    const int x = c + k[s]++;
    t.bits[cell] = log - highbit(x);
    t.baseline[cell] = (x << t.bits[cell]) - size;
  }
  return t;
}

FseTable rle_table(int symbol) {
  FseTable t;
  t.log = 0;
  t.symbol = {symbol};
  t.bits = {0};
  t.baseline = {0};
  return t;
}

Bytes fse_description(const std::vector<int>& counts, int log) {
  ForwardBits w;
  auto push = [&](std::uint64_t v, int bits) { w.put(v, bits); };
  push(log - 5, 4);
  int points = 1 << log;
  std::size_t s = 0;
  // Stops once the cells are used up, so zero counts after the last used symbol are not written.
  // The counts must add up to 1 << log exactly.
  while (points > 0) {
    const int c = counts[s];
    const int v = c + 1;
    const int nb = highbit(points + 1) + 1;
    // A value can be 0 to points + 1, which seldom fills nb bits, so the `small` lowest values are
    // written one bit shorter. With points = 32, nb is 6 and small is 30: 0-29 take 5 bits, 30 and
    // 31 take 6, and 32 and 33 are sent as 62 and 63. The low 5 bits of those long forms are 30 or
    // 31, which tells a reader to fetch the sixth bit.
    const int small = (1 << nb) - (points + 2);
    if (v < small) push(v, nb - 1);
    else if (v < (1 << (nb - 1))) push(v, nb);
    else push(v + small, nb);
    // A count of -1 still uses up one cell.
    points -= c == -1 ? 1 : c;
    ++s;
    if (c == 0) {
      std::size_t run = 0;
      while (s + run < counts.size() && counts[s + run] == 0) ++run;
      s += run;
      // After a zero count, the number of further zeros follows in 2-bit pieces, where 3 means
      // another piece comes. A run of 3 is therefore 3 then 0, and the final piece is needed even
      // when it is 0.
      while (run >= 3) {
        push(3, 2);
        run -= 3;
      }
      push(run, 2);
    }
  }
  return w.finish();
}

// The last symbol's weight is not listed but fills the sum of 2^(weight - 1) up to the next power
// of two, so the gap must itself be a power of two. For {2, 1} the total is 3, m is 2 and the gap
// 1 gives weight 1. The lengths become 1, 2, 2 and the codes 1, 00, 01.
HuffmanCode huffman_from_weights(const std::vector<int>& listed) {
  std::vector<int> w = listed;
  int total = 0;
  for (int x : w) total += x > 0 ? 1 << (x - 1) : 0;
  const int m = highbit(total) + 1;
  const int gap = (1 << m) - total;
  w.push_back(highbit(gap) + 1);
  HuffmanCode h;
  h.max_bits = m;
  h.length.assign(256, 0);
  h.code.assign(256, 0);
  std::uint32_t entry = 0;
  // Codes go out from the lowest weight (longest code) up, by symbol within a weight. entry counts
  // cells of a table of 2^m, and a symbol of weight w takes 2^(w - 1) of them, so dropping w - 1
  // bits leaves its code.
  for (int weight = 1; weight <= 12; ++weight) {
    for (std::size_t s = 0; s < w.size(); ++s) {
      if (w[s] != weight) continue;
      h.length[s] = m + 1 - weight;
      h.code[s] = entry >> (weight - 1);
      entry += 1u << (weight - 1);
    }
  }
  return h;
}

// The first byte is 127 plus the number of weights, so at most 128 can be listed. Two weights
// share a byte, the earlier in the high half, and an odd count is padded with 0: {2, 1, 1} becomes
// 82 21 10 in hex.
Bytes huffman_raw_description(const std::vector<int>& listed) {
  Bytes out{static_cast<std::uint8_t>(127 + listed.size())};
  for (std::size_t i = 0; i < listed.size(); i += 2) {
    const int lo = i + 1 < listed.size() ? listed[i + 1] : 0;
    out.push_back(static_cast<std::uint8_t>((listed[i] << 4) | lo));
  }
  return out;
}

// Literals are added in reading order, since BackwardBits does the reversal. No literals give a
// single 0x01 byte, just the end marker.
Bytes huffman_stream(const HuffmanCode& code, const std::uint8_t* literals, std::size_t count) {
  BackwardBits bits;
  for (std::size_t i = 0; i < count; ++i) {
    if (code.length[literals[i]] == 0) throw std::invalid_argument("literal without a code");
    bits.add(code.code[literals[i]], code.length[literals[i]]);
  }
  return bits.finish();
}

Bytes raw_literals(const Bytes& literals, int sf) {
  const std::size_t n = literals.size();
  Bytes out;
  // The one-byte header has 5 bits for the size, the two-byte one 12 and the three-byte one 20.
  if (sf < 0) sf = n < 32 ? 0 : n < 4096 ? 1 : 3;
  if (sf == 0 || sf == 2) {
    out.push_back(static_cast<std::uint8_t>((sf << 2) | (n << 3)));
  } else if (sf == 1) {
    put_le(out, (1u << 2) | (n << 4), 2);
  } else {
    put_le(out, (3u << 2) | (n << 4), 3);
  }
  out.insert(out.end(), literals.begin(), literals.end());
  return out;
}

// Same size layouts as raw literals with type 1 in the low two bits. For n = 100 the header is 1 +
// 4 + 1600 = 1605, written 45 06, followed by the one byte to repeat.
Bytes rle_literals(std::uint8_t byte, std::size_t n) {
  Bytes out;
  if (n < 32) out.push_back(static_cast<std::uint8_t>(1 | (n << 3)));
  else if (n < 4096) put_le(out, 1 | (1u << 2) | (n << 4), 2);
  else put_le(out, 1 | (3u << 2) | (n << 4), 3);
  out.push_back(byte);
  return out;
}

Bytes huffman_literals(const HuffmanCode& code, const Bytes& description, const Bytes& literals, int streams,
                       int sf) {
  Bytes body = description;
  const std::size_t r = literals.size();
  if (streams == 1) {
    const Bytes s = huffman_stream(code, literals.data(), r);
    body.insert(body.end(), s.begin(), s.end());
  } else {
    // The first three streams hold a quarter rounded up and the last takes what is left: 10
    // literals split 3, 3, 3, 1. The min calls keep tiny inputs in range, so 5 literals split 2,
    // 2, 1, 0.
    const std::size_t q = (r + 3) / 4;
    Bytes parts[4];
    for (int i = 0; i < 4; ++i) {
      const std::size_t from = std::min(r, q * i);
      const std::size_t to = i == 3 ? r : std::min(r, q * (i + 1));
      parts[i] = huffman_stream(code, literals.data() + from, to - from);
    }
    // Only three stream sizes are written; the fourth follows from the compressed size, which
    // counts the description and these 6 bytes too.
    for (int i = 0; i < 3; ++i) put_le(body, parts[i].size(), 2);
    for (const auto& p : parts) body.insert(body.end(), p.begin(), p.end());
  }
  const std::size_t c = body.size();
  if (sf < 0) {
    // Both sizes are stored in fields of the same width, so the larger one decides. A single
    // stream has only the 10-bit form, limiting both sizes to 1023.
    const std::size_t big = std::max(r, c);
    sf = streams == 1 ? 0 : big < 1024 ? 1 : big < 16384 ? 2 : 3;
  }
  const int nbits = sf <= 1 ? 10 : sf == 2 ? 14 : 18;
  const int hbytes = sf <= 1 ? 3 : sf == 2 ? 4 : 5;
  const int type = description.empty() ? 3 : 2;
  // Four bits of type and format plus two size fields of nbits fill the header exactly: 24, 32 or
  // 40 bits.
  const std::uint64_t h = type | (sf << 2) | (std::uint64_t{r} << 4) | (std::uint64_t{c} << (4 + nbits));
  Bytes out;
  put_le(out, h, hbytes);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

int ll_code(std::uint32_t ll) {
  int c = 35;
  while (kLLBase[c] > ll) --c;
  return c;
}
// Needs a length of at least 3, the base of code 0; a smaller one would run below the table.
int ml_code(std::uint32_t ml) {
  int c = 52;
  while (ml_base(c) > ml) --c;
  return c;
}
// The code is also the number of extra bits: offset value 13 has code 3 and sends 13 - 8 = 5 in 3
// bits. The value must not be 0.
int of_code(std::uint32_t ov) { return highbit(ov); }

Bytes sequences_count(std::size_t n) {
  Bytes out;
  if (n < 128) out.push_back(static_cast<std::uint8_t>(n));
  else if (n < 0x7F00) {
    // The largest count here, 0x7EFF, makes a first byte of 254, so 255 stays free to announce the
    // three-byte form. A count of 300 is written 129, 44.
    out.push_back(static_cast<std::uint8_t>((n >> 8) + 128));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(255);
    put_le(out, n - 0x7F00, 2);
  }
  return out;
}

namespace {

const std::vector<int> kLLCounts = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2,
                                    2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
const std::vector<int> kMLCounts = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
const std::vector<int> kOFCounts = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};

FseTable table_for(const SeqMode& m, const FseTable& predefined) {
  switch (m.mode) {
    case 0: return predefined;
    case 1: return rle_table(m.rle_code);
    case 2: return fse_table(m.counts, m.log);
    default: return m.repeat_table;
  }
}

// States for a run of codes, chosen from the last to the first so that each
// transition lands in the next code's cell.
std::vector<int> choose_states(const FseTable& t, const std::vector<int>& codes) {
  std::vector<int> states(codes.size(), 0);
  // A one-cell table has only state 0. The codes are not compared with its symbol, so with RLE
  // mode the caller must pass sequences that really have rle_code.
  if (t.log == 0) return states;
  const int size = 1 << t.log;
  int next = -1;
  for (std::size_t i = codes.size(); i-- > 0;) {
    int found = -1;
    for (int cell = 0; cell < size && found < 0; ++cell) {
      if (t.symbol[cell] != codes[i]) continue;
      // The last state has no successor, so the first cell of its symbol will do. Before it, the
      // ranges of a symbol's cells do not overlap, so at most one can reach next.
      if (next < 0 || (next >= t.baseline[cell] && next < t.baseline[cell] + (1 << t.bits[cell]))) found = cell;
    }
    if (found < 0) throw std::invalid_argument("code absent from its table");
    states[i] = found;
    next = found;
  }
  return states;
}

}  // namespace

FseTable predefined_ll() { return fse_table(kLLCounts, 6); }
// Has codes 0 to 28 only, so an offset value of 1 << 29 or more makes choose_states throw.
FseTable predefined_of() { return fse_table(kOFCounts, 5); }
FseTable predefined_ml() { return fse_table(kMLCounts, 6); }

Bytes sequences_section(const std::vector<Seq>& seqs, const SeqMode& ll, const SeqMode& of, const SeqMode& ml,
                        int spare_bits) {
  Bytes out = sequences_count(seqs.size());
  // With no sequences the section is the count byte alone, with no modes byte or bit stream.
  if (seqs.empty()) return out;
  out.push_back(static_cast<std::uint8_t>((ll.mode << 6) | (of.mode << 4) | (ml.mode << 2)));
  // Descriptions must follow in the order literal length, offset, match length, the order of the
  // mode bits from the top down.
  for (const SeqMode* m : {&ll, &of, &ml}) {
    if (m->mode == 1) out.push_back(static_cast<std::uint8_t>(m->rle_code));
    if (m->mode == 2) {
      const Bytes d = fse_description(m->counts, m->log);
      out.insert(out.end(), d.begin(), d.end());
    }
  }
  const FseTable tll = table_for(ll, predefined_ll());
  const FseTable tof = table_for(of, predefined_of());
  const FseTable tml = table_for(ml, predefined_ml());
  std::vector<int> cll, cof, cml;
  for (const Seq& s : seqs) {
    cll.push_back(ll_code(s.lit_length));
    cof.push_back(of_code(s.offset_value));
    cml.push_back(ml_code(s.match_length));
  }
  const auto sll = choose_states(tll, cll);
  const auto sof = choose_states(tof, cof);
  const auto sml = choose_states(tml, cml);
  BackwardBits bits;
  // The three starting states are read in this order, log bits each; an RLE table adds none.
  bits.add(sll[0], tll.log);
  bits.add(sof[0], tof.log);
  bits.add(sml[0], tml.log);
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    const Seq& s = seqs[i];
    // Extra bits go offset, match length, literal length, while the state updates below go literal
    // length, match length, offset. Swapping any of them shifts the rest of the stream for a
    // reader.
    bits.add(s.offset_value - (1u << cof[i]), cof[i]);
    bits.add(s.match_length - ml_base(cml[i]), ml_bits(cml[i]));
    bits.add(s.lit_length - kLLBase[cll[i]], kLLBits[cll[i]]);
    // The last sequence has no state update, as no further state is needed.
    if (i + 1 < seqs.size()) {
      // choose_states picked a cell whose range holds the next state, so the difference from the
      // baseline fits in the bits of that cell.
      bits.add(sll[i + 1] - tll.baseline[sll[i]], tll.bits[sll[i]]);
      bits.add(sml[i + 1] - tml.baseline[sml[i]], tml.bits[sml[i]]);
      bits.add(sof[i + 1] - tof.baseline[sof[i]], tof.bits[sof[i]]);
    }
  }
  if (spare_bits > 0) bits.add(0, spare_bits);
  const Bytes stream = bits.finish();
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

Bytes dictionary(const DictParts& p) {
  Bytes out;
  put_le(out, 0xEC30A437u, 4);
  put_le(out, p.id, 4);
  const Bytes huf = huffman_raw_description(p.huffman_weights);
  out.insert(out.end(), huf.begin(), huf.end());
  // A dictionary stores its tables as offset, match length, literal length, unlike a sequences
  // section, which starts with literal length.
  for (const auto& [counts, log] : {std::pair{p.of_counts, p.of_log}, std::pair{p.ml_counts, p.ml_log},
                                    std::pair{p.ll_counts, p.ll_log}}) {
    const Bytes d = fse_description(counts, log);
    out.insert(out.end(), d.begin(), d.end());
  }
  for (auto r : p.rep) put_le(out, r, 4);
  out.insert(out.end(), p.content.begin(), p.content.end());
  return out;
}

// ---- the greedy compressor ---------------------------------------------------------

namespace {

// Code lengths of at most 11 bits; frequencies are flattened until they fit.
std::vector<int> huffman_lengths(std::vector<std::uint64_t> freq) {
  for (;;) {
    using Node = std::pair<std::uint64_t, int>;
    std::priority_queue<Node, std::vector<Node>, std::greater<>> heap;
    // Leaves are 0 to 255 and merged nodes start at 256. At most 255 merges happen, so 512 entries
    // suffice, and -1 marks the root.
    std::vector<int> parent(512, -1);
    int next = 256;
    for (int s = 0; s < 256; ++s) {
      if (freq[s] > 0) heap.push({freq[s], s});
    }
    while (heap.size() > 1) {
      auto a = heap.top();
      heap.pop();
      auto b = heap.top();
      heap.pop();
      parent[a.second] = next;
      parent[b.second] = next;
      heap.push({a.first + b.first, next++});
    }
    std::vector<int> len(256, 0);
    int longest = 0;
    for (int s = 0; s < 256; ++s) {
      if (freq[s] == 0) continue;
      int d = 0;
      // A symbol's code length is its number of steps up to the root. A lone symbol would get 0,
      // which is why encode_literals handles that case first.
      for (int n = s; parent[n] >= 0; n = parent[n]) ++d;
      len[s] = d;
      longest = std::max(longest, d);
    }
    if (longest <= 11) return len;
    for (auto& f : freq) {
      // Halving draws the frequencies together, and the | 1 keeps used symbols from falling to
      // zero. At worst they all reach 1, where 256 equal symbols need just 8 bits, so the loop
      // ends.
      if (f > 0) f = (f >> 1) | 1;
    }
  }
}

// A literals section: Huffman-coded when symbols fit raw weights, else raw.
Bytes encode_literals(const Bytes& lits) {
  if (lits.empty()) return raw_literals(lits);
  std::vector<std::uint64_t> freq(256, 0);
  int top = 0;
  int distinct = 0;
  for (auto b : lits) {
    if (freq[b]++ == 0) ++distinct;
    top = std::max<int>(top, b);
  }
  if (distinct == 1) return rle_literals(lits[0], lits.size());
  // The weights of symbols below top are listed, and the raw description holds at most 128 of
  // them, so 128 is the highest usable byte value.
  if (top > 128 || lits.size() < 64) return raw_literals(lits);
  const std::vector<int> len = huffman_lengths(freq);
  const int m = *std::max_element(len.begin(), len.end());
  std::vector<int> listed;
  // The weight of top is left out because huffman_from_weights derives it. The Huffman tree is
  // complete, so the gap is exactly that weight's share.
  for (int s = 0; s < top; ++s) listed.push_back(len[s] ? m + 1 - len[s] : 0);
  const HuffmanCode code = huffman_from_weights(listed);
  const int streams = lits.size() >= 256 ? 4 : 1;
  Bytes out = huffman_literals(code, huffman_raw_description(listed), lits, streams);
  if (out.size() >= lits.size() + 3) return raw_literals(lits);
  return out;
}

}  // namespace

// block_size must be above zero or the block loop never advances. Positions are kept in 32 bits,
// with 0xFFFFFFFF meaning an empty slot, so the input must stay below 4 GiB.
Bytes compress(const std::uint8_t* data, std::size_t size, const CompressOptions& options) {
  FrameOptions fo;
  // With single_segment on by default, the window is the whole content, so matches may reach back
  // across blocks to the first byte.
  fo.content_size = size;
  fo.checksum = options.checksum;
  Bytes out = frame_header(fo);
  std::vector<std::uint32_t> table(1u << 16, 0xFFFFFFFFu);
  auto hash = [&](std::size_t p) {
    std::uint32_t v;
    std::memcpy(&v, data + p, 4);
    return (v * 2654435761u) >> 16;
  };
  // The format's first repeat offset at the start of a frame is 1, so rep must begin there too.
  std::uint32_t rep = 1;
  std::size_t pos = 0;
  // The loop below does not run for empty input, yet a frame needs a block marked last.
  if (size == 0) {
    const Bytes b = raw_block({}, true);
    out.insert(out.end(), b.begin(), b.end());
  }
  while (pos < size) {
    const std::size_t end = std::min(size, pos + options.block_size);
    const std::size_t block_start = pos;
    std::vector<Seq> seqs;
    Bytes lits;
    std::size_t anchor = pos;
    const std::uint32_t rep_at_start = rep;
    // The 8-byte margin keeps the 4-byte reads of hash and memcmp inside the block.
    while (pos + 8 <= end) {
      std::size_t match = 0;
      std::size_t length = 0;
      // pos > anchor is needed because offset value 1 means the latest offset only when literals
      // come before the match; with none, the format shifts its meaning to the second repeat
      // offset.
      if (pos >= rep && std::memcmp(data + pos, data + pos - rep, 4) == 0 && pos > anchor) {
        match = pos - rep;
      } else {
        const std::uint32_t h = hash(pos);
        const std::uint32_t cand = table[h];
        // The old position is read before this overwrites it, so a position cannot match itself.
        table[h] = static_cast<std::uint32_t>(pos);
        if (cand != 0xFFFFFFFFu && std::memcmp(data + cand, data + pos, 4) == 0) {
          match = cand;
        } else {
          ++pos;
          continue;
        }
      }
      // The match may run into the bytes it is producing: with offset 1 a run of equal bytes
      // extends itself. Comparing stops at the block end, since a sequence cannot cross it.
      length = 4;
      while (pos + length < end && data[match + length] == data[pos + length] && length < 65000) ++length;
      const std::uint32_t offset = static_cast<std::uint32_t>(pos - match);
      const std::uint32_t ll = static_cast<std::uint32_t>(pos - anchor);
      lits.insert(lits.end(), data + anchor, data + pos);
      // New offsets are shifted by 3 to leave 1 to 3 for repeats, so offset 10 is sent as 13. An
      // offset equal to rep with no literals before it is also sent as new.
      const std::uint32_t ov = (offset == rep && ll > 0) ? 1 : offset + 3;
      seqs.push_back({ll, static_cast<std::uint32_t>(length), ov});
      rep = offset;
      pos += length;
      anchor = pos;
    }
    pos = end;
    lits.insert(lits.end(), data + anchor, data + end);
    Bytes body = encode_literals(lits);
    const Bytes sq = sequences_section(seqs, SeqMode{}, SeqMode{}, SeqMode{});
    body.insert(body.end(), sq.begin(), sq.end());
    const bool last = end == size;
    Bytes block;
    // The block goes out raw unless coding made it smaller. Dropping the coded body harms no later
    // block, as each one describes its own Huffman code and uses the predefined sequence tables.
    if (body.size() >= end - block_start) {
      block = raw_block(Bytes(data + block_start, data + end), last);
      rep = rep_at_start;  // a raw block leaves the repeat offsets as they were
    } else {
      block = compressed_block(body, last);
    }
    out.insert(out.end(), block.begin(), block.end());
  }
  if (options.checksum) {
    const Bytes c = checksum_of(Bytes(data, data + size));
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

}  // namespace brisk_test
