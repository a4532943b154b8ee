// Log statements: DROSK_LOG(LEVEL) << pieces; and the rate-limited form.
// A statement below its file's category level costs one relaxed load; the
// level is pushed into the statement's cache whenever the category's
// effective level changes. A FATAL statement ends the process after the
// message is written: it is for broken internal invariants, never for
// something a peer sent (report that as an error to the caller instead).
#pragma once

#include <atomic>
#include <sstream>
#include <string>
#include <string_view>

#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LogSite.h"
#include "drosk/logging/LoggerRegistry.h"

namespace drosk {

class LogStreamProcessor {
 public:
  struct AppendType {};
  struct InternalType {};

  LogStreamProcessor(LogCategory* category, LogLevel level, std::string_view filename, unsigned line,
                     std::string_view functionName, AppendType) noexcept
      : category_(category), level_(level), filename_(filename), line_(line), functionName_(functionName) {}
  LogStreamProcessor(LogCategory* category, LogLevel level, std::string_view filename, unsigned line,
                     std::string_view functionName, InternalType, std::string text) noexcept
      : category_(category),
        level_(level),
        filename_(filename),
        line_(line),
        functionName_(functionName),
        text_(std::move(text)) {}
  LogStreamProcessor(const LogStreamProcessor&) = delete;
  ~LogStreamProcessor() noexcept { logNow(); }

  std::ostream& stream() noexcept { return stream_; }

 private:
  void logNow() noexcept;

  LogCategory* category_;
  LogLevel level_;
  std::string_view filename_;
  unsigned line_;
  std::string_view functionName_;
  std::string text_;
  std::ostringstream stream_;
};

namespace logging {

constexpr LogLevel verboseLevel(unsigned n) noexcept {
  return static_cast<LogLevel>(static_cast<std::uint32_t>(LogLevel::DBG0) - n);
}

// The per-statement level cache and its first load.
struct LogSiteLevel {
  std::atomic<LogLevel> level{LogLevel::UNINITIALIZED};
  LogCategory* category = nullptr;
  std::atomic<bool> ready{false};

  bool enabled(LogLevel wanted, std::string_view file) {
    const auto cached = level.load(std::memory_order_relaxed);
    if (cached != LogLevel::UNINITIALIZED) return wanted >= cached;
    return wanted >= loadFull(file);
  }
  LogCategory* getCategory(std::string_view file) {
    if (!ready.load(std::memory_order_acquire)) loadFull(file);
    return category;
  }
  LogLevel loadFull(std::string_view file);
};

}  // namespace logging
}  // namespace drosk

// DROSK_LOG(INFO) << "text " << value;
#define DROSK_LOG(lvl) DROSK_LOG_AT(::drosk::LogLevel::lvl)

// The same with the level as an expression of type LogLevel, constant for
// the statement (its enabled state is cached per statement).
#define DROSK_LOG_AT(level)                                                                             \
  if (auto& drosk_log_site_ = []() -> ::drosk::logging::LogSiteLevel& {                                 \
        static ::drosk::logging::LogSiteLevel site;                                                     \
        return site;                                                                                    \
      }();                                                                                              \
      !drosk_log_site_.enabled((level), __FILE__)) {                                                    \
  } else                                                                                                \
    ::drosk::LogStreamProcessor(drosk_log_site_.getCategory(__FILE__), (level), __FILE__, __LINE__,      \
                                __func__, ::drosk::LogStreamProcessor::AppendType())                     \
        .stream()

// Numbered verbose diagnostics: level n is the debug level DBGn, shown
// when the file's category is set to DBGn or below (e.g. "drosk=DBG5").
#define DROSK_VLOG(n) DROSK_LOG_AT(::drosk::logging::verboseLevel(n))

// At most n messages per interval from this statement.
#define DROSK_LOG_RATE_LIMITED(lvl, n, interval)                                                  \
  if (!([]() -> ::drosk::logging::IntervalRateLimiter& {                                          \
        static ::drosk::logging::IntervalRateLimiter limiter(n, interval);                        \
        return limiter;                                                                           \
      }().check())) {                                                                             \
  } else                                                                                          \
    DROSK_LOG(lvl)
