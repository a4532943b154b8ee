// The arena a compression context carves its tables and buffers from:
// objects grow up from the start, tables above them, and aligned memory and
// buffers grow down from the end. It remembers which table memory is
// already zero, so frame after frame only memory of unknown content is
// cleared. A reservation that does not fit returns null and sets
// alloc_failed, which the owner checks after each group of reservations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brisk/brisk.h"

namespace brisk::detail {

enum class WorkspacePhase : std::uint32_t { objects = 0, aligned_init_once = 1, aligned = 2, buffers = 3 };

struct Workspace {
  std::uint8_t* workspace_start;
  std::uint8_t* workspace_end;
  std::uint8_t* object_end;
  std::uint8_t* table_end;
  std::uint8_t* table_valid_end;
  std::uint8_t* alloc_start;
  std::uint8_t* init_once_start;
  std::uint8_t alloc_failed;
  std::uint32_t oversized_duration;
  WorkspacePhase phase;
  std::uint32_t is_static;
};

// The context's allocation hooks (the C allocator when both are null); shared
// with the decoder.
void* hooks_alloc(const AllocatorHooks& hooks, std::size_t size);
void hooks_free(const AllocatorHooks& hooks, void* p);

void workspace_init(Workspace* ws, void* memory, std::size_t size, bool is_static);
// memory_allocation when the hooks cannot provide `size` bytes.
std::size_t workspace_create(Workspace* ws, std::size_t size, const AllocatorHooks& hooks);
void workspace_free(Workspace* ws, const AllocatorHooks& hooks);

inline std::size_t workspace_size(const Workspace* ws) {
  return static_cast<std::size_t>(ws->workspace_end - ws->workspace_start);
}
inline std::size_t workspace_free_space(const Workspace* ws) {
  return static_cast<std::size_t>(ws->alloc_start - ws->table_end);
}

void* workspace_reserve_object(Workspace* ws, std::size_t size);
void* workspace_reserve_table(Workspace* ws, std::size_t size);
void* workspace_reserve_aligned_init_once(Workspace* ws, std::size_t size);
void* workspace_reserve_aligned(Workspace* ws, std::size_t size);
void* workspace_reserve_buffer(Workspace* ws, std::size_t size);

void workspace_clear(Workspace* ws);
inline void workspace_clear_tables(Workspace* ws) { ws->table_end = ws->object_end; }
inline void workspace_mark_tables_dirty(Workspace* ws) { ws->table_valid_end = ws->object_end; }
inline void workspace_mark_tables_clean(Workspace* ws) {
  if (ws->table_valid_end < ws->table_end) ws->table_valid_end = ws->table_end;
}
void workspace_clean_tables(Workspace* ws);

}  // namespace brisk::detail
