/*
 * Maintains the 32-bit indices by which the match tables refer to input bytes. An index is an
 * offset from base, or from dict_base for the older segment between low_limit and dict_limit.
 * window_update maps new input in, enforce_max_distance retires bytes beyond the window, and
 * overflow_correct_if_needed shifts window and tables down together before indices grow too large.
 */
#include "compress/window.h"

#include <algorithm>

#include "compress/params.h"

namespace brisk::detail {

namespace {

constexpr std::uint8_t kWindowOrigin[8] = {};

void reduce_table(std::uint32_t* table, std::size_t n, std::uint32_t reduction, bool keep_unsorted_mark = false) {
  for (std::size_t i = 0; i < n; ++i) {
    if (keep_unsorted_mark && table[i] == 1) continue;  // treeLazy2's mark of a node not yet sorted
    // Entries that would land below 2 become 0, so no reduced position can pass for the mark 1: a
    // reduction of 1000 turns 1001 into 0 and 1002 into 2.
    table[i] = table[i] < reduction + 2 ? 0 : table[i] - reduction;
  }
}

}  // namespace

void window_init(MatchWindow* w) {
  w->base = kWindowOrigin;
  w->dict_base = kWindowOrigin;
  w->dict_limit = 2;
  w->low_limit = 2;
  w->next_src = kWindowOrigin + 2;
  w->nb_overflow_corrections = 0;
}

void window_clear(MatchWindow* w) {
  // Numbering carries on from here, so older table entries fall below low_limit without the tables
  // being wiped.
  const auto end = static_cast<std::uint32_t>(w->next_src - w->base);
  w->low_limit = end;
  w->dict_limit = end;
}

bool window_update(MatchWindow* w, const std::uint8_t* src, std::size_t size, bool force_non_contiguous) {
  if (size == 0) return true;
  bool contiguous = true;
  if (src != w->next_src || force_non_contiguous) {
    const auto distance = static_cast<std::size_t>(w->next_src - w->base);
    contiguous = false;
    w->low_limit = w->dict_limit;
    w->dict_limit = static_cast<std::uint32_t>(distance);
    w->dict_base = w->base;
    // Numbering continues across the gap: if the old segment ended at index 1002, src becomes
    // index 1002. The old segment stays reachable through dict_base, replacing any earlier one.
    w->base = src - distance;
    if (w->dict_limit - w->low_limit < 8) w->low_limit = w->dict_limit;
  }
  w->next_src = src + size;
  // Input written over the external segment drops that history.
  if (src + size > w->dict_base + w->low_limit && src < w->dict_base + w->dict_limit) {
    const auto overlap = static_cast<std::size_t>(src + size - w->dict_base);
    w->low_limit = overlap > w->dict_limit ? w->dict_limit : static_cast<std::uint32_t>(overlap);
  }
  return contiguous;
}

void enforce_max_distance(MatchState* ms, const std::uint8_t* block_start) {
  const std::uint32_t max_distance = 1u << ms->params.window_log;
  const auto i = static_cast<std::uint32_t>(block_start - ms->window.base);
  if (i > max_distance + ms->loaded_dict_end) {
    // With window_log 20 and no loaded dictionary, a block at index 1500000 raises low_limit to
    // 451424.
    ms->window.low_limit = std::max(ms->window.low_limit, i - max_distance);
    ms->window.dict_limit = std::max(ms->window.dict_limit, ms->window.low_limit);
    ms->loaded_dict_end = 0;
    ms->attached_dict = nullptr;
  }
}

void overflow_correct_if_needed(MatchState* ms, Workspace* ws, const std::uint8_t* start, const std::uint8_t* end) {
  MatchWindow* w = &ms->window;
  if (static_cast<std::uint64_t>(end - w->base) <= kOverflowLimit) return;
  const CompressionParams& c = ms->params;
  const std::uint32_t cycle = 1u << cycle_log(c.chain_log, c.strategy);
  const std::uint32_t max_distance = 1u << c.window_log;
  const auto cur = static_cast<std::uint32_t>(start - w->base);
  const std::uint32_t phase = cur & (cycle - 1);
  // `fresh` keeps the low bits of cur, so the correction is a multiple of the cycle and chain
  // slots still match their indices. A phase of 0 or 1 gets an extra cycle, which keeps the oldest
  // index in the window at 2 or more.
  const std::uint32_t fresh = phase + (phase < 2 ? std::max(cycle, 2u) : 0) + std::max(max_distance, cycle);
  const std::uint32_t correction = cur - fresh;
  w->base += correction;
  w->dict_base += correction;
  w->low_limit = w->low_limit < correction + 2 ? 2 : w->low_limit - correction;
  w->dict_limit = w->dict_limit < correction + 2 ? 2 : w->dict_limit - correction;
  ++w->nb_overflow_corrections;
  workspace_mark_tables_dirty(ws);
  reduce_table(ms->hash_table, std::size_t{1} << c.hash_log, correction);
  if (ms->chain_table != nullptr) {
    reduce_table(ms->chain_table, std::size_t{1} << c.chain_log, correction,
                 c.strategy == static_cast<std::uint32_t>(Strategy::treeLazy2));
  }
  if (ms->hash_table3 != nullptr) reduce_table(ms->hash_table3, std::size_t{1} << ms->hash_log3, correction);
  workspace_mark_tables_clean(ws);
  ms->next_to_update = ms->next_to_update < correction ? 0 : ms->next_to_update - correction;
  ms->loaded_dict_end = 0;
  ms->attached_dict = nullptr;
}

}  // namespace brisk::detail
