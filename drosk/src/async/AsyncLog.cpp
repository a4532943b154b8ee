/*
 * Builds one text line from severity, local time, thread id, source and text, and hands it to
 * standard error in one call. fatal logs with severity F and then aborts. A failed allocation
 * drops the line, because logLine must not throw.
 */
#include "AsyncLog.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "drosk/Diagnostics.h"
#include "drosk/system/LocalTime.h"
#include "drosk/system/ThreadId.h"

namespace drosk::async_detail {

void logLine(char severity, std::string_view where, std::string_view text) noexcept {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  const std::tm local = localTime(tv.tv_sec);
  char head[96];
  // With a 7-digit thread id and where cut to 40 bytes, the head takes at most 5+1+15+1+7+1+40+2 =
  // 72 bytes, so it fits and n equals the bytes stored.
  const int n = std::snprintf(head, sizeof head, "%c%02d%02d %02d:%02d:%02d.%06ld %7ld %.*s] ", severity,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                              static_cast<long>(tv.tv_usec), static_cast<long>(getOSThreadID()),
                              static_cast<int>(where.size() > 40 ? 40 : where.size()), where.data());
  std::string line;
  try {
    line.reserve(static_cast<std::size_t>(n) + text.size() + 1);
    line.append(head, static_cast<std::size_t>(n > 0 ? n : 0));
    line.append(text);
    line.push_back('\n');
  } catch (...) {
    return;
  }
  detail::writeStderr(line.data(), line.size());
}

void fatal(std::string_view where, std::string_view text) noexcept {
  logLine('F', where, text);
  std::abort();
}

}  // namespace drosk::async_detail
