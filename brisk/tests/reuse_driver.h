// Drives one compression context through a long sequence of calls chosen
// by a source of choices (a seeded generator, or a fuzzer's bytes): levels
// and parameters, resets of each scope, dictionaries of every kind (raw and
// full, loaded by copy or by reference, prefixes, prepared dictionaries made
// for a level, from explicit parameters or with the dedicated search table,
// attached, copied or reloaded), frames through every entry (one call,
// streamed with or without a pledged size, block by block, the one-shot
// dictionary calls, a copied context), workers switched on and off. Every
// frame is decoded by the library's decoder with the dictionary it was made
// with and compared with its input. Frames also end in the other ways a
// caller meets: a destination too small (and the context used again), a
// pledged size that is wrong (the frame must fail, never be made), a frame
// left after its first call; and frames come from the sequence calls, with
// the context's dictionary or prefix, from the context's own parse or
// another.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace brisk_test {

using Bytes = std::vector<std::uint8_t>;

class Choices {
 public:
  virtual ~Choices() = default;
  // A value in [0, n); n > 0.
  virtual std::uint32_t below(std::uint32_t n) = 0;
  // Nothing more to choose from (a fuzzer's bytes are used up).
  virtual bool exhausted() const = 0;
  // A value in [0, n) for the choices added after the first fuzzer seeds
  // were kept (destinations, pledges, frames left, the sequence calls): 0
  // keeps a call as those seeds made it. A fuzzer's input carries these in
  // a stream of their own, so the earlier seeds replay unchanged.
  virtual std::uint32_t extra(std::uint32_t n) { return below(n); }
  std::int32_t between(std::int32_t lo, std::int32_t hi) {
    return lo + static_cast<std::int32_t>(below(static_cast<std::uint32_t>(hi - lo + 1)));
  }
};

class RandomChoices : public Choices {
 public:
  explicit RandomChoices(std::uint32_t seed) : rng_(seed) {}
  std::uint32_t below(std::uint32_t n) override { return static_cast<std::uint32_t>(rng_() % n); }
  bool exhausted() const override { return false; }

 private:
  std::mt19937 rng_;
};

// Reads choices from bytes, little-endian, as many as n needs; zeros once
// they are used up. The extra choices come from bytes of their own.
class ByteChoices : public Choices {
 public:
  ByteChoices(const std::uint8_t* data, std::size_t size, const std::uint8_t* extra = nullptr,
              std::size_t extra_size = 0)
      : data_(data), size_(size), extra_(extra), extra_size_(extra_size) {}
  std::uint32_t below(std::uint32_t n) override { return take(data_, size_, &pos_, n); }
  std::uint32_t extra(std::uint32_t n) override { return take(extra_, extra_size_, &extra_pos_, n); }
  bool exhausted() const override { return pos_ >= size_; }

 private:
  static std::uint32_t take(const std::uint8_t* data, std::size_t size, std::size_t* pos, std::uint32_t n);
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  const std::uint8_t* extra_;
  std::size_t extra_size_;
  std::size_t extra_pos_ = 0;
};

// Passes on the choices of another source and keeps them in the fuzzer's
// input format (see fuzz/context_reuse_fuzz.cpp), so that a seeded run can
// become a fuzzer seed.
class RecordingChoices : public Choices {
 public:
  explicit RecordingChoices(Choices& from) : from_(from) {}
  std::uint32_t below(std::uint32_t n) override { return keep(from_.below(n), n, &main_); }
  std::uint32_t extra(std::uint32_t n) override { return keep(from_.extra(n), n, &extra_); }
  bool exhausted() const override { return false; }
  // Byte 0 (`first`), the extra choices' length and bytes, the rest; empty
  // when the extra choices outgrew their 255 bytes.
  Bytes input(std::uint8_t first) const;

 private:
  static std::uint32_t keep(std::uint32_t v, std::uint32_t n, Bytes* to);
  Choices& from_;
  Bytes main_;
  Bytes extra_;
};

struct MadeFrame {
  std::string name;  // how it was made
  Bytes frame;
  Bytes content;
  Bytes dict;  // empty: decoded without one
};

struct DriverLimits {
  std::size_t max_frame_size = 1300000;  // the largest input of one frame
  int max_workers = 3;
  bool static_context = false;                      // the context lives in caller memory
  std::size_t static_size = std::size_t{48} << 20;  // and this much of it
  bool small_dicts = false;                         // dictionaries of a few kilobytes
};

// The call-sequence fuzzer's limits: small frames, dictionaries and arena.
inline constexpr int kFuzzCalls = 12;
DriverLimits fuzz_limits(bool static_context);

class ReuseDriver {
 public:
  explicit ReuseDriver(DriverLimits limits);
  ~ReuseDriver();
  ReuseDriver(const ReuseDriver&) = delete;
  ReuseDriver& operator=(const ReuseDriver&) = delete;

  // One call. False when a frame the library reported as made does not
  // decode to its input, or a call that must succeed fails; `why` then says
  // what happened. A frame made is appended to `made` when it is not null.
  bool step(Choices& c, std::vector<MadeFrame>* made, std::string* why);

  std::size_t frames() const { return frames_; }
  // What the calls so far were, one line each (for a failure report).
  const std::vector<std::string>& log() const { return log_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::size_t frames_ = 0;
  std::vector<std::string> log_;
};

}  // namespace brisk_test
