// Multithreaded frames. The caller's thread gathers input into sections of
// one shared input area (a ring: a job's prefix is the range just before
// its section, moved to the area's start only when the area wraps), turns
// each into a job and offers it to the pool without waiting; workers
// compress a job's section after its prefix into blocks, and the caller's
// thread copies the outputs out in job order. Work that must follow the
// input order runs in the jobs' serial step, one job after another: the
// long-distance matcher, whose table and window carry over from job to job
// and whose matches are handed to the job. The frame checksum is computed
// here, in input order, while the input is gathered.
//
// A compressor used in a process forked from the one that ran its jobs
// makes itself that process's own at its first use there (see
// own_in_this_process): the pool's threads are not there, and a job they
// had queued or taken never ends.
#include "compress/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "common/util.h"
#include "compress/block_header.h"
#include "compress/context.h"
#include "compress/params.h"
#include "compress/window.h"
#include "match/long_match.h"
#include "threads/fork_generation.h"

namespace brisk::detail {

std::atomic<void (*)(MtUpdate)> mt_update_stop{nullptr};

namespace {

void stop_for_test(MtUpdate where) {
  if (auto* stop = mt_update_stop.load(std::memory_order_relaxed)) stop(where);
}

constexpr std::size_t kChunk = 524288;
constexpr std::size_t kMinJob = 524288;
constexpr std::size_t kMaxJob = 1073741824;
// Synchronisation points: a rolling hash over the last 32 bytes, never
// within the first 128 KiB of a job.
constexpr std::size_t kSyncWindow = 32;
constexpr std::size_t kSyncMinJob = 131072;
constexpr std::uint64_t kSyncPrime = 0xCF1BBCDCB7A56463ULL;
constexpr std::uint64_t kSyncPrimePower = 0xF5507FE35F91F8CBULL;  // prime^31

void* raw_alloc(const AllocatorHooks& hooks, std::size_t size) {
  return hooks.allocate != nullptr ? hooks.allocate(hooks.opaque, size) : std::malloc(size);
}

void raw_free(const AllocatorHooks& hooks, void* p) {
  if (p == nullptr) return;
  if (hooks.free != nullptr) {
    hooks.free(hooks.opaque, p);
  } else {
    std::free(p);
  }
}

struct Buffer {
  std::uint8_t* start;
  std::size_t capacity;
};

// Recycled buffers: a stored one is reused when it holds at least the asked
// size and at most eight times it. Allocation happens outside the mutex.
struct BufferCache {
  std::mutex mutex;
  Buffer* slots = nullptr;
  std::size_t capacity = 0;
  std::size_t count = 0;
  AllocatorHooks hooks{};
};

Buffer cache_get(BufferCache* c, std::size_t size) {
  Buffer b{nullptr, 0};
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->count != 0) b = c->slots[--c->count];
  }
  if (b.start != nullptr && b.capacity >= size && b.capacity / 8 <= size) return b;
  raw_free(c->hooks, b.start);
  auto* p = static_cast<std::uint8_t*>(raw_alloc(c->hooks, size));
  return p != nullptr ? Buffer{p, size} : Buffer{nullptr, 0};
}

void cache_put(BufferCache* c, Buffer b) {
  if (b.start == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->count < c->capacity) {
      const std::size_t i = c->count++;
      stop_for_test(MtUpdate::buffer_returned);
      c->slots[i] = b;
      return;
    }
  }
  raw_free(c->hooks, b.start);
}

bool cache_reserve(BufferCache* c, std::size_t capacity) {
  std::lock_guard<std::mutex> lock(c->mutex);
  if (capacity <= c->capacity) return true;
  auto* slots = static_cast<Buffer*>(raw_alloc(c->hooks, capacity * sizeof(Buffer)));
  if (slots == nullptr) return false;
  for (std::size_t i = 0; i < c->count; ++i) slots[i] = c->slots[i];
  raw_free(c->hooks, c->slots);
  c->slots = slots;
  c->capacity = capacity;
  return true;
}

void cache_release(BufferCache* c) {
  for (std::size_t i = 0; i < c->count; ++i) raw_free(c->hooks, c->slots[i].start);
  raw_free(c->hooks, c->slots);
  c->slots = nullptr;
  c->count = c->capacity = 0;
}

std::size_t cache_sizeof(BufferCache* c) {
  std::lock_guard<std::mutex> lock(c->mutex);
  std::size_t n = c->capacity * sizeof(Buffer);
  for (std::size_t i = 0; i < c->count; ++i) n += c->slots[i].capacity;
  return n;
}

struct ContextPool {
  std::mutex mutex;
  BRISK_Compressor** slots = nullptr;
  std::size_t capacity = 0;
  std::size_t count = 0;
  AllocatorHooks hooks{};
};

BRISK_Compressor* pool_take(ContextPool* p) {
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    if (p->count != 0) return p->slots[--p->count];
  }
  return BRISK_createCompressor_advanced(p->hooks);
}

void pool_give(ContextPool* p, BRISK_Compressor* ctx) {
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    if (p->count < p->capacity) {
      const std::size_t i = p->count++;
      stop_for_test(MtUpdate::context_returned);
      p->slots[i] = ctx;
      return;
    }
  }
  BRISK_freeCompressor(ctx);
}

bool pool_reserve(ContextPool* p, std::size_t capacity) {
  std::lock_guard<std::mutex> lock(p->mutex);
  if (capacity <= p->capacity) return true;
  auto* slots = static_cast<BRISK_Compressor**>(raw_alloc(p->hooks, capacity * sizeof(BRISK_Compressor*)));
  if (slots == nullptr) return false;
  for (std::size_t i = 0; i < p->count; ++i) slots[i] = p->slots[i];
  raw_free(p->hooks, p->slots);
  p->slots = slots;
  p->capacity = capacity;
  return true;
}

}  // namespace

struct Job {
  std::mutex mutex;
  std::condition_variable cond;
  // Under the mutex: progress of the worker.
  std::size_t consumed = 0;
  std::size_t c_size = 0;
  bool complete = true;
  // Written by the caller's thread before the job is offered.
  MtCompressor* owner = nullptr;
  // In the input area: the prefix is the prefix_size bytes just before src.
  const std::uint8_t* src = nullptr;
  std::size_t prefix_size = 0;
  std::size_t src_size = 0;
  Buffer dst{nullptr, 0};  // taken by the worker, returned by the caller's thread
  std::uint32_t id = 0;
  bool first = false;
  bool last = false;
  BRISK_Compressor_params params{};
  std::uint64_t full_size = 0;
  const void* dict = nullptr;
  std::size_t dict_size = 0;
  DictKind dict_kind = DictKind::automatic;
  const BRISK_CompDict* comp_dict = nullptr;
  // The caller's thread only.
  std::size_t dst_flushed = 0;
  bool checksum_needed = false;
};

// Byte range [lo, hi).
struct Span {
  const std::uint8_t* lo = nullptr;
  const std::uint8_t* hi = nullptr;
};

bool spans_overlap(Span a, Span b) { return a.lo < a.hi && b.lo < b.hi && a.lo < b.hi && b.lo < a.hi; }

// State the jobs use one after another, in job order.
struct SerialState {
  std::mutex mutex;
  std::condition_variable cond;
  std::uint32_t next_id = 0;  // the job whose serial step runs next
  bool broken = false;        // a job failed: the frame's output is discarded
  LongMatcherParams ldm{};    // enable == 1 when on for the frame
  LongMatcherState state{};
  std::size_t table_bytes = 0;   // allocated for state.hash_table
  std::size_t bucket_bytes = 0;  // and for state.bucket_offsets
  std::size_t nb_seq = 0;              // sequences per job at most
  // What the long-distance window covers, for the caller's thread, which
  // must not overwrite those bytes. Taken after `mutex` when both are held.
  std::mutex window_mutex;
  std::condition_variable window_cond;
  Span covered[2];
};

struct MtCompressor {
  AllocatorHooks hooks{};
  std::uint64_t generation = 0;  // the fork generation of the process it belongs to
  ThreadPool* pool = nullptr;
  bool own_pool = false;
  int nb_workers = 0;
  Job* jobs = nullptr;
  std::size_t job_count = 0;  // a power of two
  BufferCache out_cache;
  BufferCache seq_cache;
  ContextPool contexts;
  SerialState serial;
  BRISK_Compressor_params params{};
  MtSizes sizes{0, 0};
  bool job_ready = false;
  // The input area, and the next section in it: the filled bytes at
  // section, after prefix_size bytes of prefix.
  Buffer area{nullptr, 0};
  std::size_t area_pos = 0;  // where the next section starts
  std::uint8_t* section = nullptr;
  std::size_t prefix_size = 0;
  std::size_t filled = 0;
  std::uint32_t done_id = 0;
  std::uint32_t next_id = 0;
  bool frame_ended = false;
  bool all_done = true;
  std::uint64_t sync_mask = 0;  // 0: no synchronisation points
  std::uint64_t frame_size = kUnknownSize;
  std::uint64_t consumed = 0;
  std::uint64_t produced = 0;
  Xxh64State xxh{};
  const void* dict = nullptr;
  std::size_t dict_size = 0;
  DictKind dict_kind = DictKind::automatic;
  const BRISK_CompDict* comp_dict = nullptr;
  // Made here from a full dictionary given as the frame's prefix.
  BRISK_CompDict* comp_dict_local = nullptr;
};

namespace {

Job& slot(MtCompressor* mt, std::uint32_t id) { return mt->jobs[id & (mt->job_count - 1)]; }

std::size_t table_length(int nb_workers) {
  const auto n = static_cast<std::uint32_t>(nb_workers + 2);
  return std::size_t{2} << (31 - std::countl_zero(n));
}

bool make_table(MtCompressor* mt, std::size_t n) {
  void* m = raw_alloc(mt->hooks, n * sizeof(Job));
  if (m == nullptr) return false;
  mt->jobs = static_cast<Job*>(m);
  for (std::size_t i = 0; i < n; ++i) new (&mt->jobs[i]) Job();
  mt->job_count = n;
  return true;
}

void free_table(MtCompressor* mt) {
  if (mt->jobs == nullptr) return;
  for (std::size_t i = 0; i < mt->job_count; ++i) mt->jobs[i].~Job();
  raw_free(mt->hooks, mt->jobs);
  mt->jobs = nullptr;
  mt->job_count = 0;
}

// Jobs created and not yet entirely flushed, the waiting one included.
std::uint32_t held_end(const MtCompressor* mt) { return mt->next_id + (mt->job_ready ? 1 : 0); }

void wait_complete(Job& j) {
  std::unique_lock<std::mutex> lock(j.mutex);
  j.cond.wait(lock, [&] { return j.complete; });
}

void wait_all(MtCompressor* mt) {
  for (std::uint32_t id = mt->done_id; id != mt->next_id; ++id) wait_complete(slot(mt, id));
}

void clear_job(MtCompressor* mt, Job& j) {
  cache_put(&mt->out_cache, j.dst);
  j.dst = Buffer{nullptr, 0};
  j.src = nullptr;
  j.prefix_size = j.src_size = 0;
  j.consumed = j.c_size = 0;
  j.complete = true;
  j.dst_flushed = 0;
  j.checksum_needed = false;
  j.dict = nullptr;
  j.comp_dict = nullptr;
}

// Every job must be complete or never offered.
void release_all(MtCompressor* mt) {
  for (std::uint32_t id = mt->done_id; id != held_end(mt); ++id) clear_job(mt, slot(mt, id));
  mt->section = nullptr;
  mt->area_pos = mt->prefix_size = mt->filled = 0;
  mt->job_ready = false;
  mt->done_id = mt->next_id;
  mt->all_done = true;
}

std::uint64_t sync_append(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = h * kSyncPrime + (p[i] + 10u);
  return h;
}

struct SyncPoint {
  std::size_t take;
  bool flush;
};

// How much of `src` to gather into the current section, and whether the
// section should end there.
SyncPoint find_sync_point(const MtCompressor* mt, const std::uint8_t* src, std::size_t remaining) {
  const std::size_t amount = std::min(remaining, mt->sizes.section - mt->filled);
  const std::size_t filled = mt->filled;
  if (mt->sync_mask == 0 || filled + remaining < kSyncMinJob || filled + amount < kSyncWindow) {
    return {amount, false};
  }
  const std::uint8_t* const buffered = mt->section;
  const std::uint64_t mask = mt->sync_mask;
  // The window ends just before src[pos]; the first candidate is the byte
  // after the job's first 128 KiB.
  std::size_t pos = 0;
  std::uint64_t h = 0;
  if (filled < kSyncMinJob) {
    pos = kSyncMinJob - filled;
    if (pos >= kSyncWindow) {
      h = sync_append(0, src + pos - kSyncWindow, kSyncWindow);
    } else {
      h = sync_append(0, buffered + filled - (kSyncWindow - pos), kSyncWindow - pos);
      h = sync_append(h, src, pos);
    }
  } else {
    h = sync_append(0, buffered + filled - kSyncWindow, kSyncWindow);
    if ((h & mask) == mask) return {0, true};
  }
  for (; pos < amount; ++pos) {
    const std::uint8_t old = pos >= kSyncWindow ? src[pos - kSyncWindow] : buffered[filled + pos - kSyncWindow];
    h = (h - (old + 10u) * kSyncPrimePower) * kSyncPrime + (src[pos] + 10u);
    if ((h & mask) == mask) return {pos + 1, true};
  }
  return {amount, false};
}

// The bytes an unfinished job still reads (its prefix and source)
// overlap `s`.
bool in_use(MtCompressor* mt, Span s) {
  for (std::uint32_t id = mt->done_id; id != held_end(mt); ++id) {
    Job& j = slot(mt, id);
    bool complete = false;
    {
      std::lock_guard<std::mutex> lock(j.mutex);
      complete = j.complete;
    }
    if (!complete && spans_overlap(s, Span{j.src - j.prefix_size, j.src + j.src_size})) return true;
  }
  return false;
}

// Waits until the long-distance window no longer covers `s`. The window
// moves on as the jobs already offered take their serial steps, and the
// area holds a window and more behind the newest section, so this ends.
void wait_window_off(MtCompressor* mt, Span s) {
  SerialState& st = mt->serial;
  if (st.ldm.enable != 1) return;
  std::unique_lock<std::mutex> lock(st.window_mutex);
  st.window_cond.wait(lock, [&] { return !spans_overlap(s, st.covered[0]) && !spans_overlap(s, st.covered[1]); });
}

// Takes the next section of the input area, moving the prefix to the
// area's start when too little room is left after the position. False
// when bytes an unfinished job reads are in the way (the caller retries at
// a later call).
bool take_section(MtCompressor* mt) {
  const std::size_t size = mt->sizes.section;
  std::uint8_t* const area = mt->area.start;
  if (mt->area.capacity - mt->area_pos < size) {
    const std::size_t n = mt->prefix_size;
    const Span dest{area, area + n};
    if (in_use(mt, dest)) return false;
    wait_window_off(mt, dest);
    if (n != 0) std::memmove(area, area + mt->area_pos - n, n);
    mt->area_pos = n;
  }
  const Span next{area + mt->area_pos, area + mt->area_pos + size};
  if (in_use(mt, next)) return false;
  wait_window_off(mt, next);
  mt->section = area + mt->area_pos;
  mt->filled = 0;
  return true;
}

void covered_spans(const MatchWindow& w, Span out[2]) {
  out[0] = w.low_limit < w.dict_limit ? Span{w.dict_base + w.low_limit, w.dict_base + w.dict_limit} : Span{};
  out[1] = Span{w.base + w.dict_limit, w.next_src};
}

void publish_window(SerialState& st, bool clear) {
  {
    std::lock_guard<std::mutex> lock(st.window_mutex);
    if (clear) {
      st.covered[0] = st.covered[1] = Span{};
    } else {
      covered_spans(st.state.window, st.covered);
    }
  }
  st.window_cond.notify_all();
}

// The job's turn in input order: its source joins the long-distance window
// and its long matches go to `seqs`. A job that already failed (`ok`
// false) takes its turn too, so that later jobs never wait for it; it
// stops long-distance matching for the rest of the frame. Result: 0 or an
// error; `*nb_seq` gets the count of matches.
std::size_t serial_step(Job* j, bool ok, PlainSequence* seqs, std::size_t* nb_seq) {
  SerialState& st = j->owner->serial;
  std::size_t result = 0;
  *nb_seq = 0;
  std::unique_lock<std::mutex> lock(st.mutex);
  st.cond.wait(lock, [&] { return st.next_id == j->id; });
  if (!ok) st.broken = true;
  if (st.ldm.enable == 1) {
    if (st.broken) {
      // No later job reads the window: the caller's thread may overwrite it.
      publish_window(st, true);
    } else {
      window_update(&st.state.window, j->src, j->src_size, false);
      RawSeqStore store{seqs, 0, 0, 0, st.nb_seq};
      result = BRISK_longMatch_generateSequences(&st.state, &store, st.ldm, j->src, j->src_size);
      *nb_seq = store.size;
      if (is_error(result)) st.broken = true;
      publish_window(st, st.broken);
    }
  }
  ++st.next_id;
  lock.unlock();
  st.cond.notify_all();
  return result;
}

std::size_t run_job_body(Job* j, BRISK_Compressor* ctx, PlainSequence* seqs, std::size_t nb_seq) {
  BRISK_Compressor_params p = j->params;
  p.nb_workers = 0;
  // Long matches come from the serial step.
  p.enable_long_distance_matching = AutoSwitch::disable;
  if (!j->first) {
    p.fparams.checksum_flag = 0;
    // The prefix is earlier input of the frame, not a dictionary: matches
    // into it keep to the window.
    p.force_max_window = 1;
    p.deterministic_ref_prefix = 0;
  }
  if (j->first && j->comp_dict != nullptr) {
    // The rule of attaching, copying or loading it afresh applies to the
    // whole frame's size.
    BRISK_TRY(begin_with_comp_dict(ctx, j->comp_dict, p, j->full_size, false));
  } else {
    // A later job's own section is all it compresses.
    const std::size_t loaded = j->first ? (j->dict != nullptr ? j->dict_size : 0) : j->prefix_size;
    BRISK_TRY(compressBegin_internal(ctx, p, j->first ? j->full_size : j->src_size, false, loaded));
  }
  if (j->first && j->comp_dict != nullptr) {
    // Begun with the dictionary's tables or content above.
  } else if (j->first && j->dict != nullptr) {
    const std::size_t id = insert_dictionary(ctx, j->dict, j->dict_size, j->dict_kind);
    BRISK_TRY(id);
    ctx->dict_id = static_cast<std::uint32_t>(id);
  } else if (j->prefix_size != 0) {
    BRISK_TRY(insert_dictionary(ctx, j->src - j->prefix_size, j->prefix_size, DictKind::raw_content));
  }
  std::uint8_t* const dst = j->dst.start;
  const std::size_t cap = j->dst.capacity;
  if (!j->first) {
    // Only the first job's output carries the frame header: this one is
    // written and then overwritten by the first block.
    BRISK_TRY(compressContinue_internal(ctx, dst, cap, nullptr, 0, true, false));
    BRISK_invalidateRepCodes(ctx);
  }
  if (nb_seq != 0) {
    BRISK_referenceExternalSequences(ctx, seqs, nb_seq);
    ctx->extern_seq_store.own_matches = true;
  }
  const std::uint8_t* const src = j->src;
  std::size_t off = 0;
  std::size_t written = 0;
  while (j->src_size - off > kChunk) {
    const std::size_t r = compressContinue_internal(ctx, dst + written, cap - written, src + off, kChunk, true, false);
    BRISK_TRY(r);
    written += r;
    off += kChunk;
    std::lock_guard<std::mutex> lock(j->mutex);
    j->c_size = written;
    j->consumed = off;
    j->cond.notify_all();
  }
  const std::size_t rest = j->src_size - off;
  std::size_t r = 0;
  if (j->last) {
    r = compressEnd_internal(ctx, dst + written, cap - written, src + off, rest);
  } else if (rest != 0) {
    r = compressContinue_internal(ctx, dst + written, cap - written, src + off, rest, true, false);
  }
  BRISK_TRY(r);
  return written + r;
}

void run_job(void* opaque) {
  Job* const j = static_cast<Job*>(opaque);
  MtCompressor* const mt = j->owner;
  std::size_t result = 0;
  BRISK_Compressor* ctx = pool_take(&mt->contexts);
  if (ctx == nullptr) result = BRISK_ERR(memory_allocation);
  Buffer seqs{nullptr, 0};
  if (mt->serial.ldm.enable == 1 && result == 0) {
    seqs = cache_get(&mt->seq_cache, mt->serial.nb_seq * sizeof(PlainSequence));
    if (seqs.start == nullptr) result = BRISK_ERR(memory_allocation);
  }
  if (result == 0 && j->dst.start == nullptr) {
    // Frame header, blocks and the checksum the caller's thread may add.
    const Buffer b = cache_get(&mt->out_cache, BRISK_compressBound(j->src_size) + 32);
    std::lock_guard<std::mutex> lock(j->mutex);
    j->dst = b;
    if (b.start == nullptr) result = BRISK_ERR(memory_allocation);
  }
  std::size_t nb_seq = 0;
  auto* const seq_array = reinterpret_cast<PlainSequence*>(seqs.start);
  const std::size_t serial = serial_step(j, result == 0, seq_array, &nb_seq);
  if (result == 0) result = serial;
  if (result == 0) result = run_job_body(j, ctx, seq_array, nb_seq);
  cache_put(&mt->seq_cache, seqs);
  if (ctx != nullptr) pool_give(&mt->contexts, ctx);
  std::lock_guard<std::mutex> lock(j->mutex);
  j->c_size = result;
  j->consumed = j->src_size;
  j->complete = true;
  j->cond.notify_all();
}

// Creates the next job from the gathered input. 0, or an error.
std::size_t create_job(MtCompressor* mt, bool last) {
  const std::uint32_t id = mt->next_id;
  Job& j = slot(mt, id);
  j.owner = mt;
  // Without a section (nothing was gathered) the job reads nothing.
  j.src = mt->section != nullptr ? mt->section : mt->area.start + mt->area_pos;
  j.src_size = mt->filled;
  j.prefix_size = j.src_size != 0 ? mt->prefix_size : 0;
  j.dst = Buffer{nullptr, 0};
  j.id = id;
  j.first = id == 0;
  j.last = last;
  j.params = mt->params;
  j.full_size = mt->frame_size;
  j.dict = j.first ? mt->dict : nullptr;
  j.comp_dict = j.first ? mt->comp_dict : nullptr;
  j.dict_size = mt->dict_size;
  j.dict_kind = mt->dict_kind;
  j.consumed = j.c_size = 0;
  j.complete = false;
  j.dst_flushed = 0;
  j.checksum_needed = last && id > 0 && mt->params.fparams.checksum_flag != 0;
  if (mt->section != nullptr) mt->area_pos += j.src_size;
  mt->section = nullptr;
  mt->filled = 0;
  // The next section starts with the end of this one as its prefix.
  mt->prefix_size = last ? 0 : std::min(j.src_size, mt->sizes.prefix);
  mt->all_done = false;
  if (last) {
    mt->frame_ended = true;
    if (id > 0 && j.src_size == 0) {
      // Nothing to compress: the empty last block is written here.
      j.dst = cache_get(&mt->out_cache, 16);
      j.c_size = BRISK_ERR(memory_allocation);
      if (j.dst.start != nullptr) {
        write_empty_last_block(j.dst.start);
        j.c_size = 3;
      }
      j.consumed = 0;
      j.complete = true;
      ++mt->next_id;
      return 0;
    }
  }
  mt->job_ready = true;
  return 0;
}

void offer_job(MtCompressor* mt) {
  Job& j = slot(mt, mt->next_id);
  if (WORKERS_tryAdd(mt->pool, run_job, &j) != 0) {
    ++mt->next_id;
    mt->job_ready = false;
  }
}

}  // namespace

std::size_t mt_area_size(const BRISK_Compressor_params& p, MtSizes s) {
  const std::size_t window =
      p.enable_long_distance_matching == AutoSwitch::enable ? std::size_t{1} << p.cparams.window_log : 0;
  const auto workers = static_cast<std::size_t>(std::max(p.nb_workers, 1));
  return std::max(window, s.section * workers) + s.section * (s.prefix != 0 ? 3 : 2);
}

MtSizes mt_sizes(const BRISK_Compressor_params& p) {
  const CompressionParams& c = p.cparams;
  const auto strategy = static_cast<Strategy>(c.strategy);
  int overlap = p.overlap_log;
  if (overlap == 0) {
    if (strategy <= Strategy::lazy) {
      overlap = 6;
    } else if (strategy <= Strategy::treeLazy2) {
      overlap = 7;
    } else if (strategy <= Strategy::treeOptDeep) {
      overlap = 8;
    } else {
      overlap = 9;
    }
  }
  const int r = 9 - overlap;
  const bool ldm = p.enable_long_distance_matching == AutoSwitch::enable;
  const int cycle = static_cast<int>(c.chain_log) - (strategy >= Strategy::treeLazy2 ? 1 : 0);
  const int ldm_job_log = std::clamp(cycle + 3, 21, 30);
  const int wlog = static_cast<int>(c.window_log);
  int exponent = 0;
  if (ldm) {
    exponent = std::min(wlog, ldm_job_log - 2) - r;
  } else if (r < 8) {
    exponent = wlog - r;
  }
  MtSizes s{};
  s.prefix = exponent > 0 ? std::size_t{1} << exponent : 0;
  if (p.job_size != 0) {
    s.section = std::clamp(p.job_size, kMinJob, kMaxJob);
  } else {
    s.section = std::size_t{1} << (ldm ? ldm_job_log : std::clamp(wlog + 2, 20, 30));
  }
  s.section = std::max(s.section, s.prefix);
  return s;
}

namespace {

// The serial state for a new frame: jobs from 0, and with long-distance
// matching an empty window over a cleared table (a raw-content dictionary
// is its first content).
std::size_t serial_reset(MtCompressor* mt) {
  SerialState& st = mt->serial;
  st.next_id = 0;
  st.broken = false;
  long_match_params_of(mt->params, mt->params.cparams, &st.ldm);
  publish_window(st, true);
  if (st.ldm.enable != 1) return 0;
  const LongMatcherParams& lp = st.ldm;
  LongMatcherState& ls = st.state;
  const std::size_t entries = std::size_t{1} << lp.hash_log;
  const std::size_t buckets = std::size_t{1} << (lp.hash_log - lp.bucket_size_log);
  if (st.table_bytes < entries * sizeof(LongMatchEntry)) {
    raw_free(mt->hooks, ls.hash_table);
    ls.hash_table = static_cast<LongMatchEntry*>(raw_alloc(mt->hooks, entries * sizeof(LongMatchEntry)));
    st.table_bytes = ls.hash_table != nullptr ? entries * sizeof(LongMatchEntry) : 0;
  }
  if (st.bucket_bytes < buckets) {
    raw_free(mt->hooks, ls.bucket_offsets);
    ls.bucket_offsets = static_cast<std::uint8_t*>(raw_alloc(mt->hooks, buckets));
    st.bucket_bytes = ls.bucket_offsets != nullptr ? buckets : 0;
  }
  if (ls.hash_table == nullptr || ls.bucket_offsets == nullptr) {
    st.ldm.enable = 0;
    return BRISK_ERR(memory_allocation);
  }
  std::memset(static_cast<void*>(ls.hash_table), 0, entries * sizeof(LongMatchEntry));
  std::memset(ls.bucket_offsets, 0, buckets);
  window_init(&ls.window);
  ls.loaded_dict_end = 0;
  st.nb_seq = BRISK_longMatch_getMaxNbSeq(lp, mt->sizes.section);
  const auto* const d = static_cast<const std::uint8_t*>(mt->dict);
  // Only raw content stays a prefix; every other kind became a prepared
  // dictionary for the first job.
  const bool raw = d != nullptr && mt->dict_size >= 8;
  if (raw) {
    window_update(&ls.window, d, mt->dict_size, false);
    ls.loaded_dict_end =
        mt->params.force_max_window ? 0 : static_cast<std::uint32_t>(d + mt->dict_size - ls.window.base);
    BRISK_longMatch_fillHashTable(&ls, d, d + mt->dict_size, lp);
    publish_window(st, false);
  }
  return 0;
}

// Whether, in a forked child, a lock was free at the fork, and so what it
// guards whole: every change of that data is made with the lock held, and
// the lock's release comes after the change. A lock a thread the child
// lacks held may guard data half-changed (a count raised before its slot
// is written, say), which the child must not trust. The lock is made anew
// afterwards all the same.
bool was_free_at_fork(std::mutex& m) {
  if (!m.try_lock()) return false;
  m.unlock();
  return true;
}

// The child's repair of a cache found held: its buffers are left to the
// process (some may be in use by a job, or freed by a lost thread), and it
// starts empty with room for as many as before.
void drop_cache(BufferCache* c) {
  const std::size_t capacity = c->capacity;
  c->slots = nullptr;
  c->count = c->capacity = 0;
  cache_reserve(c, capacity);  // without room, every buffer is freed on return
}

void drop_pool(ContextPool* p) {
  const std::size_t capacity = p->capacity;
  p->slots = nullptr;
  p->count = p->capacity = 0;
  pool_reserve(p, capacity);
}

// In a process forked from the one the compressor last ran in: its locks
// and wake-ups are made anew over the old ones (a thread the process lacks
// may hold one), and every job of the frame under way that had not ended
// there ends now with an error (its pool's threads are gone, and the pool
// drops its queue), without what a lost thread may have taken for it; the
// frame then fails, and the next one runs on the pool's new threads. What
// a lock held at the fork guards is not trusted: a cache or the pool of
// contexts starts empty (what it held is left to the process, once per
// fork), a job ends with an error even when it looks complete, and the
// serial state is broken for the frame.
void own_in_this_process(MtCompressor* mt) {
  const std::uint64_t now = fork_generation();
  if (mt->generation == now) return;
  mt->generation = now;
  for (BufferCache* c : {&mt->out_cache, &mt->seq_cache}) {
    const bool whole = was_free_at_fork(c->mutex);
    new (&c->mutex) std::mutex();
    if (!whole) drop_cache(c);
  }
  const bool contexts_whole = was_free_at_fork(mt->contexts.mutex);
  new (&mt->contexts.mutex) std::mutex();
  if (!contexts_whole) drop_pool(&mt->contexts);
  SerialState& st = mt->serial;
  const bool serial_whole = was_free_at_fork(st.mutex) && was_free_at_fork(st.window_mutex);
  new (&st.mutex) std::mutex();
  new (&st.cond) std::condition_variable();
  new (&st.window_mutex) std::mutex();
  new (&st.window_cond) std::condition_variable();
  bool lost = !serial_whole;
  for (std::size_t i = 0; i < mt->job_count; ++i) {
    Job& j = mt->jobs[i];
    const bool whole = was_free_at_fork(j.mutex);
    new (&j.mutex) std::mutex();
    new (&j.cond) std::condition_variable();
    if (whole) continue;
    // Its progress may be half-written: only jobs of the frame under way
    // are ever locked, and this one ends with an error below.
    j.complete = false;
  }
  for (std::uint32_t id = mt->done_id; id != mt->next_id; ++id) {
    Job& j = slot(mt, id);
    if (j.complete) continue;
    j.dst = Buffer{nullptr, 0};
    j.c_size = BRISK_ERR(wrong_stage);
    j.consumed = j.src_size;
    j.complete = true;
    lost = true;
  }
  if (lost) {
    // No serial step of this frame runs any more.
    st.broken = true;
    st.next_id = mt->next_id;
    publish_window(st, true);
  }
}

}  // namespace

MtCompressor* mt_create(int nb_workers, AllocatorHooks hooks, ThreadPool* pool) {
  if (nb_workers < 1) return nullptr;
  if ((hooks.allocate == nullptr) != (hooks.free == nullptr)) return nullptr;
  nb_workers = std::min(nb_workers, 256);
  void* m = raw_alloc(hooks, sizeof(MtCompressor));
  if (m == nullptr) return nullptr;
  auto* mt = new (m) MtCompressor();
  mt->hooks = hooks;
  mt->generation = fork_generation();
  mt->out_cache.hooks = mt->seq_cache.hooks = mt->contexts.hooks = hooks;
  mt->nb_workers = nb_workers;
  mt->params.nb_workers = nb_workers;
  const auto n = static_cast<std::size_t>(nb_workers);
  mt->pool = pool;
  if (pool == nullptr) {
    mt->pool = WORKERS_create_advanced(n, 0, hooks);
    mt->own_pool = true;
  }
  bool ok = mt->pool != nullptr && make_table(mt, table_length(nb_workers)) &&
            cache_reserve(&mt->out_cache, 2 * n + 3) && cache_reserve(&mt->seq_cache, n) &&
            pool_reserve(&mt->contexts, n);
  if (ok) {
    BRISK_Compressor* first = BRISK_createCompressor_advanced(hooks);
    ok = first != nullptr;
    if (ok) pool_give(&mt->contexts, first);
  }
  if (!ok) {
    mt_free(mt);
    return nullptr;
  }
  return mt;
}

void mt_free(MtCompressor* mt) {
  if (mt == nullptr) return;
  own_in_this_process(mt);
  // Jobs on a shared pool may still run; none may outlive the record.
  if (mt->jobs != nullptr) wait_all(mt);
  if (mt->own_pool) WORKERS_free(mt->pool);
  if (mt->jobs != nullptr) release_all(mt);
  free_table(mt);
  cache_release(&mt->out_cache);
  cache_release(&mt->seq_cache);
  raw_free(mt->hooks, mt->area.start);
  raw_free(mt->hooks, mt->serial.state.hash_table);
  raw_free(mt->hooks, mt->serial.state.bucket_offsets);
  for (std::size_t i = 0; i < mt->contexts.count; ++i) BRISK_freeCompressor(mt->contexts.slots[i]);
  raw_free(mt->hooks, mt->contexts.slots);
  BRISK_freeCompDict(mt->comp_dict_local);
  const AllocatorHooks hooks = mt->hooks;
  mt->~MtCompressor();
  raw_free(hooks, mt);
}

std::size_t mt_sizeof(const MtCompressor* cmt) {
  if (cmt == nullptr) return 0;
  auto* mt = const_cast<MtCompressor*>(cmt);
  own_in_this_process(mt);
  std::size_t n = sizeof(MtCompressor) + WORKERS_sizeof(mt->pool) + mt->job_count * sizeof(Job);
  n += cache_sizeof(&mt->out_cache) + cache_sizeof(&mt->seq_cache);
  n += mt->serial.table_bytes + mt->serial.bucket_bytes;
  std::lock_guard<std::mutex> lock(mt->contexts.mutex);
  n += mt->contexts.capacity * sizeof(BRISK_Compressor*);
  for (std::size_t i = 0; i < mt->contexts.count; ++i) n += BRISK_sizeof_Compressor(mt->contexts.slots[i]);
  return n + mt->area.capacity + BRISK_sizeof_CompDict(mt->comp_dict_local);
}

void mt_drain(MtCompressor* mt) {
  if (mt == nullptr) return;
  own_in_this_process(mt);
  if (mt->all_done) return;
  wait_all(mt);
  release_all(mt);
}

std::size_t mt_init(MtCompressor* mt, const BRISK_Compressor_params& params, std::uint64_t pledged,
                    const void* dict, std::size_t dict_size, DictKind dict_kind, const BRISK_CompDict* comp_dict) {
  own_in_this_process(mt);
  // A pool that could start no thread in this process runs no job.
  if (pool_threads_here(mt->pool) == 0) return BRISK_ERR(memory_allocation);
  // A frame left unfinished still has jobs running.
  if (!mt->all_done) {
    wait_all(mt);
    release_all(mt);
  }
  const int workers = std::clamp(params.nb_workers, 1, 256);
  if (workers != mt->nb_workers) {
    const auto n = static_cast<std::size_t>(workers);
    if (WORKERS_resize(mt->pool, n) != 0) return BRISK_ERR(memory_allocation);
    if (mt->job_count < n + 2) {
      free_table(mt);
      if (!make_table(mt, table_length(workers))) return BRISK_ERR(memory_allocation);
    }
    if (!cache_reserve(&mt->out_cache, 2 * n + 3) || !cache_reserve(&mt->seq_cache, n) ||
        !pool_reserve(&mt->contexts, n)) {
      return BRISK_ERR(memory_allocation);
    }
    mt->nb_workers = workers;
  }
  mt->params = params;
  mt->params.nb_workers = workers;
  mt->frame_size = pledged;
  mt->sizes = mt_sizes(mt->params);
  mt->sync_mask = 0;
  if (mt->params.rsyncable != 0) {
    const int bits = 31 - std::countl_zero(static_cast<std::uint32_t>(mt->sizes.section / 1024)) + 10;
    mt->sync_mask = (std::uint64_t{1} << bits) - 1;
  }
  const std::size_t area = mt_area_size(mt->params, mt->sizes);
  if (mt->area.capacity < area) {
    raw_free(mt->hooks, mt->area.start);
    mt->area = Buffer{static_cast<std::uint8_t*>(raw_alloc(mt->hooks, area)), 0};
    if (mt->area.start == nullptr) return BRISK_ERR(memory_allocation);
    mt->area.capacity = area;
  }
  mt->area_pos = mt->prefix_size = mt->filled = 0;
  mt->section = nullptr;
  mt->job_ready = false;
  mt->done_id = mt->next_id = 0;
  mt->frame_ended = false;
  mt->all_done = false;
  mt->consumed = mt->produced = 0;
  BRISK_freeCompDict(mt->comp_dict_local);
  mt->comp_dict_local = nullptr;
  const auto* const d = static_cast<const std::uint8_t*>(dict);
  const bool prepared = comp_dict == nullptr && d != nullptr && dict_size != 0 && dict_kind != DictKind::raw_content;
  if (prepared) {
    // A dictionary of any kind but raw content is prepared once for the
    // first job, so that the rule of attaching, copying or loading it
    // afresh applies (raw content is that job's prefix).
    mt->comp_dict_local = BRISK_createCompDict_advanced(dict, dict_size, DictStorage::by_reference, dict_kind,
                                                        params.cparams, mt->hooks);
    if (mt->comp_dict_local == nullptr) return BRISK_ERR(memory_allocation);
    comp_dict = mt->comp_dict_local;
  }
  mt->dict = comp_dict != nullptr ? nullptr : dict;
  mt->dict_size = comp_dict != nullptr ? 0 : dict_size;
  mt->dict_kind = dict_kind;
  mt->comp_dict = comp_dict;
  if (mt->params.fparams.checksum_flag != 0) BRISK_XXH64_reset(&mt->xxh, 0);
  return serial_reset(mt);
}

std::size_t mt_compress(MtCompressor* mt, OutBuffer* output, InBuffer* input, StreamDirective directive) {
  own_in_this_process(mt);
  if (mt->frame_ended && directive == StreamDirective::continue_frame) return BRISK_ERR(wrong_stage);
  const std::size_t in_start = input->pos;
  // Gather input into the current section.
  if (!mt->job_ready && input->pos < input->size && !mt->frame_ended &&
      (mt->section != nullptr || take_section(mt))) {
    const auto* src = static_cast<const std::uint8_t*>(input->src) + input->pos;
    const SyncPoint sync = find_sync_point(mt, src, input->size - input->pos);
    const std::size_t take = sync.take;
    if (sync.flush && directive == StreamDirective::continue_frame) directive = StreamDirective::flush;
    std::memcpy(mt->section + mt->filled, src, take);
    if (mt->params.fparams.checksum_flag != 0) BRISK_XXH64_update(&mt->xxh, src, take);
    mt->filled += take;
    input->pos += take;
  }
  const bool input_left = input->pos < input->size;
  if (input_left && directive == StreamDirective::end) directive = StreamDirective::flush;
  // Create and offer a job.
  const bool wanted = mt->job_ready || mt->filled >= mt->sizes.section ||
                      (directive != StreamDirective::continue_frame && mt->filled > 0) ||
                      (directive == StreamDirective::end && !mt->frame_ended);
  const bool table_full = mt->next_id - mt->done_id >= static_cast<std::uint32_t>(mt->nb_workers) + 2;
  if (wanted && !table_full) {
    if (!mt->job_ready) BRISK_TRY(create_job(mt, directive == StreamDirective::end));
    if (mt->job_ready) offer_job(mt);
  }
  // Flush the oldest job.
  std::size_t pending = 0;
  bool oldest_running = false;
  if (mt->done_id != mt->next_id) {
    Job& j = slot(mt, mt->done_id);
    std::size_t c_size = 0;
    bool complete = false;
    {
      std::unique_lock<std::mutex> lock(j.mutex);
      if (input->pos == in_start) {
        // No progress on input: wait for the oldest job to produce.
        j.cond.wait(lock, [&] { return j.complete || j.c_size != j.dst_flushed; });
      }
      c_size = j.c_size;
      complete = j.complete;
    }
    if (is_error(c_size)) {
      wait_all(mt);
      release_all(mt);
      return c_size;
    }
    if (complete && j.checksum_needed) {
      store32(j.dst.start + c_size, static_cast<std::uint32_t>(BRISK_XXH64_digest(&mt->xxh)));
      c_size += 4;
      j.c_size = c_size;
      j.checksum_needed = false;
    }
    const std::size_t n = std::min(c_size - j.dst_flushed, output->size - output->pos);
    if (n != 0) {
      std::memcpy(static_cast<std::uint8_t*>(output->dst) + output->pos, j.dst.start + j.dst_flushed, n);
      output->pos += n;
      j.dst_flushed += n;
    }
    pending = c_size - j.dst_flushed;
    oldest_running = !complete;
    if (complete && pending == 0) {
      mt->consumed += j.src_size;
      mt->produced += c_size;
      clear_job(mt, j);
      ++mt->done_id;
    }
  }
  if (pending != 0) return pending;
  if (oldest_running || mt->done_id != mt->next_id || mt->job_ready || mt->filled != 0 || input_left) return 1;
  mt->all_done = mt->frame_ended;
  return directive == StreamDirective::end && !mt->frame_ended ? 1 : 0;
}

std::size_t mt_next_input_hint(const MtCompressor* mt) {
  const std::size_t hint = mt->sizes.section - mt->filled;
  return hint == 0 ? mt->sizes.section : hint;
}

std::size_t mt_to_flush_now(MtCompressor* mt) {
  own_in_this_process(mt);
  if (mt->done_id == mt->next_id) return 0;
  Job& j = slot(mt, mt->done_id);
  std::lock_guard<std::mutex> lock(j.mutex);
  if (is_error(j.c_size)) return 0;
  return j.c_size - j.dst_flushed;
}

FrameProgression mt_progression(MtCompressor* mt) {
  own_in_this_process(mt);
  FrameProgression f{};
  f.ingested = mt->consumed + mt->filled;
  f.consumed = mt->consumed;
  f.produced = f.flushed = mt->produced;
  f.current_job_id = mt->next_id;
  for (std::uint32_t id = mt->done_id; id != held_end(mt); ++id) {
    Job& j = slot(mt, id);
    std::lock_guard<std::mutex> lock(j.mutex);
    f.ingested += j.src_size;
    f.consumed += j.consumed;
    if (!is_error(j.c_size)) {
      f.produced += j.c_size;
      f.flushed += j.dst_flushed;
    }
    if (!j.complete) ++f.nb_active_workers;
  }
  return f;
}

void mt_update_params(MtCompressor* mt, const BRISK_Compressor_params& caller) {
  const std::uint32_t window_log = mt->params.cparams.window_log;
  mt->params.compression_level = caller.compression_level;
  mt->params.cparams = getCParamsFromCompressorParams(caller, kUnknownSize, 0, ParamDerivationMode::no_attach_dict);
  mt->params.cparams.window_log = window_log;
}

}  // namespace brisk::detail
