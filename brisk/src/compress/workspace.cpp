/*
 * Carves one block of memory from both ends: objects and then tables rise from the start, while
 * aligned memory and buffers descend from the end until the two meet. The first reservation that
 * is not an object ends the object phase for good and fixes where tables begin. Clearing rewinds
 * both ends but keeps the objects and the record of which table bytes need no zeroing.
 */
#include "compress/workspace.h"

#include "common/util.h"

#include <algorithm>
#include <cstdlib>

namespace brisk::detail {

namespace {

std::uint8_t* align_down(std::uint8_t* p, std::size_t a) {
  return reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(p) & ~static_cast<std::uintptr_t>(a - 1));
}
std::uint8_t* align_up(std::uint8_t* p, std::size_t a) {
  return reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(p) + a - 1) &
                                         ~static_cast<std::uintptr_t>(a - 1));
}

// Leaves the object phase on the first reservation of a later kind.
std::size_t room_below(const Workspace* ws) {
  // Objects are checked against workspace_end, not alloc_start, so table_end can pass alloc_start;
  // the test yields 0 then instead of a wrapped, huge size.
  return ws->alloc_start > ws->table_end ? static_cast<std::size_t>(ws->alloc_start - ws->table_end) : 0;
}

bool advance_phase(Workspace* ws, WorkspacePhase to) {
  if (to <= ws->phase) return true;
  if (ws->phase == WorkspacePhase::objects) {
    ws->table_valid_end = ws->object_end;
    ws->init_once_start = align_down(ws->workspace_end, 64);
    std::uint8_t* aligned = align_up(ws->object_end, 64);
    if (aligned > ws->workspace_end) {
      ws->alloc_failed = 1;
      return false;
    }
    ws->object_end = aligned;
    ws->table_end = aligned;
    if (ws->table_valid_end < ws->table_end) ws->table_valid_end = ws->table_end;
  }
  ws->phase = to;
  return true;
}

void* reserve_down(Workspace* ws, std::size_t size, WorkspacePhase phase) {
  if (size == 0) return nullptr;
  if (!advance_phase(ws, phase)) return nullptr;
  if (size > room_below(ws)) {
    ws->alloc_failed = 1;
    return nullptr;
  }
  std::uint8_t* start = ws->alloc_start - size;
  // These bytes will hold other data, so a table that later grows over them must be zeroed again.
  if (start < ws->table_valid_end) ws->table_valid_end = start;
  ws->alloc_start = start;
  return start;
}

}  // namespace

void workspace_init(Workspace* ws, void* memory, std::size_t size, bool is_static) {
  auto* m = static_cast<std::uint8_t*>(memory);
  ws->workspace_start = m;
  ws->workspace_end = m + size;
  ws->object_end = m;
  ws->table_end = m;
  ws->table_valid_end = m;
  ws->alloc_start = align_down(m + size, 64);
  // In a tiny block the rounding can land before its start: 10 bytes at address 100 give 110,
  // rounded down to 64. The clamp leaves no room instead.
  if (ws->alloc_start < m) ws->alloc_start = m;
  ws->init_once_start = ws->alloc_start;
  ws->alloc_failed = 0;
  ws->oversized_duration = 0;
  ws->phase = WorkspacePhase::objects;
  ws->is_static = is_static ? 1 : 0;
}

std::size_t workspace_create(Workspace* ws, std::size_t size, const AllocatorHooks& hooks) {
  void* m = hooks_alloc(hooks, size);
  if (m == nullptr) return BRISK_ERR(memory_allocation);
  workspace_init(ws, m, size, false);
  return 0;
}

void workspace_free(Workspace* ws, const AllocatorHooks& hooks) {
  // Static memory stays with the caller.
  if (!ws->is_static) hooks_free(hooks, ws->workspace_start);
  std::memset(ws, 0, sizeof *ws);
}

void* workspace_reserve_object(Workspace* ws, std::size_t size) {
  if (size == 0) return nullptr;
  // Multiples of 8 keep later objects as aligned as the first: 13 bytes take 16.
  const std::size_t rounded = (size + 7) & ~std::size_t{7};
  if (ws->phase != WorkspacePhase::objects ||
      rounded > static_cast<std::size_t>(ws->workspace_end - ws->object_end)) {
    ws->alloc_failed = 1;
    return nullptr;
  }
  void* p = ws->object_end;
  ws->object_end += rounded;
  ws->table_end = ws->object_end;
  ws->table_valid_end = ws->object_end;
  return p;
}

void* workspace_reserve_table(Workspace* ws, std::size_t size) {
  if (size == 0) return nullptr;
  if (!advance_phase(ws, WorkspacePhase::aligned_init_once)) return nullptr;
  if (size > room_below(ws)) {
    ws->alloc_failed = 1;
    return nullptr;
  }
  // The content is unknown until workspace_clean_tables runs, since table_valid_end does not move
  // here.
  void* p = ws->table_end;
  ws->table_end += size;
  return p;
}

void* workspace_reserve_aligned_init_once(Workspace* ws, std::size_t size) {
  const std::size_t rounded = (size + 63) & ~std::size_t{63};
  auto* p = static_cast<std::uint8_t*>(reserve_down(ws, rounded, WorkspacePhase::aligned_init_once));
  if (p != nullptr && p < ws->init_once_start) {
    // Only bytes below the lowest address handed out so far are zeroed. A first request for 100
    // bytes zeroes 128; after a clear, a request for 200 takes 256 and zeroes just the lower 128,
    // leaving the rest as last written.
    const std::size_t fresh = std::min(static_cast<std::size_t>(ws->init_once_start - p), rounded);
    std::memset(p, 0, fresh);
    ws->init_once_start = p;
  }
  return p;
}

void* workspace_reserve_aligned(Workspace* ws, std::size_t size) {
  return reserve_down(ws, (size + 63) & ~std::size_t{63}, WorkspacePhase::aligned);
}

void* workspace_reserve_buffer(Workspace* ws, std::size_t size) {
  return reserve_down(ws, size, WorkspacePhase::buffers);
}

// Leaves table_valid_end and init_once_start alone, so the next round of reservations can skip
// zeroing.
void workspace_clear(Workspace* ws) {
  ws->table_end = ws->object_end;
  ws->alloc_start = align_down(ws->workspace_end, 64);
  ws->alloc_failed = 0;
  if (ws->phase > WorkspacePhase::aligned_init_once) ws->phase = WorkspacePhase::aligned_init_once;
}

void workspace_clean_tables(Workspace* ws) {
  // With table_valid_end 4096 bytes into the block and table_end at 10240, only the 6144 bytes
  // between are zeroed.
  if (ws->table_valid_end < ws->table_end) {
    std::memset(ws->table_valid_end, 0, static_cast<std::size_t>(ws->table_end - ws->table_valid_end));
  }
  workspace_mark_tables_clean(ws);
}

}  // namespace brisk::detail
