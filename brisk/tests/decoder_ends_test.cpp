// How one decoded frame's end reaches the next frame on the same decoding
// context. A frame may be decoded (in one call, streamed, step by step, on
// a copy), refused at its header, fail inside a block or at its checksum,
// find its output too small, be left half-fed, or be a skippable frame.
// Whatever became of it, what the caller gave for it (a prefix, a
// dictionary, stable output) served that frame alone, no call carries on a
// frame nobody began, and the next frame decodes with exactly what the
// caller gave for it. Inputs are freed as soon as the call that was given
// them returns, so that a later read of them is a fault under the
// sanitizers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "decoder_reuse_driver.h"
#include "decode/context.h"
#include "dict_fixtures.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;
using D = BRISK_dParam;

ErrorCode code_of(std::size_t r) { return BRISK_isError(r) ? BRISK_getErrorCode(r) : ErrorCode::no_error; }

// Bytes on the heap of their own, freed on demand (or at the end of scope).
struct Freed {
  std::unique_ptr<std::uint8_t[]> p;
  std::size_t n = 0;
  explicit Freed(const Bytes& b) : p(new std::uint8_t[b.size() + 0]), n(b.size()) {
    if (n != 0) std::memcpy(p.get(), b.data(), n);
  }
  Freed(const std::uint8_t* b, std::size_t size) : Freed(Bytes(b, b + size)) {}
  void free() { p.reset(); }
};

// A decode's result: content, or the error that ended it.
struct Got {
  std::size_t error = 0;
  Bytes content;
  bool ok() const { return !BRISK_isError(error); }
};

// Streams `frame` in pieces of `piece` bytes (each piece a heap copy freed
// when its call returns) into output windows of `out_piece` bytes, until a
// frame is done and its input used up, an error, or `max_calls` calls.
Got stream(BRISK_Decompressor* d, const Bytes& frame, std::size_t piece, std::size_t out_piece = 4096,
           int max_calls = 100000) {
  Got g;
  std::size_t pos = 0;
  Bytes out(out_piece);
  for (int call = 0; call < max_calls; ++call) {
    const std::size_t n = std::min(piece, frame.size() - pos);
    Freed in(frame.data() + pos, n);
    InBuffer ib{in.p.get(), n, 0};
    OutBuffer ob{out.data(), out.size(), 0};
    const std::size_t r = BRISK_decompressStream(d, &ob, &ib);
    if (BRISK_isError(r)) {
      g.error = r;
      return g;
    }
    g.content.insert(g.content.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(ob.pos));
    pos += ib.pos;
    if (r == 0 && pos == frame.size()) return g;
  }
  g.error = BRISK_ERR(generic);
  return g;
}

// One-shot decoding of a heap copy of `frame`.
Got one_shot(BRISK_Decompressor* d, const Bytes& frame, std::size_t capacity) {
  Freed in(frame);
  Got g;
  g.content.resize(capacity);
  const std::size_t r = BRISK_decompressWithDecompressor(d, g.content.data(), capacity, in.p.get(), in.n);
  if (BRISK_isError(r)) return Got{r, {}};
  g.content.resize(r);
  return g;
}

// Feeds `frame` step by step to a frame begun on `d`, each step's input a
// heap copy freed when it returns; `steps` < 0: to the end.
Got steps(BRISK_Decompressor* d, const Bytes& frame, Bytes& out, std::size_t* ip, std::size_t* op, int steps = -1) {
  Got g;
  for (int k = 0; steps < 0 || k < steps; ++k) {
    const std::size_t n = BRISK_nextSrcSizeToDecompress(d);
    if (n == 0) break;
    if (*ip + n > frame.size()) return Got{BRISK_ERR(src_size_wrong), {}};
    Freed in(frame.data() + *ip, n);
    const std::size_t r = BRISK_decompressContinue(d, out.data() + *op, out.size() - *op, in.p.get(), n);
    if (BRISK_isError(r)) return Got{r, {}};
    *ip += n;
    *op += r;
  }
  g.content.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*op));
  return g;
}

Bytes skippable(const Bytes& payload) {
  Bytes f(8 + payload.size());
  const std::size_t n = BRISK_writeSkippableFrame(f.data(), f.size(), payload.data(), payload.size(), 3);
  EXPECT_EQ(n, f.size());
  return f;
}

// The frames and dictionaries every case shares.
struct Material {
  Bytes prefix = brisk_test::text_like(24000, 71);
  // Made with the prefix: its matches reach before its start.
  Bytes b_src = brisk_test::input_like(prefix, 24692, 72);
  Bytes b;
  // No dictionary; a checksum and its content size.
  Bytes a_src = brisk_test::text_like(30000, 73);
  Bytes a;
  // A raw dictionary and a frame made with it.
  Bytes raw = brisk_test::text_like(12000, 74);
  Bytes r_src = brisk_test::input_like(raw, 20000, 75);
  Bytes r;
  // A full dictionary (id 0xABCDE), its prepared form, a frame made with it.
  Bytes full_content = brisk_test::text_like(20000, 76);
  Bytes full = brisk_test::full_dictionary(full_content, 0xABCDE, 3, 17, 1000);
  Bytes f_src = brisk_test::input_like(full_content, 26000, 77);
  Bytes f;
  DecompDict* dd = nullptr;

  Material() {
    BRISK_Compressor* z = BRISK_createCompressor();
    auto make = [&](const Bytes& src) {
      Bytes out(BRISK_compressBound(src.size()));
      const std::size_t n = BRISK_compress2(z, out.data(), out.size(), src.data(), src.size());
      EXPECT_FALSE(BRISK_isError(n)) << BRISK_getErrorName(n);
      out.resize(BRISK_isError(n) ? 0 : n);
      return out;
    };
    EXPECT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1)));
    EXPECT_EQ(BRISK_Compressor_refPrefix(z, prefix.data(), prefix.size()), 0u);
    b = make(b_src);
    a = make(a_src);
    EXPECT_EQ(BRISK_Compressor_loadDictionary(z, raw.data(), raw.size()), 0u);
    r = make(r_src);
    EXPECT_EQ(BRISK_Compressor_loadDictionary(z, full.data(), full.size()), 0u);
    f = make(f_src);
    BRISK_freeCompressor(z);
    dd = BRISK_createDecompDict(full.data(), full.size());
  }
  ~Material() { BRISK_freeDecompDict(dd); }
  Material(const Material&) = delete;
  Material& operator=(const Material&) = delete;

  // A copy of the prefix on the heap, for a context to refer to.
  Freed prefix_copy() const { return Freed(prefix); }
};

// Both frames need what they were made with.
void expect_material_sound(const Material& m) {
  BRISK_Decompressor* d = BRISK_createDecompressor();
  EXPECT_EQ(code_of(one_shot(d, m.b, m.b_src.size()).error), ErrorCode::data_corruption);
  ASSERT_EQ(BRISK_Decompressor_refPrefix(d, m.prefix.data(), m.prefix.size()), 0u);
  EXPECT_EQ(one_shot(d, m.b, m.b_src.size()).content, m.b_src);
  EXPECT_EQ(one_shot(d, m.a, m.a_src.size()).content, m.a_src);
  BRISK_freeDecompressor(d);
}

// A frame header of `a` with one byte changed.
Bytes with_byte(const Bytes& frame, std::size_t at, std::uint8_t value) {
  Bytes f = frame;
  f[at] = value;
  return f;
}

// ---- The named faults --------------------------------------------------------

// A prefix serves the streamed frame whose start meets it, also when that
// start is refused: after the session reset a frame that needs the prefix
// is corrupt, and nothing reads the prefix (freed) again.
TEST(DecodeEnds, RefusedStreamedStartUsesUpItsPrefix) {
  const Material m;
  expect_material_sound(m);
  struct Case {
    const char* name;
    Bytes frame;
    ErrorCode expect;
    bool stable = false;
    std::size_t piece = 1 << 20;
  };
  // Magic, a descriptor with no single segment, window byte 176, an
  // empty last block.
  const Bytes window_above_31 = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0xB0, 0x01, 0x00, 0x00};
  const Case cases[] = {
      {"bad magic", with_byte(m.a, 0, 0x27), ErrorCode::unknown_frame_descriptor},
      {"reserved bit", with_byte(m.a, 4, static_cast<std::uint8_t>(m.a[4] | 0x08)),
       ErrorCode::unsupported_frame_parameter},
      {"window descriptor above 31", window_above_31, ErrorCode::frame_requires_too_much_memory},
      {"stable output smaller than the content", m.a, ErrorCode::dst_size_too_small, true},
      {"header fed in part, then reset", Bytes(m.a.begin(), m.a.begin() + 3), ErrorCode::no_error, false, 3},
      {"one byte of the header, then reset", Bytes(m.a.begin(), m.a.begin() + 1), ErrorCode::no_error, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BRISK_Decompressor* d = BRISK_createDecompressor();
    Freed p = m.prefix_copy();
    ASSERT_EQ(BRISK_Decompressor_refPrefix(d, p.p.get(), p.n), 0u);
    if (c.stable) {
      ASSERT_EQ(BRISK_Decompressor_setParameter(d, D::out_buffer_mode, 1), 0u);
    }
    const Got g = stream(d, c.frame, c.piece, c.stable ? 100 : 4096, 1);
    if (c.expect != ErrorCode::no_error) {
      EXPECT_EQ(code_of(g.error), c.expect);
    } else {
      EXPECT_EQ(code_of(g.error), ErrorCode::generic);  // not done after its one call
    }
    ASSERT_EQ(BRISK_Decompressor_reset(d, ResetScope::session_only), 0u);
    if (c.stable) {
      ASSERT_EQ(BRISK_Decompressor_setParameter(d, D::out_buffer_mode, 0), 0u);
    }
    p.free();
    EXPECT_EQ(code_of(stream(d, m.b, 4096).error), ErrorCode::data_corruption);
    // After that failure's reset, a frame that needs nothing decodes.
    ASSERT_EQ(BRISK_Decompressor_reset(d, ResetScope::session_only), 0u);
    EXPECT_EQ(stream(d, m.a, 4096).content, m.a_src);
    BRISK_freeDecompressor(d);
  }
}

// A skippable frame decodes no content: the prefix serves the frame after
// it, streamed as one-shot decoding serves it.
TEST(DecodeEnds, SkippableFrameLeavesThePrefixForTheFrameAfterIt) {
  const Material m;
  const Bytes skip = skippable(brisk_test::text_like(500, 78));
  Bytes both = skip;
  both.insert(both.end(), m.b.begin(), m.b.end());
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{3}}) {
    SCOPED_TRACE(piece);
    BRISK_Decompressor* d = BRISK_createDecompressor();
    ASSERT_EQ(BRISK_Decompressor_refPrefix(d, m.prefix.data(), m.prefix.size()), 0u);
    EXPECT_EQ(one_shot(d, both, m.b_src.size()).content, m.b_src);
    // The skippable frame in calls of its own, then the frame.
    ASSERT_EQ(BRISK_Decompressor_refPrefix(d, m.prefix.data(), m.prefix.size()), 0u);
    const Got s = stream(d, skip, piece);
    ASSERT_TRUE(s.ok()) << BRISK_getErrorName(s.error);
    EXPECT_TRUE(s.content.empty());
    const Got g = stream(d, m.b, piece);
    ASSERT_TRUE(g.ok()) << BRISK_getErrorName(g.error);
    EXPECT_EQ(g.content, m.b_src);
    // Used by that frame: the next one has none.
    EXPECT_EQ(code_of(stream(d, m.b, piece).error), ErrorCode::data_corruption);
    // Both in one input, after the failed frame's session reset.
    ASSERT_EQ(BRISK_Decompressor_reset(d, ResetScope::session_only), 0u);
    ASSERT_EQ(BRISK_Decompressor_refPrefix(d, m.prefix.data(), m.prefix.size()), 0u);
    const Got s2 = stream(d, both, piece);
    ASSERT_TRUE(s2.ok()) << BRISK_getErrorName(s2.error);
    // The first frame ends at the skippable frame's end; the next call takes the frame.
    if (s2.content.empty()) {
      const Got g2 = stream(d, m.b, piece);
      ASSERT_TRUE(g2.ok()) << BRISK_getErrorName(g2.error);
      EXPECT_EQ(g2.content, m.b_src);
    }
    BRISK_freeDecompressor(d);
  }
}

// The buffer-less step needs a frame begun by the caller that still wants
// input: on a context never begun, after a frame's end, after a one-shot
// or streamed frame, a step of 0 bytes reads nothing and is refused.
TEST(DecodeEnds, StepWithoutAFrameIsRefusedAndReadsNothing) {
  const Material m;
  struct Case {
    const char* name;
    std::function<void(BRISK_Decompressor*)> before;
  };
  const Case cases[] = {
      {"never begun", [](BRISK_Decompressor*) {}},
      {"after a buffer-less frame's end",
       [&](BRISK_Decompressor* d) {
         ASSERT_EQ(BRISK_decompressBegin(d), 0u);
         Bytes out(m.a_src.size());
         std::size_t ip = 0, op = 0;
         const Got g = steps(d, m.a, out, &ip, &op);
         ASSERT_TRUE(g.ok()) << BRISK_getErrorName(g.error);
         ASSERT_EQ(g.content, m.a_src);
       }},
      {"after a one-shot frame", [&](BRISK_Decompressor* d) { ASSERT_EQ(one_shot(d, m.a, m.a_src.size()).content, m.a_src); }},
      {"after a streamed frame", [&](BRISK_Decompressor* d) { ASSERT_EQ(stream(d, m.a, 1000).content, m.a_src); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BRISK_Decompressor* d = BRISK_createDecompressor();
    c.before(d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(BRISK_nextSrcSizeToDecompress(d), 0u);
    Bytes out(64);
    // Bytes that look like a frame's start, an empty buffer, and none.
    const Freed header(m.a.data(), 5);
    EXPECT_EQ(code_of(BRISK_decompressContinue(d, out.data(), out.size(), header.p.get(), 0)), ErrorCode::wrong_stage);
    EXPECT_EQ(code_of(BRISK_decompressContinue(d, out.data(), out.size(), header.p.get(), 5)), ErrorCode::wrong_stage);
    const std::unique_ptr<std::uint8_t[]> empty(new std::uint8_t[0]);
    EXPECT_EQ(code_of(BRISK_decompressContinue(d, out.data(), out.size(), empty.get(), 0)), ErrorCode::wrong_stage);
    EXPECT_EQ(code_of(BRISK_decompressContinue(d, out.data(), out.size(), nullptr, 0)), ErrorCode::wrong_stage);
    EXPECT_EQ(BRISK_nextSrcSizeToDecompress(d), 0u);
    // A begin starts one.
    ASSERT_EQ(BRISK_decompressBegin(d), 0u);
    std::size_t ip = 0, op = 0;
    Bytes all(m.a_src.size());
    EXPECT_EQ(steps(d, m.a, all, &ip, &op).content, m.a_src);
    BRISK_freeDecompressor(d);
  }
}

// Hooks that refuse the allocation numbered `fail_at` (counted from 1 after
// `armed` is set) and every later one while `fail_rest` is set.
struct FailingHooks {
  bool armed = false;
  int count = 0;
  int fail_at = 0;
};

void* failing_alloc(void* opaque, std::size_t n) {
  auto* h = static_cast<FailingHooks*>(opaque);
  if (h->armed && ++h->count == h->fail_at) return nullptr;
  return std::malloc(n);
}
void failing_free(void*, void* p) { std::free(p); }

// A refDecompDict that fails (its set cannot be made or grown) leaves the
// context with no dictionary: a frame that names the refused one's id is
// refused, and nothing reads the refused DecompDict (freed) again.
TEST(DecodeEnds, FailedRefDecompDictLeavesNoDictionary) {
  const Bytes content = brisk_test::text_like(6000, 79);
  struct Case {
    const char* name;
    int before;   // DecompDicts referenced first (ids 1, 2, ...)
    int fail_at;  // the allocation of the failing call that is refused
  };
  const Case cases[] = {
      {"the set's record", 0, 1},
      {"the set's slots", 0, 2},
      {"the set's growth at the 17th", 16, 1},
  };
  for (const Case& c : cases) {
  // The refused DecompDict kept (a frame must not decode with it) or
  // freed (nothing may read it).
  for (const bool free_refused : {false, true}) {
    SCOPED_TRACE(std::string(c.name) + (free_refused ? ", freed" : ", kept"));
    FailingHooks hooks;
    BRISK_Decompressor* d = BRISK_createDecompressor_advanced(AllocatorHooks{failing_alloc, failing_free, &hooks});
    ASSERT_EQ(BRISK_Decompressor_setParameter(d, D::multiple_decomp_dicts, 1), 0u);
    std::vector<DecompDict*> kept;
    for (int i = 1; i <= c.before; ++i) {
      const Bytes full = brisk_test::full_dictionary(content, static_cast<std::uint32_t>(i), 3, 17, 1000);
      kept.push_back(BRISK_createDecompDict(full.data(), full.size()));
      ASSERT_EQ(BRISK_Decompressor_refDecompDict(d, kept.back()), 0u);
    }
    const auto id = static_cast<std::uint32_t>(c.before + 1);
    const Bytes full = brisk_test::full_dictionary(content, id, 3, 17, 1000);
    DecompDict* refused = BRISK_createDecompDict(full.data(), full.size());
    hooks.armed = true;
    hooks.fail_at = c.fail_at;
    EXPECT_EQ(code_of(BRISK_Decompressor_refDecompDict(d, refused)), ErrorCode::memory_allocation);
    hooks.armed = false;
    if (free_refused) {
      BRISK_freeDecompDict(refused);
      refused = nullptr;
    }
    // A frame made with the refused dictionary.
    const Bytes src = brisk_test::input_like(content, 9000, 80);
    BRISK_Compressor* z = BRISK_createCompressor();
    Bytes frame(BRISK_compressBound(src.size()));
    const std::size_t n =
        BRISK_compress_usingDict(z, frame.data(), frame.size(), src.data(), src.size(), full.data(), full.size(), 3);
    ASSERT_FALSE(BRISK_isError(n));
    frame.resize(n);
    BRISK_freeCompressor(z);
    EXPECT_EQ(code_of(one_shot(d, frame, src.size()).error), ErrorCode::dictionary_mismatch);
    EXPECT_EQ(code_of(stream(d, frame, 4096).error), ErrorCode::dictionary_mismatch);
    ASSERT_EQ(BRISK_Decompressor_reset(d, ResetScope::session_only), 0u);
    // Asked once more with memory, the call takes it.
    DecompDict* again = BRISK_createDecompDict(full.data(), full.size());
    ASSERT_EQ(BRISK_Decompressor_refDecompDict(d, again), 0u);
    EXPECT_EQ(one_shot(d, frame, src.size()).content, src);
    BRISK_freeDecompressor(d);
    BRISK_freeDecompDict(again);
    BRISK_freeDecompDict(refused);
    for (DecompDict* k : kept) BRISK_freeDecompDict(k);
  }
  }
}

// A context in caller memory allocates nothing: a dictionary by copy is
// refused (as the compressor refuses it), one by reference and a prefix
// are kept in the workspace, and the streaming buffers stop before them.
// The workspace is set up again many times, and nothing is lost.
TEST(DecodeEnds, StaticContextKeepsItsDictionaryInItsWorkspace) {
  const Material m;
  const std::size_t size = BRISK_estimateDecompStreamSize(1 << 17) + sizeof(DecompDict) + 64;
  std::unique_ptr<std::uint64_t[]> space(new std::uint64_t[size / 8]);
  auto* const begin = reinterpret_cast<std::uint8_t*>(space.get());
  auto inside = [&](const void* p) {
    const auto* q = static_cast<const std::uint8_t*>(p);
    return q >= begin && q < begin + size;
  };
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    BRISK_Decompressor* d = BRISK_initStaticDecompressor(space.get(), size / 8 * 8);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(code_of(BRISK_Decompressor_loadDictionary(d, m.raw.data(), m.raw.size())),
              ErrorCode::memory_allocation);
    EXPECT_EQ(code_of(BRISK_initDecompStream_usingDict(d, m.raw.data(), m.raw.size())),
              ErrorCode::memory_allocation);
    EXPECT_EQ(d->local_decomp_dict, nullptr);
    // A frame streamed first: its buffers reach the end of the workspace.
    if (round == 0) {
      EXPECT_EQ(stream(d, m.a, 4096).content, m.a_src);
    }
    ASSERT_EQ(BRISK_Decompressor_refPrefix(d, m.prefix.data(), m.prefix.size()), 0u);
    if (d->local_decomp_dict != nullptr) {
      EXPECT_TRUE(inside(d->local_decomp_dict));
    }
    const Got g = stream(d, m.b, 4096);
    ASSERT_TRUE(g.ok()) << BRISK_getErrorName(g.error);
    EXPECT_EQ(g.content, m.b_src);
    ASSERT_EQ(BRISK_Decompressor_loadDictionary_byReference(d, m.raw.data(), m.raw.size()), 0u);
    ASSERT_NE(d->local_decomp_dict, nullptr);
    EXPECT_TRUE(inside(d->local_decomp_dict));
    EXPECT_EQ(stream(d, m.r, 4096).content, m.r_src);
    EXPECT_EQ(one_shot(d, m.r, m.r_src.size()).content, m.r_src);
    ASSERT_EQ(BRISK_Decompressor_loadDictionary_byReference(d, m.full.data(), m.full.size()), 0u);
    EXPECT_EQ(stream(d, m.f, 4096).content, m.f_src);
    if (round == 0) {
      // A refusal leaves no dictionary behind.
      Bytes bad = m.full;
      bad.resize(20);
      EXPECT_FALSE(BRISK_isError(BRISK_Decompressor_refDecompDict(d, nullptr)));
      EXPECT_EQ(code_of(BRISK_Decompressor_loadDictionary_byReference(d, bad.data(), bad.size())),
                ErrorCode::dictionary_corrupted);
      EXPECT_EQ(d->local_decomp_dict, nullptr);
    }
    EXPECT_EQ(code_of(BRISK_freeDecompressor(d)), ErrorCode::memory_allocation);
  }
}


// A copy made between the two steps of a frame header carries on with the
// header's first bytes, and with none of the source's dictionary for the
// frames to come.
TEST(DecodeEnds, CopyMadeInsideTheHeaderCarriesOn) {
  const Material m;
  for (const int before : {1, 2, 3}) {
    SCOPED_TRACE(before);
    BRISK_Decompressor* src = BRISK_createDecompressor();
    ASSERT_EQ(BRISK_Decompressor_loadDictionary(src, m.raw.data(), m.raw.size()), 0u);
    ASSERT_EQ(BRISK_decompressBegin(src), 0u);
    Bytes out(m.a_src.size());
    std::size_t ip = 0, op = 0;
    ASSERT_TRUE(steps(src, m.a, out, &ip, &op, before).ok());
    BRISK_Decompressor* to = BRISK_createDecompressor();
    BRISK_copyDecompressor(to, src);
    BRISK_freeDecompressor(src);
    EXPECT_EQ(steps(to, m.a, out, &ip, &op).content, m.a_src);
    EXPECT_EQ(BRISK_nextSrcSizeToDecompress(to), 0u);
    // The source's dictionary was the source's: freed with it, never the copy's.
    EXPECT_EQ(code_of(one_shot(to, m.r, m.r_src.size()).error), ErrorCode::data_corruption);
    BRISK_freeDecompressor(to);
  }
}

// With a set of prepared dictionaries, a frame whose id selects one is
// decoded with it; the frames after it in the same input start again from
// the context's own dictionary, which is still there.
TEST(DecodeEnds, SelectionInsideAOneShotCallReadsNoDroppedDictionary) {
  const Material m;
  BRISK_Decompressor* d = BRISK_createDecompressor();
  ASSERT_EQ(BRISK_Decompressor_setParameter(d, D::multiple_decomp_dicts, 1), 0u);
  ASSERT_EQ(BRISK_Decompressor_refDecompDict(d, m.dd), 0u);
  ASSERT_EQ(BRISK_Decompressor_loadDictionary(d, m.raw.data(), m.raw.size()), 0u);
  Bytes both = m.f;
  both.insert(both.end(), m.a.begin(), m.a.end());
  Bytes want = m.f_src;
  want.insert(want.end(), m.a_src.begin(), m.a_src.end());
  EXPECT_EQ(one_shot(d, both, want.size()).content, want);
  BRISK_freeDecompressor(d);
}

// A frame whose id picks a DecompDict from the set is decoded with it, and
// that frame alone: what the caller gave for the frames to come (a
// dictionary of its own, a reference, a prefix) stays as it was, and no
// later frame decodes with the picked one. One-shot, streamed in pieces and
// streamed whole, and a one-shot input that holds both kinds of frame.
TEST(DecodeEnds, SelectionFromTheSetServesOnlyTheFrameThatNamesIt) {
  const Material m;
  // The full dictionary's frame without its id or checksum: only the picked
  // dictionary would decode it.
  Bytes f_bare;
  {
    BRISK_Compressor* z = BRISK_createCompressor();
    EXPECT_FALSE(BRISK_isError(BRISK_Compressor_setParameter(z, BRISK_cParameter::dict_id_flag, 0)));
    EXPECT_EQ(BRISK_Compressor_loadDictionary(z, m.full.data(), m.full.size()), 0u);
    f_bare.resize(BRISK_compressBound(m.f_src.size()));
    const std::size_t n = BRISK_compress2(z, f_bare.data(), f_bare.size(), m.f_src.data(), m.f_src.size());
    ASSERT_FALSE(BRISK_isError(n));
    f_bare.resize(n);
    BRISK_freeCompressor(z);
  }
  DecompDict* raw_dd = BRISK_createDecompDict(m.raw.data(), m.raw.size());
  Bytes f_then_r = m.f;
  f_then_r.insert(f_then_r.end(), m.r.begin(), m.r.end());
  Bytes f_then_r_src = m.f_src;
  f_then_r_src.insert(f_then_r_src.end(), m.r_src.begin(), m.r_src.end());
  enum class Api { one_shot, pieces, whole };
  auto run = [&](BRISK_Decompressor* d, Api api, const Bytes& frame, std::size_t size) {
    EXPECT_EQ(BRISK_Decompressor_reset(d, ResetScope::session_only), 0u);
    switch (api) {
      case Api::one_shot: return one_shot(d, frame, size);
      case Api::pieces: return stream(d, frame, 4096);
      default: return stream(d, frame, frame.size(), size + 64);
    }
  };
  struct Setup {
    const char* name;
    std::function<void(BRISK_Decompressor*, const Freed&)> give;
    bool for_every_frame;  // the raw dictionary serves every frame
  };
  const Setup setups[] = {
      {"its own copy", [&](BRISK_Decompressor* d, const Freed&) {
         ASSERT_EQ(BRISK_Decompressor_loadDictionary(d, m.raw.data(), m.raw.size()), 0u);
       }, true},
      {"by reference", [&](BRISK_Decompressor* d, const Freed&) {
         ASSERT_EQ(BRISK_Decompressor_loadDictionary_byReference(d, m.raw.data(), m.raw.size()), 0u);
       }, true},
      {"a referenced DecompDict", [&](BRISK_Decompressor* d, const Freed&) {
         ASSERT_EQ(BRISK_Decompressor_refDecompDict(d, raw_dd), 0u);
       }, true},
      {"a prefix for the next frame", [&](BRISK_Decompressor* d, const Freed& p) {
         ASSERT_EQ(BRISK_Decompressor_refPrefix(d, p.p.get(), p.n), 0u);
       }, false},
  };
  for (const Setup& s : setups) {
    for (const Api api : {Api::one_shot, Api::pieces, Api::whole}) {
      SCOPED_TRACE(std::string(s.name) + ", api " + std::to_string(static_cast<int>(api)));
      Freed prefix = m.prefix_copy();
      BRISK_Decompressor* d = BRISK_createDecompressor();
      ASSERT_EQ(BRISK_Decompressor_setParameter(d, D::multiple_decomp_dicts, 1), 0u);
      ASSERT_EQ(BRISK_Decompressor_refDecompDict(d, m.dd), 0u);  // the set: {dd}
      s.give(d, prefix);
      if (s.for_every_frame) {
        EXPECT_EQ(run(d, api, m.r, m.r_src.size()).content, m.r_src);
        EXPECT_EQ(run(d, api, m.f, m.f_src.size()).content, m.f_src);  // picked by its id
        EXPECT_EQ(run(d, api, m.r, m.r_src.size()).content, m.r_src);  // the caller's again
        if (api == Api::one_shot) {
          EXPECT_EQ(run(d, api, f_then_r, f_then_r_src.size()).content, f_then_r_src);
        }
        EXPECT_EQ(run(d, api, m.r, m.r_src.size()).content, m.r_src);
        EXPECT_EQ(run(d, api, m.f, m.f_src.size()).content, m.f_src);
      } else {
        // The frame that names the id uses the prefix up; the next frame
        // was given nothing.
        EXPECT_EQ(run(d, api, m.f, m.f_src.size()).content, m.f_src);
        prefix.free();
        const Got g = run(d, api, f_bare, m.f_src.size());
        EXPECT_FALSE(g.ok() && g.content == m.f_src) << "decoded with a dictionary nobody gave for it";
        EXPECT_EQ(d->local_decomp_dict, nullptr);
      }
      // A frame without an id never decodes with the picked dictionary.
      const Got bare = run(d, api, f_bare, m.f_src.size());
      EXPECT_FALSE(bare.ok() && bare.content == m.f_src) << "decoded with a dictionary nobody gave for it";
      BRISK_freeDecompressor(d);
    }
  }
  BRISK_freeDecompDict(raw_dd);
}

// A DecompDict made in caller memory is the caller's to give back: freeing
// it is refused and leaves it whole, wherever the workspace lies (on the
// stack, inside a heap block, at a heap block's start), as for the other
// objects made in caller memory.
TEST(DecodeEnds, DecompDictInCallerMemoryIsNotFreed) {
  const Material m;
  for (const DictStorage storage : {DictStorage::by_copy, DictStorage::by_reference}) {
    const std::size_t need = BRISK_estimateDecompDictSize(m.full.size(), storage);
    alignas(8) std::uint8_t on_stack[1 << 16];
    ASSERT_LE(need, sizeof on_stack);
    std::unique_ptr<std::uint64_t[]> inside(new std::uint64_t[need / 8 + 9]);
    std::unique_ptr<std::uint64_t[]> at_start(new std::uint64_t[need / 8 + 1]);
    void* const places[] = {on_stack, inside.get() + 8, at_start.get()};
    for (int w = 0; w < 3; ++w) {
      void* const ws = places[w];
      SCOPED_TRACE(std::string(storage == DictStorage::by_copy ? "by copy" : "by reference") + ", workspace " +
                   std::to_string(w));
      DecompDict* dd = BRISK_initStaticDecompDict(ws, need, m.full.data(), m.full.size(), storage, DictKind::automatic);
      ASSERT_EQ(static_cast<void*>(dd), ws);
      EXPECT_EQ(code_of(BRISK_freeDecompDict(dd)), ErrorCode::memory_allocation);
      // Whole, and still the caller's: it decodes, and the workspace takes
      // a new one.
      EXPECT_EQ(BRISK_getDictID_fromDecompDict(dd), 0xABCDEu);
      BRISK_Decompressor* d = BRISK_createDecompressor();
      Bytes out(m.f_src.size());
      EXPECT_EQ(BRISK_decompress_usingDecompDict(d, out.data(), out.size(), m.f.data(), m.f.size(), dd),
                m.f_src.size());
      EXPECT_EQ(out, m.f_src);
      BRISK_freeDecompressor(d);
      EXPECT_NE(BRISK_initStaticDecompDict(ws, need, m.full.data(), m.full.size(), storage, DictKind::automatic),
                nullptr);
    }
  }
  // One made by the library is freed as before.
  EXPECT_EQ(BRISK_freeDecompDict(BRISK_createDecompDict(m.full.data(), m.full.size())), 0u);
}

// ---- Every end, every reset, every call without a begin, every begin -------

// A compressed block made outside any frame, and its content.
struct Block {
  Bytes src = brisk_test::text_like(9000, 81);
  Bytes block;
  Block() {
    BRISK_Compressor* z = BRISK_createCompressor();
    EXPECT_EQ(BRISK_compressBegin(z, 3), 0u);
    block.resize(BRISK_compressBound(src.size()));
    const std::size_t n = BRISK_compressBlock(z, block.data(), block.size(), src.data(), src.size());
    EXPECT_FALSE(BRISK_isError(n));
    block.resize(BRISK_isError(n) ? 0 : n);
    BRISK_freeCompressor(z);
  }
};

struct DecoderTransitions : ::testing::Test {
  Material m;
  Block blk;
  BRISK_Decompressor* d = BRISK_createDecompressor();
  BRISK_Decompressor* other = BRISK_createDecompressor();
  // What the cell's frames were given and must stay alive for: a
  // dictionary a caller's open frame refers to, a prefix no frame met yet.
  std::vector<std::unique_ptr<Freed>> alive;
  // The context's state as a caller knows it.
  bool caller_open = false;    // a caller's frame is open and wants input
  bool stream_busy = false;    // the stream is inside a frame (left or failed)
  bool stream_failed = false;  // and failed: its calls wait for the session reset
  bool prefix_pending = false;  // a prefix no frame has met yet
  // The caller's open frame: its bytes, output and positions.
  const Bytes* open_frame = nullptr;
  Bytes open_out;
  std::size_t open_ip = 0;
  std::size_t open_op = 0;

  void TearDown() override {
    BRISK_freeDecompressor(d);
    BRISK_freeDecompressor(other);
  }

  // A prefix on the heap for `d`; freed when the cell's end returns unless
  // kept alive.
  Freed* prefix_for(BRISK_Decompressor* ctx, bool keep = false) {
    alive.push_back(std::make_unique<Freed>(m.prefix));
    Freed* p = alive.back().get();
    EXPECT_EQ(BRISK_Decompressor_refPrefix(ctx, p->p.get(), p->n), 0u);
    if (!keep) freed_after_end.push_back(p);
    return p;
  }
  std::vector<Freed*> freed_after_end;
  void free_end_inputs() {
    for (Freed* f : freed_after_end) f->free();
    freed_after_end.clear();
  }

  // A streamed frame after one that was left or failed: the caller resets
  // the session first, then chooses the output mode.
  void stream_setup() {
    if (stream_busy) {
      ASSERT_EQ(BRISK_Decompressor_reset(d, ResetScope::session_only), 0u);
      stream_busy = stream_failed = false;
    }
    ASSERT_EQ(BRISK_Decompressor_setParameter(d, D::out_buffer_mode, 0), 0u);
  }
  // A begin or one-shot call ends whatever the context had under way.
  void new_session() { caller_open = stream_busy = stream_failed = false; }
  void stream_failure() { stream_busy = stream_failed = true; }

  // Begins a caller's frame on `frame` with the prefix as its dictionary
  // and feeds `k` steps (all: -1).
  Got caller_frame(BRISK_Decompressor* ctx, const Bytes& frame, const Freed* dict, int k) {
    const std::size_t r = dict == nullptr ? BRISK_decompressBegin(ctx)
                                          : BRISK_decompressBegin_usingDict(ctx, dict->p.get(), dict->n);
    EXPECT_EQ(r, 0u);
    open_frame = &frame;
    open_out.assign(m.b_src.size() + m.a_src.size(), 0);
    open_ip = open_op = 0;
    return steps(ctx, frame, open_out, &open_ip, &open_op, k);
  }
};

TEST_F(DecoderTransitions, EveryEndThenEveryResetThenEveryCallThenEveryBegin) {
  struct End {
    const char* name;
    std::function<void()> run;
  };
  const Bytes window_too_large = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x90, 0x01, 0x00, 0x00};
  const Bytes bad_magic = with_byte(m.a, 0, 0x27);
  const Bytes reserved = with_byte(m.a, 4, static_cast<std::uint8_t>(m.a[4] | 0x08));
  const Bytes bad_checksum = with_byte(m.a, m.a.size() - 1, static_cast<std::uint8_t>(m.a.back() ^ 1));
  const Bytes skip = skippable(brisk_test::text_like(300, 82));
  auto expect_error = [](const Got& g, ErrorCode e) { ASSERT_EQ(code_of(g.error), e); };
  const std::vector<End> ends = {
      {"one-shot success",
       [&] {
         prefix_for(d);
         new_session();
         ASSERT_EQ(one_shot(d, m.b, m.b_src.size()).content, m.b_src);
       }},
      {"streamed success",
       [&] {
         prefix_for(d);
         ASSERT_EQ(stream(d, m.b, 4096).content, m.b_src);
       }},
      {"streamed success in one call",
       [&] {
         prefix_for(d);
         const Got g = stream(d, m.b, m.b.size(), m.b_src.size());
         ASSERT_TRUE(g.ok()) << BRISK_getErrorName(g.error);
         ASSERT_EQ(g.content, m.b_src);
       }},
      {"buffer-less success",
       [&] {
         new_session();
         Freed* p = prefix_for(other);  // freed when the end returns
         ASSERT_EQ(caller_frame(d, m.b, p, -1).content, m.b_src);
       }},
      {"success on a copy",
       [&] {
         new_session();
         alive.push_back(std::make_unique<Freed>(m.prefix));
         Freed* p = alive.back().get();
         freed_after_end.push_back(p);
         ASSERT_EQ(caller_frame(other, m.b, p, 2).error, 0u);
         BRISK_copyDecompressor(d, other);
         ASSERT_EQ(steps(d, m.b, open_out, &open_ip, &open_op).content, m.b_src);
       }},
      {"streamed: bad magic",
       [&] {
         prefix_for(d);
         expect_error(stream(d, bad_magic, 4096), ErrorCode::unknown_frame_descriptor);
         stream_failure();
       }},
      {"streamed: reserved bit",
       [&] {
         prefix_for(d);
         expect_error(stream(d, reserved, 4096), ErrorCode::unsupported_frame_parameter);
         stream_failure();
       }},
      {"streamed: window above the limit",
       [&] {
         prefix_for(d);
         expect_error(stream(d, window_too_large, 4096), ErrorCode::frame_requires_too_much_memory);
         stream_failure();
       }},
      {"one-shot: bad magic",
       [&] {
         prefix_for(d);
         new_session();
         expect_error(one_shot(d, bad_magic, m.a_src.size()), ErrorCode::unknown_frame_descriptor);
       }},
      {"buffer-less: reserved bit",
       [&] {
         new_session();
         expect_error(caller_frame(d, reserved, nullptr, -1), ErrorCode::unsupported_frame_parameter);
       }},
      {"streamed: error inside a block",
       [&] {
         expect_error(stream(d, m.b, 4096), ErrorCode::data_corruption);
         stream_failure();
       }},
      {"one-shot: error inside a block",
       [&] {
         new_session();
         expect_error(one_shot(d, m.b, m.b_src.size()), ErrorCode::data_corruption);
       }},
      {"buffer-less: error inside a block",
       [&] {
         new_session();
         expect_error(caller_frame(d, m.b, nullptr, -1), ErrorCode::data_corruption);
       }},
      {"streamed: checksum",
       [&] {
         prefix_for(d);
         expect_error(stream(d, bad_checksum, 4096), ErrorCode::checksum_mismatch);
         stream_failure();
       }},
      {"one-shot: checksum",
       [&] {
         prefix_for(d);
         new_session();
         expect_error(one_shot(d, bad_checksum, m.a_src.size()), ErrorCode::checksum_mismatch);
       }},
      {"one-shot: output too small",
       [&] {
         prefix_for(d);
         new_session();
         expect_error(one_shot(d, m.b, 100), ErrorCode::dst_size_too_small);
       }},
      {"streamed: stable output too small",
       [&] {
         prefix_for(d);
         ASSERT_EQ(BRISK_Decompressor_setParameter(d, D::out_buffer_mode, 1), 0u);
         expect_error(stream(d, m.b, 4096, 100), ErrorCode::dst_size_too_small);
         stream_failure();
       }},
      {"buffer-less: output too small",
       [&] {
         new_session();
         ASSERT_EQ(BRISK_decompressBegin(d), 0u);
         Bytes out(10);
         std::size_t ip = 0, op = 0;
         expect_error(steps(d, m.a, out, &ip, &op), ErrorCode::dst_size_too_small);
       }},
      {"streamed: left half-fed",
       [&] {
         prefix_for(d);
         ASSERT_TRUE(stream(d, m.b, 4096, 4096, 3).ok() == false);  // not done after 3 calls
         stream_busy = true;
       }},
      {"streamed: header fed in part",
       [&] {
         prefix_for(d);
         ASSERT_EQ(code_of(stream(d, Bytes(m.b.begin(), m.b.begin() + 3), 3, 4096, 1).error), ErrorCode::generic);
         stream_busy = true;
       }},
      {"buffer-less: left half-fed",
       [&] {
         new_session();
         alive.push_back(std::make_unique<Freed>(m.prefix));  // the open frame's
         ASSERT_EQ(caller_frame(d, m.b, alive.back().get(), 4).error, 0u);
         ASSERT_NE(BRISK_nextSrcSizeToDecompress(d), 0u);
         caller_open = true;
       }},
      {"streamed: a skippable frame",
       [&] {
         prefix_for(d, true);  // the next frame's
         const Got g = stream(d, skip, 100);
         ASSERT_TRUE(g.ok()) << BRISK_getErrorName(g.error);
         ASSERT_TRUE(g.content.empty());
         prefix_pending = true;
       }},
      {"buffer-less: a skippable frame",
       [&] {
         new_session();
         const Got g = caller_frame(d, skip, nullptr, -1);
         ASSERT_TRUE(g.ok()) << BRISK_getErrorName(g.error);
         ASSERT_EQ(BRISK_nextSrcSizeToDecompress(d), 0u);
       }},
  };

  // The calls that may come without a begin, each on input of its own that
  // is freed when it returns. Only a caller's open frame may be carried
  // on; a streamed call begins a frame of its own unless the stream is
  // inside one (its own next call, not made here) or failed (refused until
  // the session reset); setters wait for the stream's frame to end.
  struct Probe {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Probe> probes = {
      {"continue 0 bytes",
       [&] {
         const Freed in(m.a.data(), 5);
         Bytes out(64);
         EXPECT_EQ(code_of(BRISK_decompressContinue(d, out.data(), out.size(), in.p.get(), 0)),
                   caller_open ? ErrorCode::src_size_wrong : ErrorCode::wrong_stage);
       }},
      {"continue N bytes",
       [&] {
         if (caller_open) {
           const Got g = steps(d, *open_frame, open_out, &open_ip, &open_op, 1);
           EXPECT_TRUE(g.ok()) << BRISK_getErrorName(g.error);
           caller_open = BRISK_nextSrcSizeToDecompress(d) != 0;
           return;
         }
         const Freed in(m.a.data(), 5);
         Bytes out(64);
         EXPECT_EQ(code_of(BRISK_decompressContinue(d, out.data(), out.size(), in.p.get(), 5)), ErrorCode::wrong_stage);
       }},
      {"block",
       [&] {
         const Freed in(blk.block);
         Bytes out(blk.src.size());
         const std::size_t r = BRISK_decompressBlock(d, out.data(), out.size(), in.p.get(), in.n);
         if (caller_open) {
           EXPECT_EQ(r, blk.src.size()) << BRISK_getErrorName(r);
           EXPECT_EQ(out, blk.src);
         } else {
           EXPECT_EQ(code_of(r), ErrorCode::wrong_stage);
         }
         const Freed at(blk.src);
         EXPECT_EQ(code_of(BRISK_insertBlock(d, at.p.get(), at.n)),
                   caller_open ? ErrorCode::no_error : ErrorCode::wrong_stage);
         // The open frame's history is the caller's business now: not fed on.
         caller_open = false;
       }},
      {"stream step",
       [&] {
         if (stream_busy && !stream_failed) return;  // the stream's own next call
         if (!stream_failed) {
           ASSERT_EQ(BRISK_Decompressor_setParameter(d, D::out_buffer_mode, 0), 0u);
         }
         const Freed in(m.a);
         Bytes out(m.a_src.size());
         OutBuffer ob{out.data(), out.size(), 0};
         InBuffer ib{in.p.get(), in.n, 0};
         const std::size_t r = BRISK_decompressStream(d, &ob, &ib);
         if (stream_failed) {
           EXPECT_EQ(code_of(r), ErrorCode::wrong_stage);
           EXPECT_EQ(ib.pos, 0u);
           EXPECT_EQ(ob.pos, 0u);
           return;
         }
         EXPECT_EQ(r, 0u) << BRISK_getErrorName(r);
         EXPECT_EQ(out, m.a_src);
         caller_open = false;
         prefix_pending = false;  // that frame took it
       }},
      {"a copy of it",
       [&] {
         BRISK_Decompressor* to = BRISK_createDecompressor();
         BRISK_copyDecompressor(to, d);
         EXPECT_EQ(BRISK_nextSrcSizeToDecompress(to), caller_open ? BRISK_nextSrcSizeToDecompress(d) : 0u);
         if (caller_open) {
           Bytes out = open_out;
           std::size_t ip = open_ip, op = open_op;
           const Got g = steps(to, *open_frame, out, &ip, &op, 1);
           EXPECT_TRUE(g.ok()) << BRISK_getErrorName(g.error);
         } else {
           const Freed in(m.a.data(), 5);
           Bytes out(64);
           EXPECT_EQ(code_of(BRISK_decompressContinue(to, out.data(), out.size(), in.p.get(), 5)),
                     ErrorCode::wrong_stage);
           EXPECT_EQ(code_of(BRISK_decompressContinue(to, out.data(), out.size(), in.p.get(), 0)),
                     ErrorCode::wrong_stage);
         }
         // The copy holds none of d's dictionary: a frame of its own that
         // needs the prefix is corrupt.
         EXPECT_EQ(code_of(one_shot(to, m.b, m.b_src.size()).error), ErrorCode::data_corruption);
         BRISK_freeDecompressor(to);
       }},
      {"setters",
       [&] {
         const ErrorCode want = stream_busy ? ErrorCode::wrong_stage : ErrorCode::no_error;
         EXPECT_EQ(code_of(BRISK_Decompressor_setParameter(d, D::ignore_checksum, 0)), want);
         EXPECT_EQ(code_of(BRISK_Decompressor_setMaxWindowSize(d, (std::size_t{1} << 27) + 1)), want);
         EXPECT_EQ(code_of(BRISK_Decompressor_refDecompDict(d, nullptr)), want);
         if (!stream_busy) prefix_pending = false;
         int v = -1;
         EXPECT_EQ(BRISK_Decompressor_getParameter(d, D::ignore_checksum, &v), 0u);
         EXPECT_EQ(v, 0);
       }},
      {"frame queries",
       [&] {
         const std::size_t next = BRISK_nextSrcSizeToDecompress(d);
         if (caller_open) {
           EXPECT_NE(next, 0u);
         } else {
           EXPECT_EQ(next, 0u);
           EXPECT_EQ(BRISK_nextInputType(d), InputType::frame_header);
         }
         EXPECT_GE(BRISK_sizeof_Decompressor(d), BRISK_estimateDecompressorSize());
         const Freed in(m.a);
         FrameHeader h{};
         EXPECT_EQ(BRISK_getFrameHeader(&h, in.p.get(), in.n), 0u);
         EXPECT_EQ(BRISK_declaredContentSize(in.p.get(), in.n), m.a_src.size());
         EXPECT_EQ(BRISK_findFrameCompressedSize(in.p.get(), in.n), m.a.size());
       }},
  };

  struct Begin {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Begin> begins = {
      {"streamed with a prefix",
       [&] {
         stream_setup();
         Freed* p = prefix_for(d, true);
         const Got g = stream(d, m.b, 4096);
         p->free();
         ASSERT_TRUE(g.ok()) << BRISK_getErrorName(g.error);
         EXPECT_EQ(g.content, m.b_src);
       }},
      {"one-shot with a raw dictionary",
       [&] {
         stream_setup();
         {
           const Freed raw(m.raw);  // by copy: freed when the call returns
           ASSERT_EQ(BRISK_Decompressor_loadDictionary(d, raw.p.get(), raw.n), 0u);
         }
         EXPECT_EQ(one_shot(d, m.r, m.r_src.size()).content, m.r_src);
         new_session();
       }},
      {"buffer-less with a prepared dictionary",
       [&] {
         ASSERT_EQ(BRISK_decompressBegin_usingDecompDict(d, m.dd), 0u);
         new_session();
         Bytes out(m.f_src.size());
         std::size_t ip = 0, op = 0;
         EXPECT_EQ(steps(d, m.f, out, &ip, &op).content, m.f_src);
       }},
      {"streamed with a prepared dictionary",
       [&] {
         stream_setup();
         ASSERT_EQ(BRISK_Decompressor_refDecompDict(d, m.dd), 0u);
         EXPECT_EQ(stream(d, m.f, 4096).content, m.f_src);
       }},
      {"streamed with none",
       [&] {
         stream_setup();
         const Got g = stream(d, m.b, 4096);
         if (prefix_pending) {
           EXPECT_EQ(g.content, m.b_src) << BRISK_getErrorName(g.error);
         } else {
           EXPECT_EQ(code_of(g.error), ErrorCode::data_corruption);
         }
       }},
      {"one-shot with none",
       [&] {
         const Got g = one_shot(d, m.b, m.b_src.size());
         if (prefix_pending) {
           EXPECT_EQ(g.content, m.b_src) << BRISK_getErrorName(g.error);
         } else {
           EXPECT_EQ(code_of(g.error), ErrorCode::data_corruption);
         }
       }},
  };

  const std::optional<ResetScope> resets[] = {std::nullopt, ResetScope::session_only, ResetScope::parameters,
                                              ResetScope::session_and_parameters};
  auto reset_name = [](const std::optional<ResetScope>& scope) -> const char* {
    if (!scope) return "no reset";
    switch (*scope) {
      case ResetScope::session_only: return "session reset";
      case ResetScope::parameters: return "parameters reset";
      default: return "session and parameters reset";
    }
  };
  std::size_t cells = 0;
  for (const End& e : ends) {
    for (const auto& r : resets) {
      for (const Probe& pr : probes) {
        for (const Begin& b : begins) {
          SCOPED_TRACE(std::string(e.name) + " / " + reset_name(r) + " / " + pr.name + " / " + b.name);
          // Each cell starts from a context that a full reset left clean
          // (a caller's frame, which a reset leaves open, ends with the
          // previous cell's begin).
          ASSERT_EQ(BRISK_Decompressor_reset(d, ResetScope::session_and_parameters), 0u);
          caller_open = stream_busy = stream_failed = prefix_pending = false;
          e.run();
          free_end_inputs();
          if (HasFatalFailure()) return;
          if (r) {
            const std::size_t rr = BRISK_Decompressor_reset(d, *r);
            if (*r == ResetScope::parameters && stream_busy) {
              // The stream is inside a frame: parameters wait for its end.
              ASSERT_EQ(code_of(rr), ErrorCode::wrong_stage);
            } else {
              ASSERT_EQ(rr, 0u);
              if (*r != ResetScope::parameters) stream_busy = stream_failed = false;
              if (*r != ResetScope::session_only) prefix_pending = false;
            }
          }
          pr.run();
          if (HasFatalFailure()) return;
          b.run();
          if (HasFatalFailure()) return;
          freed_after_end.clear();
          alive.clear();
          ++cells;
        }
      }
    }
  }
  EXPECT_EQ(cells, ends.size() * std::size(resets) * probes.size() * begins.size());
  std::printf("decoder matrix: %zu ends x %zu resets x %zu calls x %zu begins = %zu cells\n", ends.size(),
              std::size(resets), probes.size(), begins.size(), cells);
}

// ---- One decoder over long seeded call sequences --------------------------

// Every attempt on the long-lived context against a fresh context given
// exactly what the caller gave for it. A fixed set of seeds always runs;
// more run while the time allowed lasts (a bound on the work, not a
// measurement).
TEST(DecoderReuse, SeededCallSequencesMatchAFreshDecoder) {
  constexpr std::uint32_t kAlways = 60;
  constexpr std::uint32_t kMost = 3000;
  constexpr int kSteps = 80;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t attempts = 0;
  std::uint32_t seed = 1;
  for (; seed <= kMost && (seed <= kAlways || std::chrono::steady_clock::now() < until); ++seed) {
    brisk_test::DecoderReuseDriver driver;
    brisk_test::RandomChoices choices(seed);
    std::string why;
    for (int k = 0; k < kSteps; ++k) {
      if (!driver.step(choices, &why)) {
        std::string calls;
        for (const std::string& line : driver.log()) calls += "  " + line + "\n";
        FAIL() << "seed " << seed << ", step " << k << ": " << why << "\n" << calls;
      }
    }
    attempts += driver.attempts();
  }
  std::printf("decoder differential: %u seeds of %d calls, %zu attempts\n", seed - 1, kSteps, attempts);
}

}  // namespace
