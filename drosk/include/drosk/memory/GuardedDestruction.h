// Objects that may be destroyed from inside their own callbacks. destroy()
// while a DestructorGuard is alive only marks the object; the last guard
// to go deletes it. Single-threaded: the owning event-loop thread only.
#pragma once

#include <cstdint>

namespace drosk {

class GuardedDestructionBase {
 public:
  class DestructorGuard {
   public:
    explicit DestructorGuard(GuardedDestructionBase* obj) noexcept : obj_(obj) {
      if (obj_) ++obj_->guardCount_;
    }
    DestructorGuard(const DestructorGuard&) = delete;
    DestructorGuard& operator=(const DestructorGuard&) = delete;
    ~DestructorGuard() {
      if (obj_ && --obj_->guardCount_ == 0) obj_->onDelayedDestroy(true);
    }

   private:
    GuardedDestructionBase* obj_;
  };

  std::uint32_t getDestructorGuardCount() const noexcept { return guardCount_; }

 protected:
  virtual ~GuardedDestructionBase() = default;
  virtual void onDelayedDestroy(bool delayed) = 0;
  std::uint32_t guardCount_ = 0;
};

class GuardedDestruction : public GuardedDestructionBase {
 public:
  // Deletes the object now, or once the last guard goes. Objects must be
  // heap-allocated with new.
  virtual void destroy() {
    if (guardCount_ == 0) onDelayedDestroy(false);
    else destroyPending_ = true;
  }
  bool isDestroyPending() const noexcept { return destroyPending_; }

 protected:
  void onDelayedDestroy(bool delayed) override {
    if (!delayed || destroyPending_) {
      destroyPending_ = false;
      delete this;
    }
  }

 private:
  bool destroyPending_ = false;
};

}  // namespace drosk
