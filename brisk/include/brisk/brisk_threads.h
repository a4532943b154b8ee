// Worker threads for compression jobs: a pool the caller creates once and
// several compressors may share.
#pragma once

#include <cstddef>

#include "brisk/brisk.h"

namespace brisk {

struct ThreadPool;

// Null when `threads` is 0 or anything fails.
ThreadPool* BRISK_createThreadPool(std::size_t threads);
void BRISK_freeThreadPool(ThreadPool* pool);

// Jobs are offered without waiting: 1 when the job was stored, 0 when there
// is no room (nothing stored; offer it again later) or the pool is being
// freed. With queue size 0 a job is taken only when a thread is free for it
// at once.
ThreadPool* WORKERS_create_advanced(std::size_t threads, std::size_t queue_size, AllocatorHooks hooks);
int WORKERS_tryAdd(ThreadPool* pool, void (*function)(void*), void* opaque);
// 0 on success, 1 on failure or for a null pool. Shrinking keeps the
// threads and lets fewer of them run jobs.
int WORKERS_resize(ThreadPool* pool, std::size_t threads);
std::size_t WORKERS_sizeof(const ThreadPool* pool);
// Runs what is already queued, joins every thread and frees the pool. Null
// is accepted.
void WORKERS_free(ThreadPool* pool);

}  // namespace brisk
