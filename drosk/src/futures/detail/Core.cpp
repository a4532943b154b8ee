/*
 * Joins the two halves of a future, result and callback, through one atomic state: whichever of
 * setResult_ and setCallback_ comes second moves it to Done and calls doCallback. That runs the
 * callback at once, hands it to an executor, or parks it in a DeferredExecutor until setExecutor
 * or detach decides its fate. A core turned into a proxy passes its callback and executor on to
 * its target instead. attached_ counts the core's owners, callbackReferences_ the users of the
 * callback, and interrupt_ carries an exception or its handler the other way.
 */
#include "drosk/futures/detail/Core.h"

#include "drosk/futures/Future.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace drosk::futures::detail {

std::string tidyTypeName(std::string name) {
  constexpr std::string_view kStrings[] = {
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
      "std::basic_string<char, std::char_traits<char>, std::allocator<char> >",
  };
  // Both spellings contain a blank between closing brackets, so they must be replaced before those
  // blanks are removed below.
  for (auto spelled : kStrings)
    for (auto p = name.find(spelled); p != std::string::npos; p = name.find(spelled, p))
      name.replace(p, spelled.size(), "std::string");
  // The demangler puts a blank before a closing bracket that follows one.
  for (auto p = name.find("std::string >"); p != std::string::npos; p = name.find("std::string >", p))
    name.erase(p + 11, 1);
  for (auto p = name.find("> >"); p != std::string::npos; p = name.find("> >", p == 0 ? 0 : p - 1))
    name.erase(p + 1, 1);
  return name;
}

void terminate_unexpected_state(const char* op, long long state) noexcept {
  std::string text;
  // This function is noexcept, so a failed format is swallowed and termination goes ahead with an
  // empty text.
  try {
    text = fmt::format("{} unexpected state: {}", op, state);
  } catch (...) {
  }
  drosk::detail::terminate_raising_<std::logic_error>(text);
}

namespace {
[[noreturn]] void unexpected(const char* op, State s) noexcept {
  terminate_unexpected_state(op, static_cast<unsigned>(s));
}
[[noreturn]] void unexpected(const char* op, DeferredExecutor::State s) noexcept {
  terminate_unexpected_state(op, static_cast<std::int32_t>(s));
}
}  // namespace

// ---- deferred executor ----

void UniqueDeleter::operator()(DeferredExecutor* e) const noexcept {
  if (e) e->release();
}

DeferredWrapper DeferredExecutor::create() { return DeferredWrapper(new DeferredExecutor()); }

void DeferredExecutor::release() noexcept {
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    nested_.reset();
    executorToken_.reset();
    work_ = nullptr;
    delete this;
  }
}

void DeferredExecutor::runOrHand(KeepAlive&& completing, Work work) {
  if (completing.get() == executorToken_.get()) {
    work(std::move(completing));
    return;
  }
  KeepAlive token = executorToken_.copy();
  std::move(token).add(std::move(work));
}

void DeferredExecutor::addFrom(KeepAlive&& completing, Work work) {
  State s = state_.load(std::memory_order_acquire);
  switch (s) {
    case State::ExecutorSet: runOrHand(std::move(completing), std::move(work)); return;
    case State::Detached: return;
    case State::NoWork: {
      // Stored before the exchange, because setExecutor or detach may take work_ as soon as
      // WorkWaiting shows. If the exchange fails, neither has touched work_; it is taken back and
      // handled under the state that s now holds.
      work_ = std::move(work);
      if (state_.compare_exchange_strong(s, State::WorkWaiting, std::memory_order_acq_rel)) return;
      Work mine = std::move(work_);
      if (s == State::Detached) return;
      if (s == State::ExecutorSet) {
        runOrHand(std::move(completing), std::move(mine));
        return;
      }
      unexpected("DeferredExecutor::addFrom", s);
    }
    default: unexpected("DeferredExecutor::addFrom", s);
  }
}

void DeferredExecutor::setExecutor(KeepAlive token, bool runInline) {
  // Nested executors get their copies first, and with runInline false they add waiting work rather
  // than run it here.
  if (nested_) {
    auto nested = std::move(nested_);
    for (auto& n : *nested) n->setExecutor(token.copy(), false);
  }
  // Set before the state changes, since addFrom reads it once it sees ExecutorSet.
  executorToken_ = std::move(token);
  State s = state_.load(std::memory_order_acquire);
  if (s == State::NoWork && state_.compare_exchange_strong(s, State::ExecutorSet, std::memory_order_acq_rel))
    return;
  if (s == State::WorkWaiting && state_.compare_exchange_strong(s, State::ExecutorSet, std::memory_order_acq_rel)) {
    Work work = std::move(work_);
    KeepAlive copy = executorToken_.copy();
    if (runInline) work(std::move(copy));
    else std::move(copy).add(std::move(work));
    return;
  }
  unexpected("DeferredExecutor::setExecutor", s);
}

void DeferredExecutor::setNestedExecutors(std::vector<DeferredWrapper> executors) {
  // A plain field that setExecutor and detach read first, so it must be in place before either is
  // called.
  nested_ = std::make_unique<std::vector<DeferredWrapper>>(std::move(executors));
}

void DeferredExecutor::detach() {
  if (nested_) {
    auto nested = std::move(nested_);
    for (auto& n : *nested) n->detach();
  }
  State s = state_.load(std::memory_order_acquire);
  if (s == State::NoWork && state_.compare_exchange_strong(s, State::Detached, std::memory_order_acq_rel)) return;
  if (s == State::WorkWaiting && state_.compare_exchange_strong(s, State::Detached, std::memory_order_acq_rel)) {
    // Destroyed unrun on return, with all it captured.
    Work dropped = std::move(work_);
    return;
  }
  unexpected("DeferredExecutor::detach", s);
}

KeepAliveOrDeferred KeepAliveOrDeferred::copy() const {
  if (kind_ == Kind::Token) {
    // A fresh token whatever the source's flags were.
    return KeepAliveOrDeferred(KeepAlive(keepAlive_.get()));
  }
  if (!deferred_) return KeepAliveOrDeferred();
  return KeepAliveOrDeferred(deferred_->copy());
}

// ---- core ----

bool CoreBase::hasResult() const noexcept {
  const CoreBase* core = this;
  State s = core->state_.load(std::memory_order_acquire);
  while (s == State::Proxy) {
    // setProxy_ stores proxy_ before publishing Proxy, so the acquire load that saw the state also
    // sees the pointer.
    core = core->proxy_;
    s = core->state_.load(std::memory_order_acquire);
  }
  return (static_cast<std::uint8_t>(s) & kHasResultMask) != 0;
}

void CoreBase::setCallback_(Callback&& callback, Context&& context, InlineContinuation allowInline) {
  callback_ = std::move(callback);
  context_ = std::move(context);
  State s = state_.load(std::memory_order_acquire);
  if (s == State::Start) {
    const State target =
        allowInline == InlineContinuation::permit ? State::HasCallbackInline : State::HasCallback;
    // If a result arrives between the load and the exchange, s becomes HasResult and the branch
    // further down runs the callback from here.
    if (state_.compare_exchange_strong(s, target, std::memory_order_acq_rel)) return;
  }
  if (s == State::Proxy) {
    if (!state_.compare_exchange_strong(s, State::Empty, std::memory_order_acq_rel)) unexpected("setCallback", s);
    proxyCallback(State::Proxy);
    return;
  }
  if (s == State::HasResult) {
    if (!state_.compare_exchange_strong(s, State::Done, std::memory_order_acq_rel)) unexpected("setCallback", s);
    KeepAlive none;
    doCallback(std::move(none), State::HasResult);
    return;
  }
  unexpected("setCallback", s);
}

void CoreBase::setResult_(KeepAlive&& completingKA) {
  State s = state_.load(std::memory_order_acquire);
  if (s == State::Start) {
    // Publishes the result, which must be complete by now: another thread may run the callback on
    // it straight away.
    if (state_.compare_exchange_strong(s, State::HasResult, std::memory_order_acq_rel)) return;
  }
  if (s == State::HasCallback || s == State::HasCallbackInline) {
    const State prior = s;
    if (!state_.compare_exchange_strong(s, State::Done, std::memory_order_acq_rel)) unexpected("setResult", s);
    doCallback(std::move(completingKA), prior);
    return;
  }
  unexpected("setResult", s);
}

void CoreBase::doCallback(KeepAlive&& completingKA, State priorState) {
  KeepAliveOrDeferred executor = std::move(executor_);
  executor_ = KeepAliveOrDeferred();

  if (!executor) {
    // Holds the core through the callback, which may drop the last other owner; Cleanup gives the
    // count back even if the callback throws.
    attached_.fetch_add(1, std::memory_order_relaxed);
    struct Cleanup {
      CoreBase* core;
      ~Cleanup() {
        core->context_.reset();
        core->callback_ = nullptr;
        core->detachOne();
      }
    } cleanup{this};
    RequestContextScopeGuard guard(std::move(context_));
    callback_(*this, std::move(completingKA), nullptr);
    return;
  }

  // Dropping the token without HasCallbackInline keeps the comparisons with the target executor,
  // here and in runOrHand, from choosing to run the task in place.
  if (priorState != State::HasCallbackInline) completingKA.reset();

  // One count of each kind for guardRef, which keeps core and callback alive for the failure path
  // below, and one for taskRef, which travels with the task.
  attached_.fetch_add(2, std::memory_order_relaxed);
  callbackReferences_.fetch_add(2, std::memory_order_relaxed);
  CoreAndCallbackReference guardRef(this);
  CoreAndCallbackReference taskRef(this);
  auto task = [ref = std::move(taskRef)](KeepAlive&& ka) mutable {
    // Moved to a local so the references end with this run, not when the executor destroys the
    // task.
    CoreAndCallbackReference local(std::move(ref));
    CoreBase* core = local.getCore();
    {
      RequestContextScopeGuard guard(std::move(core->context_));
      core->callback_(*core, std::move(ka), nullptr);
    }
    local.detach();
  };

  exception_holder failure;
  try {
    if (DeferredExecutor* deferred = executor.getDeferredExecutor()) {
      deferred->addFrom(std::move(completingKA), std::move(task));
    } else {
      KeepAlive token = std::move(executor).stealKeepAlive();
      if (token.get() == completingKA.get()) {
        task(std::move(token));
      } else {
        std::move(token).add(std::move(task));
      }
    }
  } catch (...) {
    failure = exception_holder(std::current_exception());
  }
  // Handing over the task threw, so the callback runs here with the exception; otherwise whoever
  // waits on it would hear nothing.
  if (failure) {
    RequestContextScopeGuard guard(std::move(context_));
    callback_(*this, KeepAlive(), &failure);
  }
}

void CoreBase::proxyCallback(State priorState) {
  // The target may run the callback inside setCallback_, so it needs the executor first.
  proxy_->executor_ = std::move(executor_);
  executor_ = KeepAliveOrDeferred();
  proxy_->setCallback_(std::move(callback_), std::move(context_),
                       priorState == State::HasCallbackInline ? InlineContinuation::permit
                                                              : InlineContinuation::forbid);
  // Gives up this core's reference on the target, which may delete it, so nothing may use proxy_
  // after this.
  proxy_->detachOne();
  context_.reset();
  callback_ = nullptr;
}

void CoreBase::setProxy_(CoreBase* target) {
  proxy_ = target;
  State s = state_.load(std::memory_order_acquire);
  if (s == State::Start && state_.compare_exchange_strong(s, State::Proxy, std::memory_order_acq_rel)) {
    detachOne();
    return;
  }
  if (s == State::HasCallback || s == State::HasCallbackInline) {
    const State prior = s;
    if (!state_.compare_exchange_strong(s, State::Empty, std::memory_order_acq_rel)) unexpected("setCallback", s);
    proxyCallback(prior);
    // May delete this core, so it comes last.
    detachOne();
    return;
  }
  unexpected("setCallback", s);
}

void CoreBase::detachOne() noexcept {
  if (attached_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CoreBase::derefCallback() noexcept {
  if (callbackReferences_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    context_.reset();
    callback_ = nullptr;
  }
}

DeferredWrapper CoreBase::stealDeferredExecutor() noexcept {
  if (executor_.kind() == KeepAliveOrDeferred::Kind::Deferred) return std::move(executor_).stealDeferred();
  return DeferredWrapper();
}

void CoreBase::raise(exception_holder e) {
  if (hasResult()) return;
  // The low bits of interrupt_ tell what the rest points to: 0 nothing, 1 a handler, 2 an
  // undelivered exception, 3 closed, with the handler still owned if there is one. A handler at
  // 0x5000 gives 0x5001, and 0x5003 once raise has used it.
  std::uintptr_t word = interrupt_.load(std::memory_order_acquire);
  if ((word & kTagMask) == 2 || (word & kTagMask) == 3) return;
  if (word == 0) {
    auto* held = new exception_holder(std::move(e));
    std::uintptr_t expected = 0;
    if (interrupt_.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(held) | 2,
                                           std::memory_order_acq_rel))
      return;
    // Another thread changed the word first; the exception is taken back and delivered only if a
    // handler turned up.
    e = std::move(*held);
    delete held;
    word = expected;
    if ((word & kTagMask) != 1) return;
  }
  if ((word & kTagMask) == 1) {
    // Tag 3 is set before the call, so of several raises only one reaches the handler.
    if (!interrupt_.compare_exchange_strong(word, (word & ~kTagMask) | 3, std::memory_order_acq_rel)) return;
    reinterpret_cast<InterruptHandler*>(word & ~kTagMask)->handle(e);
  }
}

void CoreBase::setInterruptHandler(InterruptHandler* handler) {
  // Takes over the caller's reference to handler: it is either stored in interrupt_ or released.
  std::uintptr_t word = interrupt_.load(std::memory_order_acquire);
  for (;;) {
    if ((word & kTagMask) == 2) {
      // An interrupt was waiting: deliver it and keep the handler, terminal.
      if (!interrupt_.compare_exchange_weak(word, reinterpret_cast<std::uintptr_t>(handler) | 3,
                                            std::memory_order_acq_rel))
        continue;
      std::unique_ptr<exception_holder> held(reinterpret_cast<exception_holder*>(word & ~kTagMask));
      handler->handle(*held);
      return;
    }
    if (word != 0) {
      // A handler is already there (or the channel is closed): keep the first.
      handler->release();
      return;
    }
    if (interrupt_.compare_exchange_weak(word, reinterpret_cast<std::uintptr_t>(handler) | 1,
                                         std::memory_order_acq_rel))
      return;
  }
}

void CoreBase::initCopyInterruptHandlerFrom(const CoreBase& other) noexcept {
  const std::uintptr_t word = other.interrupt_.load(std::memory_order_acquire);
  const std::uintptr_t tag = word & kTagMask;
  auto* handler = reinterpret_cast<InterruptHandler*>(word & ~kTagMask);
  if ((tag == 1 || tag == 3) && handler) {
    handler->acquire();
    // Tag 1 even when the source has 3: an interrupt spent on other can still be raised here. The
    // plain store drops whatever interrupt_ held, so it must be empty and this core not yet
    // shared.
    interrupt_.store(reinterpret_cast<std::uintptr_t>(handler) | 1, std::memory_order_release);
  }
}

bool CoreBase::destroyDerived() noexcept {
  const State s = state_.load(std::memory_order_acquire);
  // True in the states where a result was set. Proxy still owns a reference on the target; in
  // Empty, proxyCallback has already given it up.
  switch (s) {
    case State::HasResult:
    case State::Done: return true;
    case State::Proxy: proxy_->detachOne(); return false;
    case State::Empty: return false;
    default: drosk::detail::terminate_raising_<std::logic_error>("~Core unexpected state");
  }
}

CoreBase::~CoreBase() {
  const std::uintptr_t word = interrupt_.load(std::memory_order_acquire);
  const std::uintptr_t tag = word & kTagMask;
  void* ptr = reinterpret_cast<void*>(word & ~kTagMask);
  // Tag 3 keeps its handler reference just like tag 1; an exception under tag 2 was never
  // delivered.
  if ((tag == 1 || tag == 3) && ptr) static_cast<InterruptHandler*>(ptr)->release();
  else if (tag == 2 && ptr) delete static_cast<exception_holder*>(ptr);
}

}  // namespace drosk::futures::detail
