// The steps of a send that allocate (a callback, a processor, a request
// context, a stream table entry, a timer), counted so that a failure of
// each can be driven in turn: the tests arm the count through
// RivetClientTestPeer, and the step it reaches throws std::bad_alloc as the
// allocation itself would. Unarmed, a step only compares a counter.
//
// Every send catches what a step throws and ends the request through its
// callback, once, giving back what the request holds; nothing crosses the
// send.
//
// Part of RivetClient, which holds it by value; the connection's loop
// thread only.
#pragma once

#include <cstdint>
#include <new>

namespace tarn::rivet {
class RivetClientTestPeer;
}  // namespace tarn::rivet

namespace tarn::rivet::detail {

class SendSteps {
 public:
  // Marks a step that allocates; throws std::bad_alloc at the armed one.
  void step() {
    if (armed_ == 0 || --armed_ != 0) return;
    fired_ = true;
    throw std::bad_alloc();
  }

 private:
  friend class rivet::RivetClientTestPeer;
  // The n-th step from now fails (0: none).
  void failAt(std::uint32_t n) noexcept {
    armed_ = n;
    fired_ = false;
  }
  bool fired() const noexcept { return fired_; }

  std::uint32_t armed_ = 0;
  bool fired_ = false;
};

}  // namespace tarn::rivet::detail
