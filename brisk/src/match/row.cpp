// The row search's tag comparison (one vector compare per 16 tag bytes) and
// the row insertion used when dictionary content is loaded.
#include "match/row.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "match/lazy.h"

namespace brisk::detail {

std::uint64_t row_tag_mask_plain(const std::uint8_t* tags, std::uint8_t tag, unsigned row_log) {
  std::uint64_t mask = 0;
  const unsigned n = 1u << row_log;
  for (unsigned k = 0; k < n; ++k) {
    // The one is widened before the shift because k reaches 63 in a 64-slot row.
    if (tags[k] == tag) mask |= std::uint64_t{1} << k;
  }
  return mask;
}

std::uint64_t row_tag_mask(const std::uint8_t* tags, std::uint8_t tag, unsigned row_log) {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(tag));
  std::uint64_t mask = 0;
  // row_log must be at least 4, as row_log_of ensures; 4, 5 and 6 give 1, 2 and 4 chunks.
  const unsigned chunks = 1u << (row_log - 4);
  for (unsigned c = 0; c < chunks; ++c) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tags + 16 * c));
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(row, wanted)));
    // Chunk c covers slots 16c to 16c + 15, so a hit on byte 5 of chunk 2 sets bit 37.
    mask |= std::uint64_t{bits} << (16 * c);
  }
  return mask;
#else
  return row_tag_mask_plain(tags, tag, row_log);
#endif
}

namespace {

template <unsigned kMls>
void row_update_direct(MatchState* ms, const std::uint8_t* ip) {
  const unsigned row_log = row_log_of(ms->params.search_log);
  const std::uint8_t* const base = ms->window.base;
  const auto target = static_cast<std::uint32_t>(ip - base);
  // The 8 extra bits are the tag, which row_insert splits from the row number.
  const unsigned bits = ms->row_hash_log + 8;
  for (std::uint32_t i = ms->next_to_update; i < target; ++i) {
    // For kMls 5 and 6 the hash loads 8 bytes, so the last position, ip - 1, needs 7 readable
    // bytes from ip on.
    row_insert(ms, i, row_hash<kMls>(base + i, bits, ms->hash_salt), row_log);
  }
  // ip itself stays pending; row_search inserts it when it searches there.
  ms->next_to_update = target;
}

}  // namespace

void BRISK_row_update(MatchState* ms, const std::uint8_t* ip) {
  switch (lazy_hashed_length(ms->params.min_match)) {
    case 5: row_update_direct<5>(ms, ip); break;
    case 6: row_update_direct<6>(ms, ip); break;
    default: row_update_direct<4>(ms, ip); break;
  }
}

}  // namespace brisk::detail
