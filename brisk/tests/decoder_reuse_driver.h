// Drives one decoding context through a long sequence of calls chosen by a
// source of choices (reuse_driver.h): prefixes, dictionaries raw and full,
// by copy and by reference, prepared ones, parameters, resets of each
// scope, and frames decoded in one call, streamed in pieces, step by step
// and on a copy, with faults put in: a byte changed, a bad magic, the
// reserved bit, a frame cut short, output too small, a frame left
// half-fed, a skippable frame, memory refused. Every attempt is decoded
// again by a fresh context given exactly what the caller gave for that
// attempt (a prefix serves the attempt it was given for, whatever its
// end), on the same path with the same pieces, and the two outcomes (the
// bytes made and the error) must be the same; a frame left intact must
// decode to its content. Between attempts, the calls that need a begun
// frame are made without one on freed input and must be refused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "reuse_driver.h"

namespace brisk_test {

class DecoderReuseDriver {
 public:
  DecoderReuseDriver();
  ~DecoderReuseDriver();
  DecoderReuseDriver(const DecoderReuseDriver&) = delete;
  DecoderReuseDriver& operator=(const DecoderReuseDriver&) = delete;

  // One call or attempt. False when the context's outcome differs from the
  // fresh one's, or a call answers other than it must; `why` then says how.
  bool step(Choices& c, std::string* why);

  std::size_t attempts() const { return attempts_; }
  const std::vector<std::string>& log() const { return log_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::size_t attempts_ = 0;
  std::vector<std::string> log_;
};

}  // namespace brisk_test
