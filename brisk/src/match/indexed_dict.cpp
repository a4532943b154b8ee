// The dedicated search table of a prepared dictionary: its hash table
// becomes buckets of four entries (the three newest positions of a hash and
// a packed reference (start << 8 | count) to older ones laid out newest
// first in the chain table). The build uses the hash table itself as
// scratch: its first quarter as a one-entry-per-hash head table, the rest
// as a temporary chain.
#include "match/indexed_dict.h"

#include <algorithm>

#include "match/lazy.h"

namespace brisk::detail {

void BRISK_indexedDict_lazy_loadDictionary(MatchState* ms, const std::uint8_t* end) {
  const std::uint8_t* const base = ms->window.base;
  const auto target = static_cast<std::uint32_t>(end - base);
  const std::uint32_t first = ms->next_to_update;
  const unsigned bucket_log = ms->params.hash_log - 2;
  const unsigned mls = lazy_hashed_length(ms->params.min_match);
  std::uint32_t* const table = ms->hash_table;
  std::uint32_t* const chain = ms->chain_table;
  const std::uint32_t nb_hashes = 1u << bucket_log;
  const std::uint32_t chain_size = 1u << ms->params.chain_log;
  const std::uint32_t chain_floor = chain_size < target - first ? target - chain_size : first;
  const std::uint32_t chain_limit = std::min<std::uint32_t>((1u << ms->params.search_log) - 3, 255);
  const std::uint32_t tmp_size = 3 * nb_hashes;
  const std::uint32_t tmp_floor = tmp_size < target ? target - tmp_size : first;
  std::uint32_t* const heads = table;
  std::uint32_t* const tmp_chain = table + nb_hashes;
  std::fill(table, table + (std::size_t{1} << ms->params.hash_log), 0u);

  // 1. A temporary chain over the newest positions.
  for (std::uint32_t i = first; i < target; ++i) {
    const std::size_t h = hash_bytes(base + i, bucket_log, mls);
    if (i >= tmp_floor) tmp_chain[i - tmp_floor] = heads[h];
    heads[h] = i;
  }
  // 2. Each hash's older positions packed into the chain table. The
  // references are kept in the heads' slots once read.
  std::uint32_t cursor = 0;
  for (std::uint32_t h = 0; h < nb_hashes; ++h) {
    std::uint32_t i = heads[h];
    std::uint32_t beyond = 0;
    std::uint32_t skipped = 0;
    for (; skipped < 3 && i >= tmp_floor && i != 0; ++skipped) {
      if (i < chain_floor) ++beyond;
      i = tmp_chain[i - tmp_floor];
    }
    std::uint32_t count = 0;
    if (skipped == 3) {
      while (count < chain_limit && cursor + count < chain_size) {
        if (i < chain_floor) {
          if (i == 0 || ++beyond > 3) break;
        }
        chain[cursor + count++] = i;
        if (i < tmp_floor) break;
        i = tmp_chain[i - tmp_floor];
      }
    }
    heads[h] = count == 0 ? 0 : (cursor << 8) + count;
    cursor += count;
  }
  // 3. Buckets, from the last down (the references sit in the first
  // quarter of the same memory).
  for (std::uint32_t h = nb_hashes; h-- > 0;) {
    const std::uint32_t ref = heads[h];
    std::uint32_t* const bucket = table + 4 * std::size_t{h};
    bucket[0] = bucket[1] = bucket[2] = 0;
    bucket[3] = ref;
  }
  // 4. The three newest positions of every hash.
  for (std::uint32_t i = first; i < target; ++i) {
    std::uint32_t* const bucket = table + 4 * hash_bytes(base + i, bucket_log, mls);
    bucket[2] = bucket[1];
    bucket[1] = bucket[0];
    bucket[0] = i;
  }
  ms->next_to_update = target;
}

}  // namespace brisk::detail
