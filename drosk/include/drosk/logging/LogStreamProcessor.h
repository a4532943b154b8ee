// Log statements: DROSK_LOG(LEVEL) << pieces; and the rate-limited form.
// A statement below its file's category level costs one relaxed load; the
// level is pushed into the statement's cache whenever the category's
// effective level changes. A FATAL statement ends the process after the
// message is written: it is for broken internal invariants, never for
// something a peer sent (report that as an error to the caller instead).
#pragma once

#include <atomic>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LogSite.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/system/AtFork.h"

namespace drosk {

class LogStreamProcessor;

// The buffer of a statement's stream: it writes into a string it owns,
// which starts at 256 bytes and then grows by a quarter of its size; the
// put area always covers the string's unwritten tail. When the string
// cannot grow, the stream sees end-of-file and drops the rest of the
// statement, keeping what was written so far.
class LogStreamBuffer : public std::streambuf {
 public:
  LogStreamBuffer() = default;
  LogStreamBuffer(const LogStreamBuffer&) = delete;
  LogStreamBuffer& operator=(const LogStreamBuffer&) = delete;

  bool empty() const noexcept { return str_.empty(); }
  // The written text, moved out; the buffer is empty afterwards.
  std::string extractString() {
    str_.resize(static_cast<std::size_t>(pptr() - str_.data()));
    setp(nullptr, nullptr);
    return std::move(str_);
  }
  // The string's current size: written bytes and the unwritten tail.
  std::size_t capacity() const noexcept { return str_.size(); }

  int_type overflow(int_type c) override;

 private:
  std::string str_;
};

namespace logging_detail {
// The first base of a statement's stream: the stream is made inside the
// runtime's locale section (drosk/system/AtFork.h), from this base's
// construction to made(). Virtual, so that it comes before the stream's
// own virtual base, whose construction takes the runtime's locale lock.
class MadeInsideLocaleSection {
 protected:
  MadeInsideLocaleSection() noexcept : inside_(detail::runtimeLocaleSection()) {}
  void made() noexcept { inside_.leave(); }

 private:
  detail::ForkAwareSection::Inside inside_;
};
}  // namespace logging_detail

// The output stream of one statement; it knows the processor it belongs to.
class LogStream : private virtual logging_detail::MadeInsideLocaleSection, public std::ostream {
 public:
  explicit LogStream(LogStreamProcessor* processor) : std::ostream(nullptr), processor_(processor) {
    rdbuf(&buffer_);
    made();
  }
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  LogStreamProcessor* getProcessor() const noexcept { return processor_; }
  LogStreamBuffer* getBuffer() noexcept { return &buffer_; }
  bool empty() const noexcept { return buffer_.empty(); }
  std::string extractString() { return buffer_.extractString(); }

 private:
  LogStreamBuffer buffer_;
  LogStreamProcessor* processor_;
};

// Turns one finished statement into a message and admits it to its
// category, when destroyed (or at once, for a fatal statement). Text given
// at construction comes first, streamed text after it. Belongs to one
// thread for one statement.
class LogStreamProcessor {
 public:
  struct AppendType {};
  struct InternalType {};

  LogStreamProcessor(LogCategory* category, LogLevel level, std::string_view filename, unsigned lineNumber,
                     std::string_view functionName, AppendType) noexcept
      : category_(category),
        level_(level),
        filename_(filename),
        lineNumber_(lineNumber),
        functionName_(functionName),
        stream_(this) {}
  LogStreamProcessor(LogCategory* category, LogLevel level, std::string_view filename, unsigned lineNumber,
                     std::string_view functionName, InternalType, std::string text) noexcept
      : category_(category),
        level_(level),
        filename_(filename),
        lineNumber_(lineNumber),
        functionName_(functionName),
        message_(std::move(text)),
        stream_(this) {}
  // The category resolves through the site's info on first use.
  LogStreamProcessor(LogSiteCategoryInfo<true>* categoryInfo, LogLevel level, std::string_view categoryName,
                     bool isCategoryNameExplicit, std::string_view filename, unsigned lineNumber,
                     std::string_view functionName, AppendType) noexcept
      : LogStreamProcessor(resolve(categoryInfo, categoryName, isCategoryNameExplicit), level, filename, lineNumber,
                           functionName, AppendType()) {}
  LogStreamProcessor(LogSiteCategoryInfo<true>* categoryInfo, LogLevel level, std::string_view categoryName,
                     bool isCategoryNameExplicit, std::string_view filename, unsigned lineNumber,
                     std::string_view functionName, InternalType, std::string text) noexcept
      : LogStreamProcessor(resolve(categoryInfo, categoryName, isCategoryNameExplicit), level, filename, lineNumber,
                           functionName, InternalType(), std::move(text)) {}
  // The category is the one the file's info was loaded with.
  LogStreamProcessor(LogSiteFileScopeInfo* fileScopeInfo, LogLevel level, std::string_view filename,
                     unsigned lineNumber, std::string_view functionName, AppendType) noexcept
      : LogStreamProcessor(fileScopeInfo->category, level, filename, lineNumber, functionName, AppendType()) {}
  LogStreamProcessor(LogSiteFileScopeInfo* fileScopeInfo, LogLevel level, std::string_view filename,
                     unsigned lineNumber, std::string_view functionName, InternalType, std::string text) noexcept
      : LogStreamProcessor(fileScopeInfo->category, level, filename, lineNumber, functionName, InternalType(),
                           std::move(text)) {}
  LogStreamProcessor(const LogStreamProcessor&) = delete;
  LogStreamProcessor& operator=(const LogStreamProcessor&) = delete;
  ~LogStreamProcessor() noexcept { logNow(); }

  LogStream& stream() noexcept { return stream_; }

  // Builds the message and admits it (a FATAL message ends the process).
  // An exception here ends the process.
  void logNow() noexcept;

  // The statement's whole text: the text given at construction followed by
  // what was streamed, moved out of both.
  std::string extractMessageString(LogStream& stream) noexcept;

 private:
  static LogCategory* resolve(LogSiteCategoryInfo<true>* info, std::string_view name, bool isNameExplicit) noexcept;

  LogCategory* category_;
  LogLevel level_;
  std::string_view filename_;
  unsigned lineNumber_;
  std::string_view functionName_;
  std::string message_;
  LogStream stream_;
};

// Ends a statement expression. The fatal form (chosen when the level is
// FATAL at compile time) logs at once and then ends the process, so the
// statement never returns whatever its category would do.
template <bool IsFatal>
class LogStreamVoidify {
 public:
  void operator&(std::ostream&) noexcept {}
};
template <>
class LogStreamVoidify<true> {
 public:
  [[noreturn]] void operator&(std::ostream& stream) noexcept;
};

namespace logging {

constexpr LogLevel verboseLevel(unsigned n) noexcept {
  return static_cast<LogLevel>(static_cast<std::uint32_t>(LogLevel::DBG0) - n);
}

constexpr bool isFatalAtCompileTime(LogLevel level) noexcept { return level == LogLevel::FATAL; }

// The statics of one statement site: its level cache and its category.
struct LogStatementSite {
  LogSiteLevelInfo<true> level;
  LogSiteCategoryInfo<true> category;
};

// A fatal statement whose category is set above FATAL still ends the
// process, without a message.
[[noreturn]] void fatalStatementDisabled() noexcept;

}  // namespace logging
}  // namespace drosk

// DROSK_LOG(INFO) << "text " << value;
#define DROSK_LOG(lvl) \
  DROSK_LOG_IMPL(::drosk::LogLevel::lvl, ::drosk::logging::isFatalAtCompileTime(::drosk::LogLevel::lvl))

// The same with the level as an expression of type LogLevel.
#define DROSK_LOG_AT(level) DROSK_LOG_IMPL((level), false)

// One statement site: per-site level cache and category (statics), the
// enabled test, then a processor that logs at the end of the statement.
#define DROSK_LOG_IMPL(dlvl, dfatal) DROSK_LOG_IMPL_ADMIT((dlvl), (dfatal), true)

// The same, with `admit` asked only once the statement is enabled: a
// refusal drops the message.
#define DROSK_LOG_IMPL_ADMIT(dlvl, dfatal, admit)                                                             \
  if (auto& drosk_log_site_ = []() -> ::drosk::logging::LogStatementSite& {                                   \
        static ::drosk::logging::LogStatementSite site;                                                       \
        return site;                                                                                          \
      }();                                                                                                    \
      !drosk_log_site_.level.check((dlvl), __FILE__, false, nullptr)) {                                       \
    if constexpr (dfatal) ::drosk::logging::fatalStatementDisabled();                                         \
  } else if (!(admit)) {                                                                                      \
  } else                                                                                                      \
    ::drosk::LogStreamVoidify<(dfatal)>{} &                                                                   \
        ::drosk::LogStreamProcessor(&drosk_log_site_.category, (dlvl), __FILE__, false, __FILE__, __LINE__,   \
                                    __func__, ::drosk::LogStreamProcessor::AppendType())                      \
            .stream()

// Numbered verbose diagnostics: level n is the debug level DBGn, shown
// when the file's category is set to DBGn or below (e.g. "drosk=DBG5").
#define DROSK_VLOG(n) DROSK_LOG_AT(::drosk::logging::verboseLevel(n))

// At most n messages per interval from this statement. Only messages the
// statement's level lets through count against the limit.
#define DROSK_LOG_RATE_LIMITED(lvl, n, interval)                                                           \
  DROSK_LOG_IMPL_ADMIT(::drosk::LogLevel::lvl, ::drosk::logging::isFatalAtCompileTime(::drosk::LogLevel::lvl), \
                       ([]() -> ::drosk::logging::IntervalRateLimiter& {                                    \
                         static ::drosk::logging::IntervalRateLimiter limiter(n, interval);                 \
                         return limiter;                                                                    \
                       }().check()))
