#include "reuse_driver.h"

#include <algorithm>
#include <cstring>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "dict_fixtures.h"

namespace brisk_test {

using namespace brisk;

std::uint32_t ByteChoices::take(const std::uint8_t* data, std::size_t size, std::size_t* pos, std::uint32_t n) {
  std::uint32_t v = 0;
  for (std::uint64_t span = 1; span < n; span <<= 8) {
    const std::uint32_t b = *pos < size ? data[*pos] : 0;
    ++*pos;
    v = (v << 8) | b;
  }
  return n <= 1 ? 0 : v % n;
}

std::uint32_t RecordingChoices::keep(std::uint32_t v, std::uint32_t n, Bytes* to) {
  int bytes = 0;
  for (std::uint64_t span = 1; span < n; span <<= 8) ++bytes;
  for (int k = bytes - 1; k >= 0; --k) to->push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  return v;
}

Bytes RecordingChoices::input(std::uint8_t first) const {
  if (extra_.size() > 255) return {};
  Bytes in{first, static_cast<std::uint8_t>(extra_.size())};
  in.insert(in.end(), extra_.begin(), extra_.end());
  in.insert(in.end(), main_.begin(), main_.end());
  // Zeros after the last call, so that its choices are not the input's end.
  in.resize(in.size() + 64);
  return in;
}

DriverLimits fuzz_limits(bool static_context) {
  DriverLimits lim;
  lim.static_context = static_context;
  lim.max_workers = 2;
  lim.max_frame_size = 6000;
  lim.static_size = std::size_t{6} << 20;
  lim.small_dicts = true;
  return lim;
}

namespace {

Bytes word_content(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"context", "frame",  "window",   "table", "index",  "dictionary",
                                       "level",   "block",  "match",    "chain", "offset", "literal",
                                       "stream",  "buffer", "prepared", "copy",  "attach", "reload"};
  std::mt19937 rng(seed);
  Bytes d;
  while (d.size() < size) {
    const char* w = kWords[rng() % std::size(kWords)];
    d.insert(d.end(), w, w + std::strlen(w));
    d.push_back(rng() % 7 == 0 ? '\n' : ' ');
  }
  d.resize(size);
  return d;
}

std::string err_name(std::size_t r) { return BRISK_getErrorName(r); }

}  // namespace

struct ReuseDriver::State {
  DriverLimits lim;
  std::unique_ptr<std::uint64_t[]> arena;
  BRISK_Compressor* z = nullptr;
  BRISK_Compressor* side = nullptr;  // the source of copied contexts
  BRISK_Decompressor* decoder = nullptr;
  std::vector<Bytes> dicts;  // raw words, raw text, full, large raw, too short
  struct Prepared {
    std::size_t dict;
    BRISK_CompDict* cd;
    std::string how;
  };
  std::vector<Prepared> prepared;
  // What the context's next frames are made with: the dictionary (index
  // into dicts, or -1) loaded or referenced as prepared, and the prefix of
  // the next streamed frame.
  int in_force = -1;
  const BRISK_CompDict* ref_cd = nullptr;
  Bytes prefix;
  bool prefix_set = false;
  Bytes last_input;
  int workers = 0;
  int level = 3;
  // The frame currently begun on `z` through the stream calls broke off
  // with an error or was left, or a sequence frame was made: a session
  // reset must come before the next setter or streamed frame (a one-shot
  // or block-by-block frame begins anew on its own).
  bool stream_broken = false;
  // A frame begun on `z` with the buffer-less calls (or copied into it)
  // may still be open: only then may a buffer-less call without a begin go
  // on (and the driver, having freed that frame's input, makes none).
  bool caller_open = false;

  ~State() {
    BRISK_freeCompressor(side);
    BRISK_freeDecompressor(decoder);
    if (!lim.static_context) BRISK_freeCompressor(z);
    for (Prepared& p : prepared) BRISK_freeCompDict(p.cd);
  }
};

ReuseDriver::ReuseDriver(DriverLimits limits) : s_(std::make_unique<State>()) {
  s_->lim = limits;
  if (limits.static_context) {
    s_->arena = std::make_unique_for_overwrite<std::uint64_t[]>(limits.static_size / 8);
    s_->z = BRISK_initStaticCompressor(s_->arena.get(), limits.static_size / 8 * 8);
  } else {
    s_->z = BRISK_createCompressor();
  }
  s_->side = BRISK_createCompressor();
  s_->decoder = BRISK_createDecompressor();
  // Raw words, raw text, full (its repeat offsets other than a frame's
  // first ones, so a frame that forgets them decodes to other bytes), large
  // raw, too short; the small set is a tenth of the size.
  auto make_dicts = [](std::size_t scale) {
    std::vector<Bytes> d;
    d.push_back(word_content(21000 / scale, 1));
    d.push_back(text_like(3000 / scale, 2));
    d.push_back(full_dictionary(text_like(20000 / scale, 3), 0x5EED, 3, 17, 1000));
    Bytes large = records_like(60000 / scale, 4);
    const Bytes words = word_content(50000 / scale, 5);
    large.insert(large.end(), words.begin(), words.end());
    d.push_back(std::move(large));
    d.push_back({'s', 'h', 'o', 'r', 't', '!'});
    return d;
  };
  static const std::vector<Bytes> kDicts = make_dicts(1);
  static const std::vector<Bytes> kSmallDicts = make_dicts(10);
  s_->dicts = limits.small_dicts ? kSmallDicts : kDicts;
}

ReuseDriver::~ReuseDriver() = default;

bool ReuseDriver::step(Choices& c, std::vector<MadeFrame>* made, std::string* why) {
  State& s = *s_;
  BRISK_Compressor* const z = s.z;
  if (z == nullptr || s.side == nullptr || s.decoder == nullptr) {
    *why = "no context";
    return false;
  }
  const bool is_static = s.lim.static_context;
  auto note = [&](std::string line) { log_.push_back(std::move(line)); };
  // A call that must succeed; on a static context running out of its
  // memory is an answer too (the frame is then not made).
  auto must = [&](std::size_t r, const std::string& what, bool* skipped = nullptr) {
    if (!BRISK_isError(r)) return true;
    if (is_static && BRISK_getErrorCode(r) == ErrorCode::memory_allocation && skipped != nullptr) {
      *skipped = true;
      return true;
    }
    *why = what + ": " + err_name(r);
    return false;
  };

  auto pick_dict = [&]() { return static_cast<std::size_t>(c.below(static_cast<std::uint32_t>(s.dicts.size()))); };
  // A prepared dictionary, made now or one made before.
  auto pick_prepared = [&]() -> State::Prepared* {
    if (!s.prepared.empty() && c.below(3) != 0)
      return &s.prepared[c.below(static_cast<std::uint32_t>(s.prepared.size()))];
    const std::size_t d = pick_dict() % 4;  // the short one makes no tables worth having
    const Bytes& b = s.dicts[d];
    const int level = c.between(-7, 22);
    BRISK_CompDict* cd = nullptr;
    std::string how;
    switch (c.below(4)) {
      case 0:
        cd = BRISK_createCompDict(b.data(), b.size(), level);
        how = "level " + std::to_string(level);
        break;
      case 1:
        cd = BRISK_createCompDict_byReference(b.data(), b.size(), level);
        how = "level " + std::to_string(level) + " by reference";
        break;
      case 2: {
        // Explicit parameters: never reloaded for the frame's size.
        const std::uint64_t hint = 1000u << c.below(10);
        const CompressionParams cp = BRISK_getCParams(level, hint, b.size());
        cd = BRISK_createCompDict_advanced(b.data(), b.size(), DictStorage::by_copy, DictKind::automatic, cp,
                                           AllocatorHooks{});
        how = "explicit, level " + std::to_string(level) + " for " + std::to_string(hint);
        break;
      }
      default: {
        BRISK_Compressor_params p{};
        BRISK_CompressorParams_init(&p, c.between(3, 15));
        p.enable_indexed_dict = 1;
        how = "dedicated table, level " + std::to_string(p.compression_level);
        cd = BRISK_createCompDict_advanced2(b.data(), b.size(), DictStorage::by_reference, DictKind::automatic, &p,
                                            AllocatorHooks{});
      }
    }
    if (cd == nullptr) return nullptr;
    if (s.prepared.size() >= 6) {
      // Make room, first letting go of the one the context may hold.
      const std::size_t victim = c.below(static_cast<std::uint32_t>(s.prepared.size()));
      if (s.ref_cd == s.prepared[victim].cd) {
        BRISK_clearAllDicts(z);
        s.ref_cd = nullptr;
        s.in_force = -1;
        s.prefix_set = false;
      }
      BRISK_freeCompDict(s.prepared[victim].cd);
      s.prepared.erase(s.prepared.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    s.prepared.push_back({d, cd, how + " over dictionary " + std::to_string(d)});
    return &s.prepared.back();
  };

  auto make_input = [&](std::size_t near_dict) {
    std::size_t size = 0;
    // Mostly small and middling frames; a few above the size that starts
    // the workers for a known size.
    const std::uint32_t tier = c.below(20);
    if (tier < 2) {
      size = c.below(65);
    } else if (tier < 6) {
      size = c.below(4097);
    } else if (tier < 12) {
      size = c.below(40001);
    } else if (tier < 19) {
      size = 40000 + c.below(120000);
    } else {
      size = 520000 + c.below(380000);
    }
    size = std::min(size, s.lim.max_frame_size);
    const std::uint32_t seed = c.below(1u << 20);
    Bytes in;
    switch (c.below(6)) {
      case 0: in = text_like(size, seed); break;
      case 1: in = records_like(size, seed); break;
      case 2: in = runs_and_text(size, seed); break;
      case 3: in = random_bytes(size, seed); break;
      default: {
        const Bytes& d = s.dicts[near_dict < 4 ? near_dict : 0];
        in = size > 700 && d.size() >= 600 ? input_like(d, size, seed)
                        : Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min(size, d.size())));
      }
    }
    return in;
  };

  // The slot's dictionary when it is a prefix: raw content whatever its
  // first bytes are (a prefix cut from earlier input may begin with the
  // dictionary magic).
  const std::uint8_t* prefix_in_slot = nullptr;
  auto check = [&](const std::string& name, const Bytes& frame, const Bytes& in, const Bytes& dict) {
    ++frames_;
    Bytes out(in.size() + 1);
    // One decoder for every frame, as the context is one for every frame;
    // it holds nothing but what the frame is given here.
    BRISK_Decompressor* d = s.decoder;
    BRISK_Decompressor_reset(d, ResetScope::session_and_parameters);
    const bool raw = !dict.empty() && dict.data() == prefix_in_slot;
    std::size_t n = 0;
    if (dict.empty()) {
      n = BRISK_decompressWithDecompressor(d, out.data(), out.size(), frame.data(), frame.size());
    } else if (raw) {
      n = BRISK_Decompressor_loadDictionary_advanced(d, dict.data(), dict.size(), DictStorage::by_copy,
                                                     DictKind::raw_content);
      if (!BRISK_isError(n)) n = BRISK_decompressWithDecompressor(d, out.data(), out.size(), frame.data(), frame.size());
    } else {
      n = BRISK_decompress_usingDict(d, out.data(), out.size(), frame.data(), frame.size(), dict.data(), dict.size());
    }
    if (BRISK_isError(n)) {
      *why = name + ": the frame of " + std::to_string(in.size()) + " bytes is refused: " + err_name(n);
      return false;
    }
    out.resize(n);
    if (out != in) {
      *why = name + ": the frame of " + std::to_string(in.size()) + " bytes decodes to other bytes";
      return false;
    }
    if (made != nullptr) made->push_back({name, frame, in, dict});
    return true;
  };

  // Whatever ended before (a frame made, refused, failed or left, a reset
  // or none), the buffer-less calls without a begin are refused unless the
  // caller's own frame is open, and read nothing: their input is freed when
  // they return, as every earlier call's was. Nothing is chosen here, so
  // the kept seeds replay as they were.
  if (!s.caller_open) {
    const Bytes probe = text_like(3000, static_cast<std::uint32_t>(log_.size()));
    auto in = std::make_unique<std::uint8_t[]>(probe.size());
    std::memcpy(in.get(), probe.data(), probe.size());
    Bytes out(BRISK_compressBound(probe.size()) + 64);
    const std::size_t answers[] = {
        BRISK_compressContinue(z, out.data(), out.size(), in.get(), probe.size()),
        BRISK_compressEnd(z, out.data(), out.size(), in.get(), probe.size()),
        BRISK_compressBlock(z, out.data(), out.size(), in.get(), probe.size()),
    };
    in.reset();
    for (const std::size_t r : answers) {
      if (!BRISK_isError(r) || BRISK_getErrorCode(r) != ErrorCode::wrong_stage) {
        *why = "a buffer-less call without a begin answered " + (BRISK_isError(r) ? err_name(r) : std::to_string(r));
        return false;
      }
    }
  }

  const std::uint32_t kind = c.below(16);
  // Whether this call is a frame begun by the stream or the sequence calls
  // (decided again below from the same choice).
  auto session_reset_first = [&] {
    if (!s.stream_broken) return;
    note("reset 1 after a frame left or failed");
    BRISK_Compressor_reset(z, ResetScope::session_only);
    s.stream_broken = false;
  };
  if (kind <= 5) session_reset_first();
  if (kind == 0) {
    const int level = c.between(-7, 22);
    note("level " + std::to_string(level));
    s.level = level;
    return must(BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level), "level");
  }
  if (kind <= 2) {
    using P = BRISK_cParameter;
    struct Choice {
      P p;
      int lo, hi;
    };
    static const Choice kParams[] = {
        {P::strategy, 0, 9},
        {P::window_log, 10, 23},
        {P::hash_log, 0, 22},
        {P::chain_log, 0, 22},
        {P::search_log, 0, 9},
        {P::min_match, 0, 7},
        {P::row_match_finder, 0, 2},
        {P::dict_attach_policy, 0, 3},
        {P::force_max_window, 0, 1},
        {P::enable_long_distance_matching, 0, 2},
        {P::checksum_flag, 0, 1},
        {P::content_size_flag, 0, 1},
        {P::dict_id_flag, 0, 1},
        {P::max_block_size, 0, 4},
        {P::nb_workers, 0, 3},
        {P::job_size, 0, 2},
        {P::overlap_log, 0, 9},
        {P::deterministic_ref_prefix, 0, 1},
        {P::literal_compression_mode, 0, 2},
        {P::target_cblock_size, 0, 2},
        {P::post_block_splitter, 0, 2},
        {P::pre_block_splitter_level, 0, 6},
        {P::rsyncable, 0, 1},
    };
    const Choice& ch = kParams[c.below(std::size(kParams))];
    int v = c.between(ch.lo, ch.hi);
    if ((ch.p == P::hash_log || ch.p == P::chain_log) && v != 0 && v < 6) v = 0;
    if (ch.p == P::min_match && v != 0 && v < 3) v = 0;
    if (ch.p == P::max_block_size) v = v == 0 ? 0 : 1024 << (2 * v - 2);
    if (ch.p == P::job_size) v = v * 600000;
    if (ch.p == P::target_cblock_size) v = v == 0 ? 0 : v == 1 ? 1340 : 8000;
    if (ch.p == P::nb_workers) {
      v = std::min(v, s.lim.max_workers);
      if (is_static) v = 0;
      s.workers = v;
    }
    note("parameter " + std::to_string(static_cast<int>(ch.p)) + " = " + std::to_string(v));
    return must(BRISK_Compressor_setParameter(z, ch.p, v), "parameter " + std::to_string(static_cast<int>(ch.p)));
  }
  if (kind == 3) {
    const int scope = c.between(1, 3);
    note("reset " + std::to_string(scope));
    if (!must(BRISK_Compressor_reset(z, static_cast<ResetScope>(scope)), "reset")) return false;
    if (scope & 1) s.stream_broken = false;
    if (scope & 2) {
      s.in_force = -1;
      s.ref_cd = nullptr;
      s.prefix_set = false;
      s.workers = 0;
      s.level = 3;
    }
    return true;
  }
  if (kind <= 5) {
    // The dictionary of the next frames.
    switch (c.below(5)) {
      case 0:
        note("no dictionary");
        BRISK_clearAllDicts(z);
        s.in_force = -1;
        s.ref_cd = nullptr;
        s.prefix_set = false;
        return true;
      case 1: {
        const std::size_t d = pick_dict();
        const bool by_ref = c.below(2) != 0 || is_static;
        const DictKind k = d == 2 ? (c.below(2) ? DictKind::full_dictionary : DictKind::automatic)
                                  : (c.below(2) ? DictKind::raw_content : DictKind::automatic);
        note("load dictionary " + std::to_string(d) + (by_ref ? " by reference" : " by copy"));
        const Bytes& b = s.dicts[d];
        s.ref_cd = nullptr;
        s.prefix_set = false;
        s.in_force = static_cast<int>(d);
        return must(BRISK_Compressor_loadDictionary_advanced(
                        z, b.data(), b.size(), by_ref ? DictStorage::by_reference : DictStorage::by_copy, k),
                    "load dictionary");
      }
      case 2: {
        State::Prepared* p = pick_prepared();
        if (p == nullptr) {
          *why = "a prepared dictionary was not made";
          return false;
        }
        note("reference prepared " + p->how);
        s.ref_cd = p->cd;
        s.in_force = static_cast<int>(p->dict);
        s.prefix_set = false;
        return must(BRISK_Compressor_refCompDict(z, p->cd), "reference prepared");
      }
      default: {
        // A prefix: a dictionary's raw content or earlier input.
        if (c.below(2) == 0 && !s.last_input.empty()) {
          const std::size_t from = c.below(static_cast<std::uint32_t>(s.last_input.size()));
          s.prefix.assign(s.last_input.begin() + static_cast<std::ptrdiff_t>(from), s.last_input.end());
        } else {
          const std::size_t d = pick_dict();
          s.prefix = d == 2 ? text_like(5000, 9) : s.dicts[d];
        }
        note("prefix of " + std::to_string(s.prefix.size()) + " bytes");
        s.in_force = -1;
        s.ref_cd = nullptr;
        s.prefix_set = !s.prefix.empty();
        return must(BRISK_Compressor_refPrefix(z, s.prefix.data(), s.prefix.size()), "prefix");
      }
    }
  }

  // A frame: whatever frame the context held is over.
  s.caller_open = false;
  const std::size_t near = s.in_force >= 0 ? static_cast<std::size_t>(s.in_force) : pick_dict();
  const Bytes in = make_input(near);
  const std::size_t bound = BRISK_compressBound(in.size());
  Bytes out(bound + 1024);
  // The destination of a frame made in one call, block by block or from a
  // parse: room to spare, none, a few bytes, anything up to the bound, the
  // bound, just under it. Exactly that much memory, so that a write beyond
  // it is caught.
  std::size_t cap = out.size();
  switch (c.extra(6)) {
    case 1: cap = 0; break;
    case 2: cap = 1 + c.extra(32); break;
    case 3: cap = c.extra(static_cast<std::uint32_t>(bound + 1)); break;
    case 4: cap = bound; break;
    case 5: cap = bound - std::min<std::size_t>(bound, 1 + c.extra(64)); break;
    default: break;
  }
  const std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[cap]);
  const bool cap_limited = cap < out.size();
  const std::string cap_text = cap_limited ? " into " + std::to_string(cap) : "";
  auto made_bytes = [&](std::size_t size) { return Bytes(dst.get(), dst.get() + size); };
  // Refused for want of room, where the room may be short: the frame is not
  // made, and the context goes on to its next call.
  auto too_small = [&](std::size_t r, bool may) {
    if (!may || !BRISK_isError(r) || BRISK_getErrorCode(r) != ErrorCode::dst_size_too_small) return false;
    note("  refused: the destination is too small");
    return true;
  };
  const Bytes none;
  const Bytes slot_dict = s.prefix_set      ? s.prefix
                          : s.in_force >= 0 ? s.dicts[static_cast<std::size_t>(s.in_force)]
                                            : none;
  prefix_in_slot = s.prefix_set ? slot_dict.data() : nullptr;
  std::size_t n = 0;
  bool skipped = false;
  std::string name;
  const std::string size_text = std::to_string(in.size()) + " bytes";
  if (c.extra(5) == 1) {
    // From a parse: the context's own (made with its dictionary or prefix),
    // one of the side context (no dictionary), or literals alone; then
    // compressed on the context with its dictionary or prefix.
    session_reset_first();
    auto get = [&](BRISK_cParameter p) {
      int v = 0;
      BRISK_Compressor_getParameter(z, p, &v);
      return v;
    };
    const int workers = get(BRISK_cParameter::nb_workers);
    const int target = get(BRISK_cParameter::target_cblock_size);
    const int checksum = get(BRISK_cParameter::checksum_flag);
    const int block_max = get(BRISK_cParameter::max_block_size);
    const int window_log = get(BRISK_cParameter::window_log);
    const bool with_literals = c.extra(2) == 1;
    std::vector<SequenceRecord> seqs(BRISK_sequenceBound(in.size()));
    std::size_t count = 0;
    std::string how = "literals alone";
    const std::uint32_t source = c.extra(3);
    if (source == 0) {
      const std::size_t r = BRISK_generateSequences(z, seqs.data(), seqs.size(), in.data(), in.size());
      // Its scratch frame took the prefix.
      if (s.prefix_set && !must(BRISK_Compressor_refPrefix(z, s.prefix.data(), s.prefix.size()), "prefix again"))
        return false;
      if (!BRISK_isError(r)) {
        count = r;
        how = "its own parse";
      } else {
        const ErrorCode e = BRISK_getErrorCode(r);
        const bool may = (e == ErrorCode::unsupported_parameter && (workers != 0 || target != 0)) ||
                         (e == ErrorCode::memory_allocation && is_static) || e == ErrorCode::sequence_producer_failed;
        if (!may) {
          *why = "the parse of " + size_text + ": " + err_name(r);
          return false;
        }
        how += " (no parse: " + err_name(r) + ")";
      }
    } else if (source == 1) {
      BRISK_Compressor_reset(s.side, ResetScope::session_and_parameters);
      BRISK_Compressor_setParameter(s.side, BRISK_cParameter::compression_level, c.between(-7, 16));
      BRISK_Compressor_setParameter(s.side, BRISK_cParameter::max_block_size, block_max);
      BRISK_Compressor_setParameter(s.side, BRISK_cParameter::window_log, window_log);
      const std::size_t r = BRISK_generateSequences(s.side, seqs.data(), seqs.size(), in.data(), in.size());
      if (!BRISK_isError(r)) {
        count = r;
        how = "another context's parse";
      }
    }
    if (count == 0) {
      // One block of literals per kilobyte (never above any block size).
      std::size_t left = in.size();
      do {
        const std::size_t piece = std::min<std::size_t>(left, 1024);
        seqs[count++] = SequenceRecord{0, static_cast<std::uint32_t>(piece), 0, 0};
        left -= piece;
      } while (left != 0);
    }
    seqs.resize(count);
    // The parse must describe the input. A parse without literals hands
    // over no literal buffer (a null pointer).
    Bytes literals;
    std::size_t covered = 0;
    for (const SequenceRecord& q : seqs) {
      if (covered + q.lit_length > in.size()) break;
      literals.insert(literals.end(), in.begin() + static_cast<std::ptrdiff_t>(covered),
                      in.begin() + static_cast<std::ptrdiff_t>(covered + q.lit_length));
      covered += q.lit_length + q.match_length;
    }
    if (covered != in.size()) {
      *why = "the parse (" + how + ") of " + size_text + " covers " + std::to_string(covered);
      return false;
    }
    // A block of more records than the frame's blocks may hold (a quarter
    // of the frame's block size, or less) may be refused.
    std::size_t most = 0;
    for (std::size_t k = 0, run = 0; k < seqs.size(); ++k) {
      ++run;
      if (seqs[k].match_length == 0) {
        most = std::max(most, run);
        run = 0;
      }
    }
    const std::size_t frame_block =
        std::min<std::size_t>(block_max != 0 ? static_cast<std::size_t>(block_max) : 131072, in.size());
    const bool may_be_too_many = most >= frame_block / 4;
    const bool merged = !with_literals && source != 2 && c.extra(2) == 1;
    if (merged) seqs.resize(BRISK_mergeBlockDelimiters(seqs.data(), seqs.size()));
    name = std::string(with_literals ? "sequences and literals" : "sequences") + (merged ? " without delimiters" : "") +
           " from " + how + ", " + size_text + cap_text;
    note(name);
    if (!must(BRISK_Compressor_setParameter(z, BRISK_cParameter::block_delimiters, merged ? 0 : 1), "delimiters"))
      return false;
    n = with_literals
            ? BRISK_compressSequencesAndLiterals(z, dst.get(), cap, seqs.data(), seqs.size(), literals.data(),
                                                 literals.size(), literals.size(), in.size())
            : BRISK_compressSequences(z, dst.get(), cap, seqs.data(), seqs.size(), in.data(), in.size());
    // Setters wait for a session reset now; the prefix served this frame.
    s.stream_broken = true;
    s.prefix_set = false;
    if (too_small(n, cap_limited)) {
      s.last_input = in;
      return true;
    }
    if (BRISK_isError(n)) {
      const ErrorCode e = BRISK_getErrorCode(n);
      const bool may = (with_literals && e == ErrorCode::cannot_produce_uncompressed_block) ||
                       (with_literals && checksum != 0 && e == ErrorCode::unsupported_frame_parameter) ||
                       (workers != 0 && in.size() > 524288) || (is_static && e == ErrorCode::memory_allocation) ||
                       (may_be_too_many && e == ErrorCode::external_sequences_invalid);
      if (!may) {
        *why = name + ": " + err_name(n);
        return false;
      }
      note("  refused: " + err_name(n));
    } else if (!check(name, made_bytes(n), in, slot_dict)) {
      return false;
    }
    s.last_input = in;
    return true;
  }
  const std::uint32_t api = c.below(10);
  if (api <= 2) {
    // The context's own parameters and dictionary, one call or streamed.
    const bool streamed = api != 0;
    // The pledge: as the call says (api 1 pledges the size), or the size,
    // one byte more or less, far more or far less.
    constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
    std::uint64_t pledged = api == 1 ? in.size() : kUnknown;
    switch (streamed ? c.extra(6) : 0) {
      case 1: pledged = in.size(); break;
      case 2: pledged = in.size() + 1; break;
      case 3: pledged = in.empty() ? 1 : in.size() - 1; break;
      case 4: pledged = in.size() + 600000 + c.extra(1u << 20); break;
      case 5: pledged = in.size() / 2; break;
      default: break;
    }
    const bool pledge = pledged != kUnknown;
    const bool wrong = pledge && pledged != in.size();
    if (streamed) session_reset_first();
    name = std::string(streamed ? (pledge ? "stream, pledged " + std::to_string(pledged) : "stream") : "one call") +
           ", " + size_text + (streamed ? "" : cap_text);
    note(name);
    // The highest levels' tables for an unknown size take hundreds of
    // megabytes: a size hint keeps them to the input's.
    const bool hint = streamed && !pledge && s.level >= 17;
    if (hint) BRISK_Compressor_setParameter(z, BRISK_cParameter::src_size_hint, static_cast<int>(in.size()));
    if (!streamed) {
      n = BRISK_compress2(z, dst.get(), cap, in.data(), in.size());
    } else {
      if (pledge) BRISK_Compressor_setPledgedSrcSize(z, pledged);
      OutBuffer ob{out.data(), out.size(), 0};
      std::size_t pos = 0;
      n = 0;
      while (pos < in.size() && !BRISK_isError(n)) {
        const std::size_t piece = std::min<std::size_t>(in.size() - pos, 1 + c.below(1u << (4 + c.below(14))));
        InBuffer ib{in.data() + pos, piece, 0};
        const StreamDirective dir = c.below(8) == 0 ? StreamDirective::flush : StreamDirective::continue_frame;
        n = BRISK_streamCompressStep(z, &ob, &ib, dir);
        pos += ib.pos;
        if (!BRISK_isError(n) && c.below(24) == 0) {
          // A level changed while the frame runs: taken by the blocks or
          // jobs still to come, or by the next frame.
          s.level = c.between(-7, 16);
          note("level " + std::to_string(s.level) + " within the frame");
          if (!must(BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, s.level), "level"))
            return false;
        }
        if (c.exhausted() && pos < in.size() && !BRISK_isError(n)) {
          // Out of choices: the rest in one piece.
          InBuffer rest{in.data() + pos, in.size() - pos, 0};
          n = BRISK_streamCompressStep(z, &ob, &rest, StreamDirective::continue_frame);
          pos += rest.pos;
        }
      }
      InBuffer empty{nullptr, 0, 0};
      while (!BRISK_isError(n) && (n = BRISK_streamCompressStep(z, &ob, &empty, StreamDirective::end)) != 0) {
        if (BRISK_isError(n)) break;
      }
      if (!BRISK_isError(n)) n = ob.pos;
    }
    if (hint) BRISK_Compressor_setParameter(z, BRISK_cParameter::src_size_hint, 0);
    s.prefix_set = false;
    if (BRISK_isError(n)) s.stream_broken = true;
    if (!streamed && too_small(n, cap < bound)) {
      s.last_input = in;
      return true;
    }
    if (wrong) {
      // Too many bytes fail when they arrive, too few at the end: never a
      // frame.
      if (!BRISK_isError(n)) {
        *why = name + ": a frame was made for the wrong pledge";
        return false;
      }
      if (BRISK_getErrorCode(n) != ErrorCode::src_size_wrong &&
          !(is_static && BRISK_getErrorCode(n) == ErrorCode::memory_allocation)) {
        *why = name + ": refused with " + err_name(n);
        return false;
      }
      note("  refused: " + err_name(n));
      s.last_input = in;
      return true;
    }
    if (!must(n, name, &skipped)) return false;
    if (!skipped) {
      if (!check(name, streamed ? Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)) : made_bytes(n),
                 in, slot_dict))
        return false;
    }
  } else if (api == 9) {
    // Broken off midway: streamed (its jobs perhaps still running) or
    // block by block, then left for the next frame.
    const bool streamed = c.below(2) != 0;
    name = std::string("abandoned, ") + (streamed ? "streamed, " : "blocks, ") + size_text;
    note(name);
    if (streamed) {
      session_reset_first();
      if (c.below(2) != 0) BRISK_Compressor_setPledgedSrcSize(z, in.size());
      OutBuffer ob{out.data(), out.size(), 0};
      InBuffer ib{in.data(), in.size() / 2 + 1 > in.size() ? in.size() : in.size() / 2 + 1, 0};
      const StreamDirective dir = c.below(2) != 0 ? StreamDirective::flush : StreamDirective::continue_frame;
      const std::size_t hint_level = s.level >= 17 ? in.size() : 0;
      if (hint_level != 0)
        BRISK_Compressor_setParameter(z, BRISK_cParameter::src_size_hint, static_cast<int>(in.size()));
      n = BRISK_streamCompressStep(z, &ob, &ib, dir);
      if (hint_level != 0) BRISK_Compressor_setParameter(z, BRISK_cParameter::src_size_hint, 0);
      s.prefix_set = false;
      if (!must(n, name, &skipped)) return false;
      // The session goes with it (parameters alone are refused mid-frame),
      // or the frame is left as it is: a one-shot or block-by-block frame
      // may follow, anything else comes after a session reset.
      const std::uint32_t after = c.extra(3);
      if (after == 0) {
        const int scope = c.below(2) != 0 ? 1 : 3;
        note("reset " + std::to_string(scope));
        if (!must(BRISK_Compressor_reset(z, static_cast<ResetScope>(scope)), "reset")) return false;
        if (scope & 2) {
          s.in_force = -1;
          s.ref_cd = nullptr;
          s.workers = 0;
          s.level = 3;
        }
      } else {
        note("  left");
        s.stream_broken = true;
      }
    } else if (c.extra(2) == 0) {
      const std::size_t d = pick_dict();
      n = BRISK_compressBegin_usingDict(z, s.dicts[d].data(), s.dicts[d].size(), c.between(-7, 16));
      if (!must(n, name + ": begin", &skipped)) return false;
      s.caller_open = !skipped;
      if (!skipped && in.size() > 1) {
        n = BRISK_compressContinue(z, out.data(), out.size(), in.data(), in.size() / 2);
        if (!must(n, name + ": continue", &skipped)) return false;
      }
    } else {
      // Begun with a prepared dictionary and a size, then left.
      State::Prepared* p = pick_prepared();
      if (p == nullptr) {
        *why = "a prepared dictionary was not made";
        return false;
      }
      const std::uint64_t pledged = c.extra(2) == 0 ? in.size() : in.size() + 600000;
      note("  with prepared " + p->how + ", pledged " + std::to_string(pledged));
      n = BRISK_compressBegin_usingCompDict_advanced(z, p->cd, FrameParams{1, c.below(2), 0}, pledged);
      if (!must(n, name + ": begin", &skipped)) return false;
      s.caller_open = !skipped;
      if (!skipped && in.size() > 1) {
        n = BRISK_compressContinue(z, out.data(), out.size(), in.data(), in.size() / 2);
        if (!must(n, name + ": continue", &skipped)) return false;
      }
    }
  } else if (api == 3) {
    const std::size_t d = pick_dict();
    const int level = c.between(-7, 22);
    name = "one call with dictionary " + std::to_string(d) + " at level " + std::to_string(level) + ", " + size_text +
           cap_text;
    note(name);
    const Bytes& b = s.dicts[d];
    n = BRISK_compress_usingDict(z, dst.get(), cap, in.data(), in.size(), b.data(), b.size(), level);
    if (too_small(n, cap < bound)) {
      s.last_input = in;
      return true;
    }
    if (!must(n, name, &skipped)) return false;
    if (!skipped && !check(name, made_bytes(n), in, b)) return false;
  } else if (api == 4) {
    State::Prepared* p = pick_prepared();
    if (p == nullptr) {
      *why = "a prepared dictionary was not made";
      return false;
    }
    name = "one call with prepared " + p->how + ", " + size_text + cap_text;
    note(name);
    if (c.below(2) == 0) {
      n = BRISK_compress_usingCompDict(z, dst.get(), cap, in.data(), in.size(), p->cd);
    } else {
      const FrameParams fp{c.below(2), c.below(2), c.below(2)};
      n = BRISK_compress_usingCompDict_advanced(z, dst.get(), cap, in.data(), in.size(), p->cd, fp);
    }
    if (too_small(n, cap < bound)) {
      s.last_input = in;
      return true;
    }
    if (!must(n, name, &skipped)) return false;
    if (!skipped && !check(name, made_bytes(n), in, s.dicts[p->dict])) return false;
  } else if (api == 5) {
    const int level = c.between(-7, 22);
    name = "one call at level " + std::to_string(level) + ", " + size_text + cap_text;
    note(name);
    n = BRISK_compressWithCompressor(z, dst.get(), cap, in.data(), in.size(), level);
    if (too_small(n, cap < bound)) {
      s.last_input = in;
      return true;
    }
    if (!must(n, name, &skipped)) return false;
    if (!skipped && !check(name, made_bytes(n), in, none)) return false;
  } else {
    // Block by block: begun here, or on the side context and copied.
    const bool copied = api == 8;
    BRISK_Compressor* begun = copied ? s.side : z;
    // Begun for an unknown size: the highest levels' tables would take
    // hundreds of megabytes.
    const int level = c.between(-7, 16);
    const Bytes* dict = &none;
    std::size_t r = 0;
    std::uint64_t pledged = in.size();
    bool wrong = false;
    if (c.below(2) == 0) {
      const std::size_t d = pick_dict();
      dict = &s.dicts[d];
      name = "blocks with dictionary " + std::to_string(d) + " at level " + std::to_string(level);
      r = BRISK_compressBegin_usingDict(begun, dict->data(), dict->size(), level);
    } else {
      State::Prepared* p = pick_prepared();
      if (p == nullptr) {
        *why = "a prepared dictionary was not made";
        return false;
      }
      dict = &s.dicts[p->dict];
      name = "blocks with prepared " + p->how;
      if (c.below(2) == 0) {
        r = BRISK_compressBegin_usingCompDict(begun, p->cd);
      } else {
        const FrameParams fp{1, c.below(2), 0};
        if (!copied) {
          switch (c.extra(4)) {
            case 1: pledged = in.size() + 1; break;
            case 2: pledged = in.empty() ? 1 : in.size() - 1; break;
            case 3: pledged = in.size() + 600000; break;
            default: break;
          }
          wrong = pledged != in.size();
          name += ", pledged " + std::to_string(pledged);
        }
        r = BRISK_compressBegin_usingCompDict_advanced(begun, p->cd, fp, pledged);
      }
    }
    name += std::string(copied ? ", copied" : "") + ", " + size_text + cap_text;
    note(name);
    if (!must(r, name + ": begin", &skipped)) return false;
    if (!skipped && copied) {
      r = BRISK_copyCompressor(z, s.side, in.size());
      if (!must(r, name + ": copy", &skipped)) return false;
    }
    s.caller_open = !skipped;
    // A refusal for want of room or for a wrong pledge ends the frame, once
    // the call's piece went in: the context goes on to its next call, and
    // the buffer-less calls without a begin are refused. Only a first call
    // without room for the largest header (18 bytes) took nothing, and the
    // frame stays open.
    auto refused = [&](std::size_t res, bool first_call, std::size_t room) {
      if (too_small(res, cap_limited)) {
        s.caller_open = first_call && room < 18;
        return true;
      }
      if (wrong && BRISK_isError(res) && BRISK_getErrorCode(res) == ErrorCode::src_size_wrong) {
        note("  refused: " + err_name(res));
        s.caller_open = false;
        return true;
      }
      return false;
    };
    if (!skipped) {
      std::size_t pos = 0;
      std::size_t written = 0;
      while (in.size() - pos > 1) {
        const std::size_t piece = std::min<std::size_t>(in.size() - pos - 1, 1 + c.below(200000));
        r = BRISK_compressContinue(z, dst.get() + written, cap - written, in.data() + pos, piece);
        if (refused(r, pos == 0, cap - written)) {
          s.last_input = in;
          return true;
        }
        if (!must(r, name + ": continue", &skipped)) return false;
        if (skipped) break;
        written += r;
        pos += piece;
        if (c.exhausted()) break;
      }
      if (!skipped) {
        r = BRISK_compressEnd(z, dst.get() + written, cap - written, in.data() + pos, in.size() - pos);
        if (refused(r, pos == 0, cap - written)) {
          s.last_input = in;
          return true;
        }
        if (!must(r, name + ": end", &skipped)) return false;
        if (wrong && !skipped) {
          *why = name + ": a frame was made for the wrong pledge";
          return false;
        }
      }
      if (!skipped && !check(name, made_bytes(written + r), in, *dict)) return false;
      if (!skipped) s.caller_open = false;  // ended
    }
  }
  s.last_input = in;
  return true;
}

}  // namespace brisk_test
