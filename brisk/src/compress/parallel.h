// Frames compressed by several worker threads: the input is cut into jobs,
// each job compresses its section as whole blocks with the end of the
// previous section as prefix, and the outputs are copied out in job order.
// Long-distance matching runs over the whole input in job order, so its
// matches cross job boundaries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "brisk/brisk_compress.h"
#include "brisk/brisk_threads.h"

namespace brisk::detail {

struct MtCompressor;

// Bytes of input per job and bytes of the previous section given to the
// next job as prefix.
struct MtSizes {
  std::size_t section;
  std::size_t prefix;
};
MtSizes mt_sizes(const BRISK_Compressor_params& p);
// Bytes of the input area that all sections of a frame share: the jobs'
// sections (a window's worth with long-distance matching, whose matches
// reach that far back) and room to move on while the oldest are read.
std::size_t mt_area_size(const BRISK_Compressor_params& p, MtSizes sizes);

// Null for 0 workers, half-set hooks or any failure. `pool` is borrowed
// when given, else the compressor makes its own.
MtCompressor* mt_create(int nb_workers, AllocatorHooks hooks, ThreadPool* pool);
// Waits for every job still running, then frees everything. Null accepted.
void mt_free(MtCompressor* mt);
std::size_t mt_sizeof(const MtCompressor* mt);
// Starts a frame (draining what an unfinished one left running); `dict`
// or `comp_dict` (either may be null) is handed to the first job and must
// outlive the frame.
std::size_t mt_init(MtCompressor* mt, const BRISK_Compressor_params& params, std::uint64_t pledged,
                    const void* dict, std::size_t dict_size, DictKind dict_kind,
                    const BRISK_CompDict* comp_dict = nullptr);
// Waits for the jobs an abandoned frame left running and releases them,
// so that nothing it borrowed (a dictionary) is read any more.
void mt_drain(MtCompressor* mt);
// Error, or a lower bound of the bytes still to flush (0 when an end call
// finished the frame).
std::size_t mt_compress(MtCompressor* mt, OutBuffer* output, InBuffer* input, StreamDirective directive);
std::size_t mt_next_input_hint(const MtCompressor* mt);
std::size_t mt_to_flush_now(MtCompressor* mt);
FrameProgression mt_progression(MtCompressor* mt);
// Jobs created from now on use the level and parameters of `caller`,
// keeping the frame's window.
void mt_update_params(MtCompressor* mt, const BRISK_Compressor_params& caller);

// For tests: when set, called between the two stores of an update that a
// forked child must not trust half-done (a buffer given back to a cache,
// a context given back to the pool of contexts), with the update's lock
// held; a test stops the thread there and forks.
enum class MtUpdate { buffer_returned, context_returned };
extern std::atomic<void (*)(MtUpdate)> mt_update_stop;

}  // namespace brisk::detail
