/*
 * Gives executors their default behaviour, two singletons that run work on the calling thread, and
 * scoped guards recording whether blocking is forbidden. Queued work goes through a per-thread
 * slot, where a task added during another waits its turn. The guards form a linked list whose top
 * node holds the whole effective context, so a query reads just that node.
 */
#include "drosk/executors/Executor.h"

#include <deque>
#include <exception>

#include "../async/AsyncLog.h"
#include "drosk/ExceptionHolder.h"
#include "drosk/io/async/RequestContext.h"
#include "drosk/system/ThreadId.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk {

void Executor::addWithPriority(Func, std::int8_t) {
  throw std::runtime_error("addWithPriority() is not implemented for this Executor");
}

void Executor::keepAliveRelease() {
  async_detail::fatal("drosk/Executor",
                      "keepAliveRelease() should not be called for drosk::Executor types "
                      "which do not override keepAliveAcquire()");
}

// Must be called from inside a catch handler, since it reads the exception through
// std::current_exception(). A failure while describing or logging it is swallowed, as leaving a
// noexcept function would terminate.
void Executor::invokeCatchingExnsLog(std::string_view executorName) noexcept {
  try {
    const auto text = describeException(std::current_exception());
    async_detail::log('E', "drosk/Executor", executorName, " threw unhandled ",
                      std::string_view(text.data(), text.size()));
  } catch (...) {
  }
}

void ScheduledExecutor::scheduleAt(Func&&, TimePoint) { throw std::logic_error("unimplemented"); }

std::atomic<InlineExecutor*> InlineExecutor::cache{nullptr};

InlineExecutor& InlineExecutor::instance_slow() noexcept {
  static InlineExecutor instance;
  cache.store(&instance, std::memory_order_release);
  return instance;
}
DROSK_MAKE_AT_LOAD(InlineExecutor::instance());

namespace {

struct QueuedImmediateSlot {
  bool running = false;
  std::deque<QueuedImmediateExecutor::Task> queue;
};

QueuedImmediateSlot& queuedImmediateSlot() {
  thread_local QueuedImmediateSlot slot;
  return slot;
}

}  // namespace

QueuedImmediateExecutor& QueuedImmediateExecutor::instance() {
  static QueuedImmediateExecutor instance;
  return instance;
}
DROSK_MAKE_AT_LOAD(QueuedImmediateExecutor::instance());

// Runs f at once unless this thread is already inside add(); then f is queued and the outermost
// call drains it. If A adds B and C, and B adds D, the order is A, B, C, D.
void QueuedImmediateExecutor::add(Func f) {
  auto& slot = queuedImmediateSlot();
  if (slot.running) {
    slot.queue.push_back(Task{std::move(f), RequestContext::saveContext()});
    return;
  }
  slot.running = true;
  struct Clear {
    QueuedImmediateSlot& s;
    ~Clear() { s.running = false; }
  } clear{slot};
  try {
    f();
  } catch (...) {
    invokeCatchingExnsLog("QueuedImmediateExecutor");
  }
  if (slot.queue.empty()) return;
  RequestContextScopeGuard restore;
  while (!slot.queue.empty()) {
    // The reference survives a push_back by the running task, because a deque keeps references
    // valid when it grows at an end.
    Task& task = slot.queue.front();
    RequestContext::setContext(std::move(task.context));
    try {
      task.func();
    } catch (...) {
      invokeCatchingExnsLog("QueuedImmediateExecutor");
    }
    slot.queue.pop_front();
  }
}

namespace {

ExecutorBlockingGuard::Node emptyList;

ExecutorBlockingGuard::Node*& innermost() noexcept {
  void*& slot = detail::executorBlockingListSlot();
  if (!slot) slot = &emptyList;
  return reinterpret_cast<ExecutorBlockingGuard::Node*&>(slot);
}

}  // namespace

void ExecutorBlockingGuard::link() noexcept {
  Node*& top = innermost();
  // Starting from a copy of the enclosing context lets unset fields be inherited: an empty tag
  // keeps the outer tag, and a tracking guard within a prohibiting one still has
  // terminateOnBlocking set.
  node_.context = top->context;
  node_.prev = top;
  top = &node_;
}

ExecutorBlockingGuard::ExecutorBlockingGuard(PermitTag) noexcept {
  link();
  node_.context.blockingForbidden = false;
}

ExecutorBlockingGuard::ExecutorBlockingGuard(TrackTag, Executor* executor, std::string_view tag) noexcept {
  link();
  node_.context.blockingForbidden = true;
  node_.context.executor = executor;
  if (!tag.empty()) node_.context.tag = tag;
}

ExecutorBlockingGuard::ExecutorBlockingGuard(ProhibitTag, Executor* executor, std::string_view tag) noexcept {
  link();
  node_.context.blockingForbidden = true;
  node_.context.terminateOnBlocking = true;
  node_.context.executor = executor;
  if (!tag.empty()) node_.context.tag = tag;
}

ExecutorBlockingGuard::~ExecutorBlockingGuard() {
  Node*& top = innermost();
  // The nodes live inside the guards, so guards must end in reverse order of construction.
  if (top != &node_) detail::terminate_raising_<std::logic_error>("dtor mismatch");
  top = node_.prev;
}

std::optional<ExecutorBlockingContext> getExecutorBlockingContext() noexcept {
  const ExecutorBlockingGuard::Node* top = innermost();
  if (!top->context.blockingForbidden) return std::nullopt;
  return top->context;
}

}  // namespace drosk
