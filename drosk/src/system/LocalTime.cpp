#include "drosk/system/LocalTime.h"

#include <time.h>

#include <mutex>

#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk {

namespace {

// Made at load time and never destroyed, so that a line logged by a static
// object's destructor at exit still converts its time.
union TimeZoneLock {
  TimeZoneLock() : mutex() {}
  ~TimeZoneLock() {}
  ShortForkAwareMutex mutex;
} gTimeZoneLock;

}  // namespace

std::tm localTime(std::time_t seconds) noexcept {
  std::tm t{};
  std::lock_guard g(gTimeZoneLock.mutex);
  if (::localtime_r(&seconds, &t) == nullptr) t = {};
  return t;
}

}  // namespace drosk
