// Replays a block's sequence store against its input. Tests and debug
// builds run it after every block compressor, so a match-finder fault is
// caught where it happens and not as a corrupt frame later.
#include "compress/match_state.h"

namespace brisk::detail {

namespace {

// The byte `back` positions before `p` (p within the block or the prefix),
// continuing into the older segment below the prefix; null when outside.
const std::uint8_t* history_byte(const HistoryView& h, const std::uint8_t* p, std::size_t back) {
  const auto in_prefix = static_cast<std::size_t>(p - h.prefix_start);
  if (back <= in_prefix) return p - back;
  const std::size_t below = back - in_prefix;
  if (below > static_cast<std::size_t>(h.ext_end - h.ext_start)) return nullptr;
  return h.ext_end - below;
}

}  // namespace

const char* validate_seq_store(const SeqStore* seqs, const std::uint8_t* block, std::size_t size,
                               const HistoryView& history, std::size_t window_size, std::uint32_t rep[3]) {
  const std::uint8_t* lit = seqs->lit_start;
  std::size_t pos = 0;  // bytes of the block reproduced
  const std::size_t n = static_cast<std::size_t>(seqs->seq_end - seqs->seq_start);
  for (std::size_t i = 0; i < n; ++i) {
    const StoredSequence& s = seqs->seq_start[i];
    std::size_t ll = s.lit_length;
    std::size_t ml = std::size_t{s.ml_base} + 3;
    if (seqs->long_length_type == LongLengthKind::literal_length && seqs->long_length_pos == i) ll += 0x10000;
    if (seqs->long_length_type == LongLengthKind::match_length && seqs->long_length_pos == i) ml += 0x10000;
    if (pos + ll > size || std::memcmp(lit, block + pos, ll) != 0) return "literals differ from the input";
    lit += ll;
    pos += ll;
    std::uint32_t offset = 0;
    if (s.off_base > kRepeatCodeMax) {
      offset = s.off_base - kRepeatCodeMax;
      rep[2] = rep[1];
      rep[1] = rep[0];
      rep[0] = offset;
    } else {
      const std::uint32_t k = s.off_base - 1 + (ll == 0 ? 1 : 0);
      if (s.off_base == 0) return "offset value 0";
      if (k == 0) {
        offset = rep[0];
      } else {
        offset = k == 3 ? rep[0] - 1 : rep[k];
        if (k >= 2) rep[2] = rep[1];
        rep[1] = rep[0];
        rep[0] = offset;
      }
    }
    if (offset == 0 || offset > window_size) return "offset outside 1..window";
    if (history_byte(history, block + pos, offset) == nullptr) return "offset reaches before the history";
    if (pos + ml > size) return "match runs past the block";
    for (std::size_t j = 0; j < ml; ++j) {
      // Bytes of the match that lie in the block itself are already checked.
      const std::uint8_t* from = history_byte(history, block + pos + j, offset);
      if (from == nullptr || block[pos + j] != *from) return "match bytes differ";
    }
    pos += ml;
  }
  const std::size_t tail = static_cast<std::size_t>(seqs->lit_end - lit);
  if (pos + tail != size || std::memcmp(lit, block + pos, tail) != 0) return "trailing literals differ";
  return "";
}

}  // namespace brisk::detail
