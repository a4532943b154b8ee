/*
 * Builds stream log handlers from name and value options and runs messages through them.
 * StreamHandlerFactory picks a formatter factory, offers the options to it and to the writer
 * factory, then joins the resulting formatter and writer in a StandardLogHandler. That handler
 * filters by level, formats the message on the calling thread and chooses a plain or a synchronous
 * write. Asynchronous writers come from a maker function registered at run time, so nothing here
 * depends on their class directly.
 */
#include "drosk/logging/LogHandler.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "drosk/logging/CustomLogFormatter.h"
#include "drosk/logging/LogWriterFactories.h"
#include "drosk/system/LocalTime.h"
#include "drosk/system/ThreadName.h"

namespace drosk {

namespace {

// Constant-initialized to null before dynamic initializers run, so a maker installed by another
// source file's static initializer is not overwritten.
std::atomic<AsyncWriterMaker> gAsyncWriterMaker{nullptr};

}  // namespace

void setAsyncWriterMaker(AsyncWriterMaker maker) noexcept { gAsyncWriterMaker.store(maker); }

// Gives, for INFO on 2 January in thread 42 with no context, "I0102 03:04:05.000006    42
// main.cpp:7] hello". Context text, if present, sits between the line number and the bracket.
std::string GlogStyleFormatter::formatMessage(const LogMessage& message, const LogCategory*) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(message.getTimestamp().time_since_epoch()).count();
  const time_t seconds = time_t(micros / 1000000);
  const std::tm t = localTime(seconds);
  // The base name is escaped like the text: a file name is not trusted to
  // be printable.
  const auto rawBase = message.getFileBaseName();
  auto escapedBase = LogMessage::escapeField(rawBase);
  // An empty escaped string means the raw name is used. The view refers to one of two strings, so
  // both must stay alive until the header is built.
  const std::string_view base = escapedBase.empty() ? rawBase : std::string_view(escapedBase);
  std::string header;
  if (logThreadName_) {
    // The name is that of the thread running this call, which works because formatting happens
    // before the line is handed to the writer.
    header = fmt::format("{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:5d} [{}] {}:{}{}] ",
                         logLevelLetter(message.getLevel()), t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                         micros % 1000000, message.getThreadID(), getCurrentThreadName().value_or("Unknown"), base,
                         message.getLineNumber(), message.getContextString());
  } else {
    header = fmt::format("{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:5d} {}:{}{}] ",
                         logLevelLetter(message.getLevel()), t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                         micros % 1000000, message.getThreadID(), base, message.getLineNumber(),
                         message.getContextString());
  }
  const auto& text = message.getMessage();
  std::string out;
  if (!message.containsNewlines()) {
    out.reserve(header.size() + text.size() + 1);
    out += header;
    out += text;
    out += '\n';
    return out;
  }
  // Slightly generous, as the text's own newlines are counted twice: "a\nb" with a 10-byte header
  // reserves 3 + 2 * 11 = 25 and fills 24.
  out.reserve(text.size() + (message.getNumNewlines() + 1) * (header.size() + 1));
  std::size_t start = 0;
  for (;;) {
    // Each piece gets its own header, so every output line can be read alone. A trailing newline
    // in the text yields a final header with an empty body.
    const auto nl = text.find('\n', start);
    out += header;
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::shared_ptr<LogFormatter> GlogFormatterFactory::createFormatter(const std::shared_ptr<LogWriter>&) {
  return std::make_shared<GlogStyleFormatter>(logThreadName);
}

StandardLogHandler::StandardLogHandler(LogHandlerConfig config, std::shared_ptr<LogFormatter> formatter,
                                       std::shared_ptr<LogWriter> writer, LogLevel syncLevel)
    : syncLevel_(syncLevel), config_(std::move(config)), formatter_(std::move(formatter)), writer_(std::move(writer)) {}

void StandardLogHandler::handleMessage(const LogMessage& message, const LogCategory* handlerCategory) {
  // Messages below the handler's level leave before the cost of formatting.
  if (message.getLevel() < level_.load(std::memory_order_relaxed)) return;
  auto line = formatter_->formatMessage(message, handlerCategory);
  // The threshold is inclusive: with a sync level of ERR, an ERR message is written synchronously
  // and a WARN message is not.
  if (message.getLevel() >= syncLevel_)
    writer_->writeMessageSync(std::move(line));
  else
    writer_->writeMessage(std::move(line));
}

std::shared_ptr<LogWriter> FileWriterFactory::createWriter(File&& file) const {
  checkOptions();
  // The immediate writer takes the file as given, owned or not, and maxBufferSize plays no part.
  if (!async) return std::make_shared<ImmediateFileWriter>(std::move(file));
  auto maker = gAsyncWriterMaker.load();
  // Null means that no asynchronous writer code has registered itself; the option is refused
  // rather than quietly falling back to immediate writes.
  if (!maker) throw std::invalid_argument("asynchronous log writers are not available in this program");
  // A descriptor the file does not own (standard output or error) is
  // copied, close-on-exec like every descriptor the library opens, so that
  // the writer owns what it writes to.
  return maker(file.ownsFd() ? std::move(file) : file.dupCloseOnExec(), maxBufferSize);
}

std::shared_ptr<LogHandler> StreamLogHandlerFactory::createHandler(const LogHandlerOptions& options) {
  return StreamHandlerFactory::createHandler(options);
}

std::shared_ptr<LogHandler> StreamHandlerFactory::createHandler(const LogHandlerOptions& options) {
  StreamHandlerFactory::WriterFactory writerFactory;
  std::unique_ptr<LogFormatterFactory> formatterFactory;
  // The formatter type is settled before the loop because its factory must judge the other
  // options. No "formatter" option means glog, and an unknown type throws at once.
  if (auto it = options.find("formatter"); it == options.end() || it->second == "glog")
    formatterFactory = std::make_unique<GlogFormatterFactory>();
  else if (it->second == "custom")
    formatterFactory = std::make_unique<CustomLogFormatterFactory>();
  else
    throw std::invalid_argument("unknown log formatter type \"" + it->second + "\"");
  // Option errors are gathered so that one exception lists them all, joined by commas.
  std::vector<std::string> errors;
  std::optional<LogLevel> level, syncLevel;
  for (const auto& [name, value] : options) {
    bool consumed = false;
    try {
      consumed = formatterFactory->processOption(name, value);
      // The writer factory is called first in this expression, so it sees the option even if the
      // formatter has consumed it. Swapping the operands would skip that call.
      consumed = writerFactory.processOption(name, value) || consumed;
    } catch (const std::exception& e) {
      errors.push_back("error processing option \"" + name + "\": " + e.what());
      // Moves on so that an option with a bad value is not reported as unknown as well.
      continue;
    }
    // The handler's own options, accepted whether or not a factory consumed them.
    if (name == "level" || name == "sync_level") {
      try {
        (name == "level" ? level : syncLevel) = stringToLogLevel(value);
      } catch (const std::exception& e) {
        errors.push_back("unable to parse value for option \"" + name + "\": " + e.what());
      }
      continue;
    }
    if (!consumed && name != "formatter") errors.push_back("unknown option \"" + name + "\"");
  }
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : ", ") + e;
    throw std::invalid_argument(joined);
  }
  // The writer comes first because the custom formatter's automatic color mode asks it whether it
  // writes to a terminal. Neither is created while any option is in error.
  auto writer = writerFactory.createWriter();
  auto formatter = formatterFactory->createFormatter(writer);
  auto handler = std::make_shared<StandardLogHandler>(
      LogHandlerConfig(std::string(StreamHandlerFactory::getType()), options), std::move(formatter), std::move(writer),
      syncLevel.value_or(LogLevel::FATAL));
  // Without a "level" option the handler keeps the level it was constructed with, while a missing
  // "sync_level" becomes FATAL above.
  if (level) handler->setLevel(*level);
  return handler;
}

}  // namespace drosk
