// A log formatter whose header layout comes from a format string of named
// keys, for example "{L}{m:02d}{D:02d} {H:02d}:{M:02d}:{S:02d} {FILE}:{LINE}]":
//
//   L      level letter (V, I, W, E, C or F)    m, D      month, day
//   H, M, S  hour, minute, second (local time)  USECS     microseconds
//   THREAD thread identifier                    FILE      file base name
//   FIL    base name without its extension      FUN       function name
//   LINE   line number                          CTX       context string
//
// A key may carry a format spec after ':' ("{LINE:>5}"); "{{" and "}}" print
// braces. The header, followed by a blank, prefixes every line of a message.
// A colouring formatter wraps each message in the terminal colour of its
// level. Formatting is const and lock-free.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LogLevel.h"
#include "drosk/logging/LogWriterFactories.h"

namespace drosk {

// The header letter of a level: the first letter of VERBOSE, INFO, WARNING,
// ERROR, CRITICAL or FATAL.
char logLevelLetter(LogLevel level) noexcept;

class CustomLogFormatter final : public LogFormatter {
 public:
  // A bad format string throws std::runtime_error ("unknown format
  // argument \"KEY\"" or "unterminated format string").
  CustomLogFormatter(std::string_view format, bool colored);
  // A spec the formatter rejects throws from here.
  std::string formatMessage(const LogMessage& message, const LogCategory* handlerCategory) override;

  // The positional format the keys were translated into, ending in a blank
  // when not empty.
  const std::string& multiLineFormat() const noexcept { return multiLineFormat_; }

 private:
  void parseFormatString(std::string_view format);

  std::string multiLineFormat_;
  std::string singleLineFormat_;
  std::size_t staticEstimatedWidth_ = 0;
  std::size_t fileNameCount_ = 0;
  std::size_t fileNameNoExtCount_ = 0;
  std::size_t functionNameCount_ = 0;
  bool colored_;
};

// "log_format" (the format string) and "colored" ("always", "auto": when the
// writer is a terminal, or "never", the default).
class CustomLogFormatterFactory final : public LogFormatterFactory {
 public:
  enum class ColorMode { ALWAYS, AUTO, NEVER };
  bool processOption(std::string_view name, std::string_view value) override;
  // A bad format string fails here, when the handler is made.
  std::shared_ptr<LogFormatter> createFormatter(const std::shared_ptr<LogWriter>& writer) override;

 private:
  std::string format_;
  ColorMode colorMode_ = ColorMode::NEVER;
};

}  // namespace drosk
