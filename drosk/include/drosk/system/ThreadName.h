// Thread names, within the system's limit of 15 bytes. A thread may only
// name itself: asking to name another thread returns false and changes
// nothing. None of these throw.
#pragma once

#include <pthread.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace drosk {

inline constexpr bool canSetCurrentThreadName() noexcept { return true; }
inline constexpr bool canSetOtherThreadName() noexcept { return false; }

// The thread's name; empty when the system cannot tell (for the null
// thread id too).
std::optional<std::string> getPThreadName(pthread_t thread);
std::optional<std::string> getThreadName(std::thread::id id);
std::optional<std::string> getCurrentThreadName();

// Names the calling thread with the first 15 bytes of name. true when the
// name was set; false when thread is another thread.
bool setThreadName(pthread_t thread, std::string_view name);
bool setThreadName(std::thread::id id, std::string_view name);
bool setThreadName(std::string_view name);

}  // namespace drosk
