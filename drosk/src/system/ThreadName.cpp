/*
 * Reads and sets thread names through pthread calls, turning a std::thread::id into a handle by
 * copying its bytes and refusing with false to rename a thread other than the caller.
 */
#include "drosk/system/ThreadName.h"

#include <algorithm>
#include <cstring>

namespace drosk {

namespace {

static_assert(sizeof(std::thread::id) == sizeof(pthread_t),
              "std::thread::id wraps the pthread handle");

pthread_t toPthread(std::thread::id id) {
  pthread_t thread;
  std::memcpy(&thread, &id, sizeof(thread));
  return thread;
}

}  // namespace

std::optional<std::string> getPThreadName(pthread_t thread) {
  char buf[16] = {};
  if (pthread_getname_np(thread, buf, sizeof(buf)) != 0) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> getThreadName(std::thread::id id) {
  // A default id names no thread, so it is answered before its bytes are taken for a handle.
  if (id == std::thread::id()) return std::nullopt;
  return getPThreadName(toPthread(id));
}

std::optional<std::string> getCurrentThreadName() { return getPThreadName(pthread_self()); }

bool setThreadName(pthread_t thread, std::string_view name) {
  char buf[16] = {};
  // At most 15 bytes are copied, so the zeroed sixteenth still ends the string.
  std::memcpy(buf, name.data(), std::min<std::size_t>(name.size(), 15));
  if (!pthread_equal(thread, pthread_self())) return false;
  return pthread_setname_np(thread, buf) == 0;
}

bool setThreadName(std::thread::id id, std::string_view name) {
  if (id != std::this_thread::get_id()) return false;
  return setThreadName(pthread_self(), name);
}

bool setThreadName(std::string_view name) { return setThreadName(pthread_self(), name); }

}  // namespace drosk
