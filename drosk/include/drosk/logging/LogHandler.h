// What categories deliver messages to: handlers, the formatters that turn
// a message into lines, and the factories that build handlers from options.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drosk/logging/LogConfig.h"
#include "drosk/logging/LogMessage.h"
#include "drosk/logging/LogWriter.h"
#include "drosk/system/File.h"

namespace drosk {

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual void handleMessage(const LogMessage& message, const LogCategory* handlerCategory) = 0;
  virtual void flush() = 0;
  virtual LogHandlerConfig getConfig() const = 0;
};

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  virtual std::string formatMessage(const LogMessage& message, const LogCategory* handlerCategory) = 0;
};

// "E0303 09:05:07.000123  1234 Foo.cpp:42] text", one header per line.
class GlogStyleFormatter final : public LogFormatter {
 public:
  explicit GlogStyleFormatter(bool logThreadName = false) : logThreadName_(logThreadName) {}
  std::string formatMessage(const LogMessage& message, const LogCategory* handlerCategory) override;

 private:
  bool logThreadName_;
};

// Filters by its own level, formats and writes; messages at or above the
// sync level are written before handleMessage returns.
class StandardLogHandler final : public LogHandler {
 public:
  StandardLogHandler(LogHandlerConfig config, std::shared_ptr<LogFormatter> formatter,
                     std::shared_ptr<LogWriter> writer, LogLevel syncLevel = LogLevel::FATAL);
  void handleMessage(const LogMessage& message, const LogCategory* handlerCategory) override;
  void flush() override { writer_->flush(); }
  LogHandlerConfig getConfig() const override { return config_; }
  LogLevel getLevel() const noexcept { return level_.load(); }
  void setLevel(LogLevel level) noexcept { level_.store(level); }
  const std::shared_ptr<LogWriter>& getWriter() const noexcept { return writer_; }

 private:
  std::atomic<LogLevel> level_{LogLevel::NONE};
  LogLevel syncLevel_;
  LogHandlerConfig config_;
  std::shared_ptr<LogFormatter> formatter_;
  std::shared_ptr<LogWriter> writer_;
};

using LogHandlerOptions = std::unordered_map<std::string, std::string>;

class LogHandlerFactory {
 public:
  virtual ~LogHandlerFactory() = default;
  virtual std::string_view getType() const = 0;
  virtual std::shared_ptr<LogHandler> createHandler(const LogHandlerOptions& options) = 0;
  virtual std::shared_ptr<LogHandler> updateHandler(const std::shared_ptr<LogHandler>&,
                                                    const LogHandlerOptions& options) {
    return createHandler(options);
  }
};

// Handlers writing to standard output or standard error. Option errors
// are collected and thrown together as std::invalid_argument.
class StreamLogHandlerFactory final : public LogHandlerFactory {
 public:
  std::string_view getType() const override { return "stream"; }
  std::shared_ptr<LogHandler> createHandler(const LogHandlerOptions& options) override;
};

// How an asynchronous writer on a file is made; the event-loop library
// installs it in every program that links it. Without it, asynchronous
// stream handlers are refused.
using AsyncWriterMaker = std::shared_ptr<LogWriter> (*)(File&& file, std::optional<std::size_t> maxBufferSize);
void setAsyncWriterMaker(AsyncWriterMaker maker) noexcept;

}  // namespace drosk
