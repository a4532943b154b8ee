// The few system services the loop and the log writers need: thread ids
// and names, the process id, fork handlers and diagnostics, in the forms
// the loop uses, served by the library's system layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>

#include "drosk/Conv.h"
#include "drosk/Function.h"

namespace drosk::io_detail {

// The calling thread's kernel thread id.
std::uint64_t osThreadId() noexcept;
// Names the calling thread (first 15 bytes).
void setCurrentThreadName(std::string_view name) noexcept;
// The name of a thread of this process, empty when it cannot be read.
std::string threadName(pthread_t thread);
std::string currentThreadName();
// The process id, refreshed in a forked child.
int processId() noexcept;

// Handlers run around fork() in the forking thread: prepare before,
// parent and child after. Registered per identity.
void registerForkHandler(const void* id, Function<bool()> prepare, Function<void()> parent,
                         Function<void()> child);
void unregisterForkHandler(const void* id);
// For a thread that a child handler starts: returns once the fork's
// handlers have all run.
void awaitForkHandlersDone();

// Error diagnostics on standard error.
void logErrorText(std::string_view text) noexcept;
template <class... Args>
void logError(const Args&... args) noexcept {
  try {
    logErrorText(to<std::string>(args...));
  } catch (...) {
  }
}

// A broken invariant: "Check failed: " and the pieces (the condition, a
// blank, then what it means) as one FATAL message, which ends the process.
[[noreturn]] void logFatalText(std::string_view text) noexcept;
template <class... Args>
[[noreturn]] void checkFailed(const Args&... args) noexcept {
  std::string text;
  try {
    text = to<std::string>("Check failed: ", args...);
  } catch (...) {
  }
  logFatalText(text);
}

}  // namespace drosk::io_detail
