// The request context a piece of work runs under: a per-thread current
// value (a shared pointer, possibly null) that queued callbacks, timeouts
// and cross-thread tasks capture when they are queued and make current
// while they run. Only the handle is kept here; what a context carries is
// up to its owner.
#pragma once

#include <memory>

namespace drosk {

class RequestContext {
 public:
  virtual ~RequestContext() = default;

  // A copy of the calling thread's current context (may be null).
  static std::shared_ptr<RequestContext> saveContext() noexcept { return current(); }

  // Makes ctx current on the calling thread and returns the previous one.
  static std::shared_ptr<RequestContext> setContext(std::shared_ptr<RequestContext> ctx) noexcept {
    std::shared_ptr<RequestContext> previous = std::move(current());
    current() = std::move(ctx);
    return previous;
  }

 private:
  static std::shared_ptr<RequestContext>& current() noexcept {
    thread_local std::shared_ptr<RequestContext> value;
    return value;
  }
};

// Saves the current context on construction (optionally making another one
// current) and puts the saved one back on destruction.
class RequestContextScopeGuard {
 public:
  RequestContextScopeGuard() : saved_(RequestContext::saveContext()) {}
  explicit RequestContextScopeGuard(std::shared_ptr<RequestContext> ctx)
      : saved_(RequestContext::setContext(std::move(ctx))) {}
  ~RequestContextScopeGuard() { RequestContext::setContext(std::move(saved_)); }
  RequestContextScopeGuard(const RequestContextScopeGuard&) = delete;
  RequestContextScopeGuard& operator=(const RequestContextScopeGuard&) = delete;

 private:
  std::shared_ptr<RequestContext> saved_;
};

}  // namespace drosk
