// The stream ids one connection hands out to the requests it starts: odd,
// from 1 up to 2^31 - 1, then from 1 again. After the first wrap an id
// still in use (an open stream, a request waiting for its response) is
// skipped, so two live requests never share an id.
//
// Part of RivetClient, which holds it by value; not thread-safe (it runs on
// the connection's loop thread).
#pragma once

#include <cstdint>

#include "tarn/rivet/framing/Frames.h"

namespace tarn::rivet::detail {

class StreamIds {
 public:
  static constexpr std::uint32_t kMaxStreamId = 0x7FFFFFFF;

  // first: the id handed out first (odd).
  explicit StreamIds(std::uint32_t first = 1) noexcept : nextStreamId_(first) {}

  // The next id. inUse(std::uint32_t) says whether an id is still held; it
  // is asked only after the wrap. At least one id must be free.
  template <class InUse>
  StreamId next(InUse&& inUse) {
    for (;;) {
      const std::uint32_t id = nextStreamId_;
      if (id >= kMaxStreamId) {
        nextStreamId_ = 1;
        hitMaxStreamId_ = true;
      } else {
        nextStreamId_ = id + 2;
      }
      if (hitMaxStreamId_ && inUse(id)) continue;
      return StreamId(id);
    }
  }

 private:
  std::uint32_t nextStreamId_;
  bool hitMaxStreamId_ = false;
};

}  // namespace tarn::rivet::detail
