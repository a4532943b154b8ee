/*
 * Forwards thread, process, fork and logging requests to the library's system layer, turning
 * missing thread names into empty strings and keeping logging exceptions from escaping.
 */
#include "SystemSeam.h"

#include <cstdlib>

#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/system/AtFork.h"
#include "drosk/system/ThreadId.h"
#include "drosk/system/ThreadName.h"

namespace drosk::io_detail {

std::uint64_t osThreadId() noexcept { return getOSThreadID(); }

void setCurrentThreadName(std::string_view name) noexcept { setThreadName(name); }

std::string threadName(pthread_t thread) {
  // A zero handle is answered here and never reaches the name lookup.
  if (thread == pthread_t{}) return {};
  return getPThreadName(thread).value_or(std::string());
}

std::string currentThreadName() { return getCurrentThreadName().value_or(std::string()); }

int processId() noexcept { return int(pid_from_cache()); }

void registerForkHandler(const void* id, Function<bool()> prepare, Function<void()> parent,
                         Function<void()> child) {
  // The id is the key of the registration; unregisterForkHandler() must get the same pointer.
  ForkHooks::registerHandler(const_cast<void*>(id), std::move(prepare), std::move(parent), std::move(child));
}

void unregisterForkHandler(const void* id) { ForkHooks::unregisterHandler(const_cast<void*>(id)); }

void awaitForkHandlersDone() { ForkHooks::list().awaitHandlersDone(); }

void logErrorText(std::string_view text) noexcept {
  // An exception leaving a noexcept function would end the process, so a failed log message is
  // dropped.
  try {
    DROSK_LOG(ERR) << text;
  } catch (...) {
  }
}

void logFatalText(std::string_view text) noexcept {
  try {
    DROSK_LOG(FATAL) << text;
  } catch (...) {
  }
  std::abort();  // reached only when the message could not be built
}

}  // namespace drosk::io_detail
