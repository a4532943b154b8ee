// A baton for coroutines: the word is the baton's own address once posted,
// null while nobody waits, else the newest suspended awaiter of a linked
// list. A post resumes the awaiters newest first.
#pragma once

#include <atomic>
#include <coroutine>

namespace drosk::coro {

class Baton {
 public:
  class WaitOperation {
   public:
    explicit WaitOperation(const Baton& baton) noexcept : baton_(baton) {}
    bool await_ready() const noexcept { return baton_.ready(); }
    bool await_suspend(std::coroutine_handle<> h) noexcept {
      awaiter_ = h;
      return baton_.waitImpl(this);
    }
    void await_resume() noexcept {}

   protected:
    friend class Baton;
    void resume() { awaiter_.resume(); }

    const Baton& baton_;
    std::coroutine_handle<> awaiter_;
    WaitOperation* next_ = nullptr;
  };

  Baton() noexcept = default;
  Baton(const Baton&) = delete;
  Baton& operator=(const Baton&) = delete;

  bool ready() const noexcept { return state_.load(std::memory_order_acquire) == posted(); }
  WaitOperation operator co_await() const noexcept { return WaitOperation(*this); }

  void post() noexcept {
    void* old = state_.exchange(posted(), std::memory_order_acq_rel);
    if (old == posted()) return;
    for (auto* op = static_cast<WaitOperation*>(old); op != nullptr;) {
      WaitOperation* next = op->next_;
      op->resume();
      op = next;
    }
  }
  void reset() noexcept {
    void* p = posted();
    state_.compare_exchange_strong(p, nullptr, std::memory_order_relaxed);
  }

  // True when the operation was queued (the awaiter must suspend); false
  // when the baton is already posted.
  bool waitImpl(WaitOperation* op) const noexcept {
    void* w = state_.load(std::memory_order_acquire);
    while (w != posted()) {
      op->next_ = static_cast<WaitOperation*>(w);
      if (state_.compare_exchange_weak(w, op, std::memory_order_release, std::memory_order_acquire)) return true;
    }
    return false;
  }

 private:
  void* posted() const noexcept { return const_cast<Baton*>(this); }
  mutable std::atomic<void*> state_{nullptr};
};

}  // namespace drosk::coro
