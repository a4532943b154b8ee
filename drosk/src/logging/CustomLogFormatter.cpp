/*
 * Turns a header format such as "{L}{m:02d}" into lines of log text. The constructor parses the
 * format once, rewriting its named keys as numbered fmt arguments, and keeps two results: a
 * whole-line format for messages without newlines and a header-only format for the rest.
 * formatMessage supplies the arguments in that fixed numbering. CustomLogFormatterFactory collects
 * the options first, and consults the writer about a terminal only when it builds the formatter.
 */
#include "drosk/logging/CustomLogFormatter.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

#include "drosk/logging/LogWriter.h"
#include "drosk/system/LocalTime.h"

namespace drosk {

namespace {

struct FormatKey {
  std::string_view key;
  // Position in the argument list of both fmt::format calls in formatMessage. Changing the order
  // on one side alone prints the wrong field.
  int argIndex;
  // Characters the field is expected to take, used only to size a buffer. File and function names
  // have 0 here because they are measured for each message.
  std::size_t width;
};

// Sorted by key, for the bisection in parseFormatString.
constexpr std::array<FormatKey, 13> kFormatKeys{{
    {"CTX", 11, 0},
    {"D", 2, 2},
    {"FIL", 12, 0},
    {"FILE", 8, 0},
    {"FUN", 9, 0},
    {"H", 3, 2},
    {"L", 0, 1},
    {"LINE", 10, 4},
    {"M", 4, 2},
    {"S", 5, 2},
    {"THREAD", 7, 5},
    {"USECS", 6, 6},
    {"m", 1, 2},
}};

// These three follow the header arguments 0 to 12. Only singleLineFormat_ refers to them, so the
// header-only call can leave them out.
constexpr int kMessageArg = 13;
constexpr int kColorPrefixArg = 14;
constexpr int kColorSuffixArg = 15;

struct Colors {
  std::string_view prefix, suffix;
};

// The tests run in rising order, so each band ends just below the next level. INFO up to WARN gets
// empty strings and stays plain even when colored.
Colors levelColors(LogLevel level) noexcept {
  if (level < LogLevel::INFO) return {"\033[1;30m", "\033[0m"};
  if (level < LogLevel::WARN) return {"", ""};
  if (level < LogLevel::ERR) return {"\033[33m", "\033[0m"};
  if (level < LogLevel::CRITICAL) return {"\033[31m", "\033[0m"};
  return {"\033[1;41m", "\033[0m"};
}

// A header field from outside (a file or function name) printed as one
// line of plain bytes.
struct EscapedField {
  explicit EscapedField(std::string_view raw) : escaped(LogMessage::escapeField(raw)) {
    // An empty result from escapeField selects the raw text, which must then outlive this object.
    // Otherwise view points into this object's own string, so a copy's view would still refer to
    // the source object.
    view = escaped.empty() ? raw : std::string_view(escaped);
  }
  std::string escaped;
  std::string_view view;
};

}  // namespace

// DFATAL and everything above it share F. The glog-style header takes its letter from here too.
char logLevelLetter(LogLevel level) noexcept {
  if (level < LogLevel::INFO) return 'V';
  if (level < LogLevel::WARN) return 'I';
  if (level < LogLevel::ERR) return 'W';
  if (level < LogLevel::CRITICAL) return 'E';
  if (level < LogLevel::DFATAL) return 'C';
  return 'F';
}

CustomLogFormatter::CustomLogFormatter(std::string_view format, bool colored) : colored_(colored) {
  parseFormatString(format);
}

// Scans once, copying literals and specs and replacing key names by argument numbers. "{L}{m:02d}"
// becomes "{0}{1:02d} ", with an estimated width of 1 + 2 + 1 = 4, the last 1 being the added
// space.
void CustomLogFormatter::parseFormatString(std::string_view format) {
  enum class State { LITERAL, KEY, SPEC };
  std::string out;
  out.reserve(format.size());
  std::size_t width = 0;
  State state = State::LITERAL;
  std::size_t keyStart = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    switch (state) {
      case State::LITERAL:
        out += c;
        // A doubled brace stays doubled for fmt to unescape later, but counts as the one character
        // it will print.
        if (i + 1 < format.size() && (c == '{' || c == '}') && format[i + 1] == c) {
          out += c;
          ++i;
          ++width;
        } else if (c == '{') {
          // The brace is taken back until the key is known; the KEY state writes it again with the
          // number.
          out.pop_back();
          keyStart = i + 1;
          state = State::KEY;
        } else {
          ++width;
        }
        break;
      case State::KEY: {
        // Nothing is copied while the name is being read; keyStart marks where it began. An empty
        // name, as in "{}", matches no entry and throws.
        if (c != ':' && c != '}') break;
        const auto key = format.substr(keyStart, i - keyStart);
        const auto it = std::lower_bound(kFormatKeys.begin(), kFormatKeys.end(), key,
                                         [](const FormatKey& k, std::string_view v) { return k.key < v; });
        if (it == kFormatKeys.end() || it->key != key)
          throw std::runtime_error("unknown format argument \"" + std::string(key) + "\"");
        out += '{';
        out += std::to_string(it->argIndex);
        // Copies whichever character ended the name, so "}" closes the field and ":" leads into
        // its spec.
        out += c;
        width += it->width;
        if (key == "FILE") ++fileNameCount_;
        if (key == "FIL") ++fileNameNoExtCount_;
        if (key == "FUN") ++functionNameCount_;
        state = c == ':' ? State::SPEC : State::LITERAL;
        break;
      }
      case State::SPEC:
        out += c;
        if (c == '}') state = State::LITERAL;
        break;
    }
  }
  if (state != State::LITERAL) throw std::runtime_error("unterminated format string");
  // The space separates header from text. An empty format gets none, leaving only the message.
  if (!out.empty()) {
    out += ' ';
    ++width;
  }
  multiLineFormat_ = std::move(out);
  staticEstimatedWidth_ = width;
  // The message is an argument, not part of the format string, so braces inside it print as they
  // are.
  const auto text = "{" + std::to_string(kMessageArg) + "}";
  if (colored_)
    singleLineFormat_ = "{" + std::to_string(kColorPrefixArg) + "}" + multiLineFormat_ + text + "{" +
                        std::to_string(kColorSuffixArg) + "}\n";
  else
    singleLineFormat_ = multiLineFormat_ + text + "\n";
}

std::string CustomLogFormatter::formatMessage(const LogMessage& message, const LogCategory*) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(message.getTimestamp().time_since_epoch()).count();
  const time_t seconds = time_t(micros / 1000000);
  const std::tm t = localTime(seconds);
  const EscapedField base(message.getFileBaseName());
  const EscapedField function(message.getFunctionName());
  std::string_view baseNoExt;
  // Skipped unless the format uses FIL. Only the last dot counts: "main.test.cpp" gives
  // "main.test".
  if (fileNameNoExtCount_ != 0) {
    const auto dot = base.view.find_last_of('.');
    baseNoExt = dot == std::string_view::npos ? base.view : base.view.substr(0, dot);
  }
  const auto colors = colored_ ? levelColors(message.getLevel()) : Colors{};
  const char letter = logLevelLetter(message.getLevel());
  const auto usecs = micros % 1000000;
  const auto& text = message.getMessage();

  if (!message.containsNewlines()) {
    return fmt::format(fmt::runtime(singleLineFormat_), letter, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                       t.tm_sec, usecs, message.getThreadID(), base.view, function.view, message.getLineNumber(),
                       message.getContextString(), baseNoExt, text, colors.prefix, colors.suffix);
  }
  // The header is formatted once and repeated, so every line of the message carries the same time
  // and thread.
  const auto header = fmt::format(fmt::runtime(multiLineFormat_), letter, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                                  t.tm_min, t.tm_sec, usecs, message.getThreadID(), base.view, function.view,
                                  message.getLineNumber(), message.getContextString(), baseNoExt);
  const std::size_t estimate = staticEstimatedWidth_ + base.view.size() * fileNameCount_ +
                               baseNoExt.size() * fileNameNoExtCount_ + function.view.size() * functionNameCount_;
  std::string out;
  // Room for the text and about four headers; a message with more lines just makes the string
  // grow.
  out.reserve(text.size() + 4 * estimate);
  out += colors.prefix;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    out += header;
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += '\n';
    // Text ending in a newline still gets one more header with nothing after it: "a\n" prints two
    // lines.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Colors wrap the whole block, so the suffix comes after the last newline, whereas the
  // single-line format puts it before.
  out += colors.suffix;
  return out;
}

bool CustomLogFormatterFactory::processOption(std::string_view name, std::string_view value) {
  if (name == "log_format") {
    format_ = std::string(value);
    return true;
  }
  if (name != "colored") return false;
  if (value == "always")
    colorMode_ = ColorMode::ALWAYS;
  else if (value == "auto")
    colorMode_ = ColorMode::AUTO;
  else if (value == "never")
    colorMode_ = ColorMode::NEVER;
  else
    throw std::invalid_argument("unknown colored type \"" + std::string(value) + "\". Needs to be always/never/auto");
  return true;
}

std::shared_ptr<LogFormatter> CustomLogFormatterFactory::createFormatter(const std::shared_ptr<LogWriter>& writer) {
  const bool colored =
      colorMode_ == ColorMode::ALWAYS || (colorMode_ == ColorMode::AUTO && writer && writer->ttyOutput());
  return std::make_shared<CustomLogFormatter>(format_, colored);
}

}  // namespace drosk
