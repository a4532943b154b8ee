// One log message: where it came from, its level, its time and its text,
// with control bytes and backslashes escaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "drosk/logging/LogLevel.h"

namespace drosk {

class LogCategory;

class LogMessage {
 public:
  LogMessage(const LogCategory* category, LogLevel level, std::string_view filename, unsigned lineNumber,
             std::string_view functionName, std::string msg);
  // The same with a given time, for replayed messages.
  LogMessage(const LogCategory* category, LogLevel level, std::chrono::system_clock::time_point timestamp,
             std::string_view filename, unsigned lineNumber, std::string_view functionName, std::string msg);

  const LogCategory* getCategory() const noexcept { return category_; }
  LogLevel getLevel() const noexcept { return level_; }
  std::string_view getFileName() const noexcept { return filename_; }
  std::string_view getFileBaseName() const noexcept;
  unsigned getLineNumber() const noexcept { return lineNumber_; }
  std::string_view getFunctionName() const noexcept { return functionName_; }
  std::chrono::system_clock::time_point getTimestamp() const noexcept { return timestamp_; }
  std::uint64_t getThreadID() const noexcept { return threadId_; }
  // The escaped text (the raw text when nothing needed escaping).
  const std::string& getMessage() const noexcept { return message_.empty() ? rawMessage_ : message_; }
  const std::string& getRawMessage() const noexcept { return rawMessage_; }
  bool containsNewlines() const noexcept { return numNewlines_ != 0; }
  std::size_t getNumNewlines() const noexcept { return numNewlines_; }
  // The context callbacks' output, escaped like the text.
  const std::string& getContextString() const noexcept { return contextString_; }

  // Backslashes doubled, control bytes other than tab and newline as \xNN;
  // empty when nothing needed escaping.
  static std::string escape(std::string_view text, std::size_t* newlines = nullptr);
  // The same for a one-line header field, where a newline is escaped too.
  static std::string escapeField(std::string_view text);

 private:
  const LogCategory* category_;
  LogLevel level_;
  std::uint64_t threadId_;
  std::chrono::system_clock::time_point timestamp_;
  std::string_view filename_;
  unsigned lineNumber_;
  std::string_view functionName_;
  std::string rawMessage_;
  std::string message_;
  std::size_t numNewlines_ = 0;
  std::string contextString_;
};

}  // namespace drosk
