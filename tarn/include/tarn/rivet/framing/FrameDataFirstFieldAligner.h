// Aligns the first data field of an outgoing REQUEST_RESPONSE to the frame.
//
// A request whose payload asks for an alignment A (a power of two) and whose
// Binary-encoded data starts with a binary field laid out as
//   total length L (u32) | "PaddedV1" | padding length P (u32) | P bytes | value
// with the padding ending exactly where a buffer of the chain ends, gets its
// padding shortened so that the value starts at a multiple of A counted from
// the first byte of the frame on the wire. Nothing else is changed.
//
// A request that does not fit is written as it is; each reason is logged once
// per process. Only range errors (a payload too short for the fields read, or
// a rewrite past the end of the chain, "overflow") leave align() as
// exceptions; the frame keeps its payload then. Once the checks of the
// request pass, the payload's alignment request and protocol are cleared.
// Runs on the thread that owns the frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::rivet {

template <class Frame>
class FrameDataFirstFieldAligner {
 public:
  explicit FrameDataFirstFieldAligner(Frame& frame) noexcept : frame_(frame) {}
  void align();

 private:
  Frame& frame_;
};

}  // namespace tarn::rivet
