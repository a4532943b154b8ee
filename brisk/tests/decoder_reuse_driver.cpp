#include "decoder_reuse_driver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "common/util.h"
#include "compress_corpus.h"
#include "dict_fixtures.h"

namespace brisk_test {

using namespace brisk;

namespace {

std::string err_name(std::size_t r) { return BRISK_isError(r) ? BRISK_getErrorName(r) : std::to_string(r); }

// Bytes on a heap block of their own, freed when the holder goes.
struct Held {
  std::unique_ptr<std::uint8_t[]> p;
  std::size_t n;
  explicit Held(const std::uint8_t* b, std::size_t size) : p(new std::uint8_t[size + 1]), n(size) {
    if (size != 0) std::memcpy(p.get(), b, size);
  }
  explicit Held(const Bytes& b) : Held(b.data(), b.size()) {}
};

// What an attempt came to: the bytes made (also before an error) and the
// error, if any.
struct Outcome {
  Bytes out;
  std::size_t error = 0;
  bool operator==(const Outcome& o) const {
    return out == o.out && BRISK_isError(error) == BRISK_isError(o.error) &&
           (!BRISK_isError(error) || BRISK_getErrorCode(error) == BRISK_getErrorCode(o.error));
  }
};

std::string describe(const Outcome& o) {
  return std::to_string(o.out.size()) + " bytes, " + (BRISK_isError(o.error) ? err_name(o.error) : "no error");
}

// Allocation refused while armed (for the next `left` allocations).
struct Refusals {
  int left = 0;
};
void* refusing_alloc(void* opaque, std::size_t n) {
  auto* r = static_cast<Refusals*>(opaque);
  if (r->left > 0) {
    --r->left;
    return nullptr;
  }
  return std::malloc(n);
}
void plain_free(void*, void* p) { std::free(p); }

// The dictionary given for the frames to come, as the caller gave it.
enum class Given { none, prefix0, prefix1, raw_copy, raw_reference, full_copy, full_reference, prepared };

// How an attempt reaches the decoder.
enum class Path { one_shot, streamed, buffer_less, on_a_copy };

// Pieces of an input or output: sizes drawn once and used by both contexts.
struct Pieces {
  std::vector<std::size_t> sizes;
  std::size_t at(std::size_t k) const { return sizes[k % sizes.size()]; }
};

}  // namespace

namespace {

// The dictionaries and frames every driver shares (read only).
struct Material {
  Bytes prefix[2];
  Bytes raw;
  Bytes full;
  DecompDict* prepared = nullptr;
  struct Sample {
    Given made_with;
    Bytes src;
    Bytes frame;
  };
  std::vector<Sample> samples;

  Material();
  const Bytes* dict_bytes(Given g) const {
    switch (g) {
      case Given::prefix0: return &prefix[0];
      case Given::prefix1: return &prefix[1];
      case Given::raw_copy:
      case Given::raw_reference: return &raw;
      case Given::full_copy:
      case Given::full_reference:
      case Given::prepared: return &full;
      default: return nullptr;
    }
  }
  static const Material& get() {
    static const Material m;
    return m;
  }
};

}  // namespace

struct DecoderReuseDriver::State {
  Refusals refusals;
  BRISK_Decompressor* d = nullptr;      // the long-lived context
  BRISK_Decompressor* other = nullptr;  // the source of copies
  const Material& m = Material::get();
  const Bytes (&prefix)[2] = m.prefix;
  const Bytes& raw = m.raw;
  const Bytes& full = m.full;
  DecompDict* const prepared = m.prepared;
  const std::vector<Material::Sample>& samples = m.samples;
  // The model of the context: what the caller gave, what the stream is in.
  Given given = Given::none;
  int ignore_checksum = 0;
  int stable = 0;
  bool stream_busy = false;    // inside a frame: left, or failed
  bool stream_failed = false;  // failed: streamed calls wait for the session reset
  bool caller_open = false;    // a caller's frame left open
  // The dictionary a caller's open frame refers to stays alive until a
  // begin ends that frame.
  std::unique_ptr<Held> open_dict;

  ~State() {
    BRISK_freeDecompressor(d);
    BRISK_freeDecompressor(other);
  }

  const Bytes* dict_bytes(Given g) const { return m.dict_bytes(g); }
};

DecoderReuseDriver::DecoderReuseDriver() : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.d = BRISK_createDecompressor_advanced(AllocatorHooks{refusing_alloc, plain_free, &s.refusals});
  s.other = BRISK_createDecompressor();
}

namespace {

Material::Material() {
  Material& s = *this;
  s.prefix[0] = text_like(20000, 1);
  s.prefix[1] = records_like(8000, 2);
  s.raw = text_like(12000, 3);
  s.full = full_dictionary(text_like(16000, 4), 0x5EED, 3, 17, 1000);
  s.prepared = BRISK_createDecompDict(s.full.data(), s.full.size());
  // Frames of three sizes made with each dictionary, with and without a
  // checksum and a content size.
  BRISK_Compressor* z = BRISK_createCompressor();
  const Given kinds[] = {Given::none, Given::prefix0, Given::prefix1, Given::raw_copy, Given::full_copy};
  std::uint32_t seed = 10;
  for (const Given g : kinds) {
    for (const std::size_t size : {std::size_t{300}, std::size_t{9000}, std::size_t{70000}}) {
      const Bytes* dict = s.dict_bytes(g);
      const Bytes src = dict != nullptr && dict->size() > 700 ? input_like(*dict, size, seed) : text_like(size, seed);
      ++seed;
      BRISK_Compressor_reset(z, ResetScope::session_and_parameters);
      BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, static_cast<int>(seed & 1));
      BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, static_cast<int>(seed % 7) + 1);
      if (g == Given::prefix0 || g == Given::prefix1) {
        BRISK_Compressor_refPrefix(z, dict->data(), dict->size());
      } else if (dict != nullptr) {
        BRISK_Compressor_loadDictionary(z, dict->data(), dict->size());
      }
      Bytes frame(BRISK_compressBound(src.size()));
      std::size_t n = 0;
      if (seed % 3 == 0) {
        // Streamed: no content size in the header.
        OutBuffer o{frame.data(), frame.size(), 0};
        InBuffer i{src.data(), src.size(), 0};
        n = BRISK_streamCompressStep(z, &o, &i, StreamDirective::end);
        n = BRISK_isError(n) || n != 0 ? n : o.pos;
      } else {
        n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
      }
      if (BRISK_isError(n)) continue;
      frame.resize(n);
      s.samples.push_back({g, src, frame});
    }
  }
  BRISK_freeCompressor(z);
}

// Streams `input` into `d` with the given pieces; stops after `max_calls`
// calls (a frame left), at an error, or when the input is used up and the
// last call answered 0.
Outcome stream_into(BRISK_Decompressor* d, const Bytes& input, const Pieces& in_pieces, const Pieces& out_pieces,
                    bool stable, std::size_t capacity, std::size_t max_calls) {
  Outcome o;
  Bytes out(capacity + 1);
  std::size_t ip = 0;
  std::size_t op = 0;
  for (std::size_t call = 0; call < max_calls; ++call) {
    const std::size_t n = std::min(in_pieces.at(call), input.size() - ip);
    const Held in(input.data() + ip, n);  // freed when the call returns
    InBuffer ib{in.p.get(), n, 0};
    const std::size_t limit = stable ? capacity : std::min(capacity, op + out_pieces.at(call));
    OutBuffer ob{out.data(), limit, op};
    const std::size_t r = BRISK_decompressStream(d, &ob, &ib);
    if (BRISK_isError(r)) {
      o.error = r;
      break;
    }
    ip += ib.pos;
    op = ob.pos;
    if (r == 0 && ip == input.size()) break;
    if (call + 1 == max_calls) o.error = BRISK_ERR(generic);  // left: not done
  }
  out.resize(op);
  o.out = std::move(out);
  return o;
}

// Feeds `frame` step by step to a frame begun on `d` from position *ip,
// at most `max_steps` steps.
Outcome steps_into(BRISK_Decompressor* d, const Bytes& frame, Bytes& out, std::size_t* ip, std::size_t* op,
                   std::size_t max_steps) {
  Outcome o;
  for (std::size_t k = 0; k < max_steps; ++k) {
    const std::size_t n = BRISK_nextSrcSizeToDecompress(d);
    if (n == 0) break;
    if (*ip + n > frame.size()) break;  // cut short: the frame is left
    const Held in(frame.data() + *ip, n);
    const std::size_t r = BRISK_decompressContinue(d, out.data() + *op, out.size() - *op, in.p.get(), n);
    if (BRISK_isError(r)) {
      o.error = r;
      break;
    }
    *ip += n;
    *op += r;
  }
  o.out.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*op));
  return o;
}

}  // namespace

DecoderReuseDriver::~DecoderReuseDriver() = default;

bool DecoderReuseDriver::step(Choices& c, std::string* why) {
  State& s = *s_;
  BRISK_Decompressor* const d = s.d;
  if (d == nullptr || s.other == nullptr || s.prepared == nullptr || s.samples.empty()) {
    *why = "no context";
    return false;
  }
  auto note = [&](std::string line) { log_.push_back(std::move(line)); };
  auto fail = [&](const std::string& what) {
    *why = what;
    return false;
  };

  // Without a caller's open frame, the calls that need one are refused and
  // read nothing (their input is freed when they return).
  if (!s.caller_open) {
    const Bytes& f = s.samples[log_.size() % s.samples.size()].frame;
    const Held in(f);
    Bytes out(64);
    const std::size_t answers[] = {
        BRISK_decompressContinue(d, out.data(), out.size(), in.p.get(), 0),
        BRISK_decompressContinue(d, out.data(), out.size(), in.p.get(), 5),
        BRISK_decompressBlock(d, out.data(), out.size(), in.p.get(), std::min<std::size_t>(in.n, 40)),
        BRISK_insertBlock(d, in.p.get(), in.n),
    };
    for (const std::size_t r : answers) {
      if (!BRISK_isError(r) || BRISK_getErrorCode(r) != ErrorCode::wrong_stage) {
        return fail("a call that needs a begun frame answered " + err_name(r) + " without one");
      }
    }
    if (BRISK_nextSrcSizeToDecompress(d) != 0) return fail("a next size without a frame");
  }

  // A setter while the stream is inside a frame is refused; a caller
  // mostly resets the session first.
  auto setter_stage = [&]() -> bool {
    if (!s.stream_busy) return true;
    if (c.below(3) == 0) {
      const std::size_t r = BRISK_Decompressor_setParameter(d, BRISK_dParam::ignore_checksum, s.ignore_checksum);
      if (!BRISK_isError(r) || BRISK_getErrorCode(r) != ErrorCode::wrong_stage) {
        *why = "a setter inside a streamed frame answered " + err_name(r);
        return false;
      }
      note("setter refused inside the stream's frame");
    }
    note("reset session");
    BRISK_Decompressor_reset(d, ResetScope::session_only);
    s.stream_busy = s.stream_failed = false;
    return true;
  };
  // Gives `g` to a context (the long-lived one or a fresh one).
  auto give = [&](BRISK_Decompressor* ctx, Given g) -> std::size_t {
    const Bytes* b = s.dict_bytes(g);
    switch (g) {
      case Given::none: return BRISK_Decompressor_refDecompDict(ctx, nullptr);
      case Given::prefix0:
      case Given::prefix1: return BRISK_Decompressor_refPrefix(ctx, b->data(), b->size());
      case Given::raw_copy:
      case Given::full_copy: {
        const Held copy(*b);  // by copy: freed when the call returns
        return BRISK_Decompressor_loadDictionary(ctx, copy.p.get(), copy.n);
      }
      case Given::raw_reference:
      case Given::full_reference: return BRISK_Decompressor_loadDictionary_byReference(ctx, b->data(), b->size());
      default: return BRISK_Decompressor_refDecompDict(ctx, s.prepared);
    }
  };
  auto fresh_like = [&](Given g) {
    BRISK_Decompressor* f = BRISK_createDecompressor();
    BRISK_Decompressor_setParameter(f, BRISK_dParam::ignore_checksum, s.ignore_checksum);
    BRISK_Decompressor_setParameter(f, BRISK_dParam::out_buffer_mode, s.stable);
    give(f, g);
    return f;
  };
  auto matching = [](Given made_with, std::uint32_t pick) {
    switch (made_with) {
      case Given::raw_copy: return pick % 2 == 0 ? Given::raw_copy : Given::raw_reference;
      case Given::full_copy: return pick % 3 == 0 ? Given::full_copy : pick % 3 == 1 ? Given::full_reference : Given::prepared;
      default: return made_with;
    }
  };

  const std::uint32_t kind = c.below(16);
  if (kind <= 2) {
    if (!setter_stage()) return false;
    const auto g = static_cast<Given>(c.below(8));
    note("give " + std::to_string(static_cast<int>(g)));
    const std::size_t r = give(d, g);
    if (BRISK_isError(r)) return fail("giving a dictionary: " + err_name(r));
    s.given = g;
    return true;
  }
  if (kind == 3) {
    if (!setter_stage()) return false;
    if (c.below(2) == 0) {
      s.ignore_checksum = static_cast<int>(c.below(2));
      note("ignore checksum " + std::to_string(s.ignore_checksum));
      return !BRISK_isError(BRISK_Decompressor_setParameter(d, BRISK_dParam::ignore_checksum, s.ignore_checksum)) ||
             fail("ignore checksum refused");
    }
    s.stable = c.below(4) == 0 ? 1 : 0;
    note("stable output " + std::to_string(s.stable));
    return !BRISK_isError(BRISK_Decompressor_setParameter(d, BRISK_dParam::out_buffer_mode, s.stable)) ||
           fail("output mode refused");
  }
  if (kind == 4) {
    const auto scope = static_cast<ResetScope>(1 + c.below(3));
    note("reset " + std::to_string(static_cast<int>(scope)));
    const std::size_t r = BRISK_Decompressor_reset(d, scope);
    if (scope == ResetScope::parameters && s.stream_busy) {
      return (BRISK_isError(r) && BRISK_getErrorCode(r) == ErrorCode::wrong_stage) ||
             fail("a parameters reset inside a streamed frame answered " + err_name(r));
    }
    if (r != 0) return fail("reset: " + err_name(r));
    if (scope != ResetScope::parameters) s.stream_busy = s.stream_failed = false;
    if (scope != ResetScope::session_only) {
      s.given = Given::none;
      s.ignore_checksum = 0;
      s.stable = 0;
    }
    return true;
  }

  // An attempt at a frame.
  ++attempts_;
  const Material::Sample& sample = s.samples[c.below(static_cast<std::uint32_t>(s.samples.size()))];
  const Path path = kind <= 8 ? Path::one_shot : kind <= 12 ? Path::streamed : kind <= 14 ? Path::buffer_less
                                                                                           : Path::on_a_copy;
  // Mostly the caller gives what the frame was made with first.
  if ((path == Path::one_shot || path == Path::streamed) && c.below(3) != 0) {
    if (!setter_stage()) return false;
    const Given g = matching(sample.made_with, c.below(6));
    if (BRISK_isError(give(d, g))) return fail("giving the frame's dictionary");
    s.given = g;
    note("give " + std::to_string(static_cast<int>(g)) + " for the frame");
  }
  // The fault put in.
  Bytes input = sample.frame;
  const std::uint32_t fault = c.below(20);
  std::string fault_name = "none";
  std::size_t capacity = sample.src.size();
  std::size_t max_calls = 1000000;
  bool refuse_memory = false;
  bool only_skippable = false;
  if (fault == 0) {
    input[c.below(static_cast<std::uint32_t>(input.size()))] ^= static_cast<std::uint8_t>(1 + c.below(255));
    fault_name = "a byte changed";
  } else if (fault == 1) {
    input[0] ^= 0x01;
    fault_name = "bad magic";
  } else if (fault == 2) {
    input[4] |= 0x08;
    fault_name = "reserved bit";
  } else if (fault == 3) {
    input.resize(1 + c.below(static_cast<std::uint32_t>(input.size() - 1)));
    fault_name = "cut short";
  } else if (fault == 4) {
    capacity = c.below(static_cast<std::uint32_t>(capacity + 1));
    fault_name = "output too small";
  } else if (fault == 5) {
    max_calls = 1 + c.below(4);
    fault_name = "left half-fed";
  } else if (fault == 6 || fault == 7) {
    const Bytes payload = text_like(c.below(200), c.below(1000));
    Bytes skip(8 + payload.size());
    BRISK_writeSkippableFrame(skip.data(), skip.size(), payload.data(), payload.size(), c.below(16));
    only_skippable = fault == 7;
    if (only_skippable) {
      input = skip;
      capacity = 0;
    } else {
      input.insert(input.begin(), skip.begin(), skip.end());
    }
    fault_name = only_skippable ? "a skippable frame alone" : "a skippable frame first";
  } else if (fault == 8 && path == Path::streamed) {
    refuse_memory = true;
    fault_name = "memory refused";
  }
  Pieces in_pieces;
  Pieces out_pieces;
  for (int k = 0; k < 4; ++k) {
    const std::uint32_t t = c.below(4);
    in_pieces.sizes.push_back(t == 0 ? 1 + c.below(8) : t == 1 ? 1 + c.below(5000) : 1 + c.below(200000));
    out_pieces.sizes.push_back(t == 0 ? 1 + c.below(64) : 1 + c.below(150000));
  }
  note("attempt " + std::to_string(static_cast<int>(path)) + " on a frame of " + std::to_string(sample.src.size()) +
       " bytes made with " + std::to_string(static_cast<int>(sample.made_with)) + ", given " +
       std::to_string(static_cast<int>(s.given)) + ", fault: " + fault_name);

  Outcome got;
  Outcome want;
  const bool uses_given = path == Path::one_shot || path == Path::streamed;
  const Given given_for_it = uses_given ? s.given : Given::none;
  Given intact_given = given_for_it;
  if (path == Path::one_shot) {
    BRISK_Decompressor* f = fresh_like(given_for_it);
    auto one = [&](BRISK_Decompressor* ctx) {
      Outcome o;
      const Held in(input);
      o.out.resize(capacity);
      o.error = BRISK_decompressWithDecompressor(ctx, o.out.data(), capacity, in.p.get(), in.n);
      o.out.resize(BRISK_isError(o.error) ? 0 : o.error);
      return o;
    };
    got = one(d);
    want = one(f);
    BRISK_freeDecompressor(f);
    s.stream_busy = s.stream_failed = s.caller_open = false;
  } else if (path == Path::streamed) {
    if (s.stream_busy) {
      if (s.stream_failed && c.below(4) == 0) {
        // Not reset: refused, nothing taken.
        Bytes out(16);
        const Held in(input);
        OutBuffer ob{out.data(), out.size(), 0};
        InBuffer ib{in.p.get(), in.n, 0};
        const std::size_t r = BRISK_decompressStream(d, &ob, &ib);
        if (!BRISK_isError(r) || BRISK_getErrorCode(r) != ErrorCode::wrong_stage || ib.pos != 0 || ob.pos != 0) {
          return fail("a failed stream's call answered " + err_name(r));
        }
      }
      note("reset session");
      BRISK_Decompressor_reset(d, ResetScope::session_only);
      s.stream_busy = s.stream_failed = false;
    }
    BRISK_Decompressor* f = fresh_like(given_for_it);
    s.refusals.left = refuse_memory ? 1 : 0;
    got = stream_into(d, input, in_pieces, out_pieces, s.stable != 0, capacity, max_calls);
    s.refusals.left = 0;
    if (refuse_memory && BRISK_isError(got.error) && BRISK_getErrorCode(got.error) == ErrorCode::memory_allocation) {
      want = got;  // what a fresh context with memory would do is another attempt
    } else {
      want = stream_into(f, input, in_pieces, out_pieces, s.stable != 0, capacity, max_calls);
    }
    BRISK_freeDecompressor(f);
    s.caller_open = false;
    // Left, or refused for want of progress: inside the frame still.
    // Any other failure: failed until the session reset.
    const ErrorCode e = BRISK_isError(got.error) ? BRISK_getErrorCode(got.error) : ErrorCode::no_error;
    s.stream_busy = e != ErrorCode::no_error;
    s.stream_failed = s.stream_busy && e != ErrorCode::generic && e != ErrorCode::no_progress_dst_full &&
                      e != ErrorCode::no_progress_input_empty;
  } else {
    // The caller's own frame, with a dictionary given to its begin.
    const std::uint32_t how = c.below(3);
    const Given for_begin = how == 0 ? Given::none : matching(sample.made_with, c.below(6));
    auto begin = [&](BRISK_Decompressor* ctx, const Held* dict) {
      if (how == 0 || dict == nullptr) return BRISK_decompressBegin(ctx);
      if (for_begin == Given::prepared) return BRISK_decompressBegin_usingDecompDict(ctx, s.prepared);
      return BRISK_decompressBegin_usingDict(ctx, dict->p.get(), dict->n);
    };
    const Bytes* dict_bytes = s.dict_bytes(for_begin);
    auto dict = dict_bytes == nullptr ? nullptr : std::make_unique<Held>(*dict_bytes);
    const std::size_t steps = max_calls == 1000000 ? 1000000 : 2 + c.below(6);
    Bytes out_d(capacity + 1);
    std::size_t ip = 0;
    std::size_t op = 0;
    // On a copy: the first steps on another context, the rest on the copy
    // of it; the fresh context takes the same steps alone.
    const std::size_t first = path == Path::on_a_copy ? c.below(5) : 0;
    BRISK_Decompressor* const starts = path == Path::on_a_copy ? s.other : d;
    if (BRISK_isError(begin(starts, dict.get()))) return fail("begin refused");
    got = steps_into(starts, input, out_d, &ip, &op, first);
    if (path == Path::on_a_copy) {
      // The copy takes the other context's parameters (never changed).
      BRISK_copyDecompressor(d, s.other);
      s.ignore_checksum = 0;
    }
    if (!BRISK_isError(got.error)) got = steps_into(d, input, out_d, &ip, &op, steps);
    BRISK_Decompressor* f = BRISK_createDecompressor();
    BRISK_Decompressor_setParameter(f, BRISK_dParam::ignore_checksum, s.ignore_checksum);
    Bytes out_f(capacity + 1);
    std::size_t fip = 0;
    std::size_t fop = 0;
    begin(f, dict.get());
    want = steps_into(f, input, out_f, &fip, &fop, first);
    if (!BRISK_isError(want.error)) want = steps_into(f, input, out_f, &fip, &fop, steps);
    BRISK_freeDecompressor(f);
    intact_given = for_begin;
    s.stream_busy = s.stream_failed = false;
    s.caller_open = !BRISK_isError(got.error) && BRISK_nextSrcSizeToDecompress(d) != 0;
    if (s.caller_open) {
      s.open_dict = std::move(dict);  // the open frame refers to it
    } else {
      s.open_dict.reset();
    }
  }
  // The prefix served this attempt, whatever its end; a stream that met
  // only a skippable frame leaves it for the next.
  if (uses_given && (s.given == Given::prefix0 || s.given == Given::prefix1) &&
      !(path == Path::streamed && only_skippable)) {
    s.given = Given::none;
  }
  // A changed byte inside a block may be told apart as corruption or as
  // output that does not fit, by the sequence decoder the block takes (the
  // one for a dictionary not just used prefetches): its error is compared
  // only as an error.
  if (fault_name == "a byte changed" && BRISK_isError(got.error) && BRISK_isError(want.error) &&
      got.out == want.out) {
    want.error = got.error;
  }
  if (!(got == want)) {
    return fail("the context made " + describe(got) + ", a fresh one given the same made " + describe(want));
  }
  // An intact frame, given what it was made with and room, decodes to its
  // content.
  if (fault_name == "none" && s.dict_bytes(intact_given) == s.dict_bytes(sample.made_with) &&
      got.out != sample.src) {
    return fail("an intact frame given what it was made with decoded to " + describe(got));
  }
  return true;
}

}  // namespace brisk_test
