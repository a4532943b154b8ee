// Where formatted log messages go. A writer takes whole messages (each
// with its newline) and may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drosk {

class LogWriter {
 public:
  // A message that must not be dropped, whatever the writer's budget.
  static constexpr std::uint32_t kNeverDiscard = 0x01;

  virtual ~LogWriter() = default;

  virtual void writeMessage(std::string_view buffer, std::uint32_t flags = 0) = 0;
  virtual void writeMessage(std::string&& buffer, std::uint32_t flags = 0) {
    writeMessage(std::string_view(buffer), flags);
  }
  // Returns once the message is written.
  virtual void writeMessageSync(std::string&& buffer, std::uint32_t flags = 0) {
    writeMessage(std::move(buffer), flags);
    flush();
  }
  // Blocks until everything written before the call is out.
  virtual void flush() = 0;
  // Whether the output is a terminal.
  virtual bool ttyOutput() const = 0;
};

}  // namespace drosk
