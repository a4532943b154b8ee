// What turns handler options into log writers: the option parsers of the
// file writer, the standard-stream writer and the glog-style formatter,
// and the writer that writes each message at once in the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drosk/logging/LogWriter.h"
#include "drosk/system/File.h"

namespace drosk {

class LogFormatter;
class LogHandler;

// The options of a handler that select and configure its formatter.
class LogFormatterFactory {
 public:
  virtual ~LogFormatterFactory() = default;
  // Whether the option was this factory's; a bad value throws
  // std::invalid_argument.
  virtual bool processOption(std::string_view name, std::string_view value) = 0;
  virtual std::shared_ptr<LogFormatter> createFormatter(const std::shared_ptr<LogWriter>& writer) = 0;
};

class FileWriterFactory {
 public:
  // "async" (a boolean text) and "max_buffer_size" (a positive integer);
  // false for other names. Bad values throw (the conversion error, or
  // std::invalid_argument "must be a positive integer" for 0).
  bool processOption(std::string_view name, std::string_view value);

  // The writer settings are consistent: max_buffer_size only with async,
  // else std::invalid_argument.
  void checkOptions() const;

  // A writer on the file: asynchronous unless "async" was false (the
  // event-loop library provides those writers).
  std::shared_ptr<LogWriter> createWriter(File&& file) const;

  bool async = true;
  std::optional<std::size_t> maxBufferSize;
};

class StreamHandlerFactory {
 public:
  static constexpr std::string_view getType() noexcept { return "stream"; }
  // A handler on standard output or standard error; option errors are
  // collected and thrown together as std::invalid_argument.
  static std::shared_ptr<LogHandler> createHandler(const std::unordered_map<std::string, std::string>& options);

  class WriterFactory {
   public:
    // "stream" is stored; other names go to the file writer options.
    bool processOption(std::string_view name, std::string_view value);
    // Descriptor 1 or 2, not owned, for "stdout" / "stderr"; an empty or
    // unknown name throws std::invalid_argument.
    File openStream() const;
    std::shared_ptr<LogWriter> createWriter() const { return fileWriterFactory.createWriter(openStream()); }

    std::string stream;
    FileWriterFactory fileWriterFactory;
  };
};

class GlogFormatterFactory final : public LogFormatterFactory {
 public:
  // "log_thread_name": true/false, 1/0 and the other boolean words;
  // anything else throws std::invalid_argument.
  bool processOption(std::string_view name, std::string_view value) override;
  std::shared_ptr<LogFormatter> createFormatter(const std::shared_ptr<LogWriter>& writer) override;
  bool logThreadName = false;
};

// Writes each message with one write in the calling thread; concurrent
// writers rely on the descriptor's append mode. The file writer factory
// makes one when "async" is false.
class ImmediateFileWriter final : public LogWriter {
 public:
  // Opens path for appending, creating it 0644; a symbolic link as the
  // last component is refused. Open failures throw.
  explicit ImmediateFileWriter(const std::string& path);
  explicit ImmediateFileWriter(File&& file) noexcept;

  // A failed write is reported as the logger registry's internal warning
  // (rate-limited on standard error unless a handler is installed) and the
  // message is lost.
  using LogWriter::writeMessage;
  void writeMessage(std::string_view text, std::uint32_t flags = 0) override;
  // Every message is out when writeMessage returns.
  void flush() override {}
  bool ttyOutput() const override;
  const File& getFile() const noexcept { return file_; }

 private:
  File file_;
};

// Reached only by a disabled fatal log statement: ends the process.
[[noreturn]] void logDisabledHelper(bool);

}  // namespace drosk
