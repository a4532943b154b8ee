// Which process a pool or a worker compressor belongs to. A forked child
// has none of its parent's threads: what a pool or a compressor made there
// must learn, at its first use in the child, that its workers are gone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brisk/brisk_threads.h"

namespace brisk::detail {

// A number that changes in every forked child (a fork handler counts the
// forks), from the first pool's making on. Cheap to read.
std::uint64_t fork_generation() noexcept;

// How many threads of the pool may run jobs in this process; 0 when the
// pool could start none here. Makes the pool its own first, as any use.
std::size_t pool_threads_here(ThreadPool* pool);

}  // namespace brisk::detail
