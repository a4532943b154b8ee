/*
 * Builds a log message: it records thread, time and source place, then escapes the message text
 * and the registry's context string. The escape functions return an empty string when nothing had
 * to change, so their callers must fall back on the original text in that case. Message text keeps
 * its tabs and newlines, while a context string has its newlines escaped as well.
 */
#include "drosk/logging/LogMessage.h"

#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/system/ThreadId.h"

namespace drosk {

// The first pass works out the exact output length, so unchanged text costs no allocation. A
// backslash counts 2 and a control byte 4: an "a" followed by byte 0x01 needs 1 + 4 = 5. Newlines
// are counted even when the result is empty.
std::string LogMessage::escape(std::string_view text, std::size_t* newlines) {
  std::size_t length = 0, lines = 0;
  for (unsigned char c : text) {
    if (c == '\\')
      length += 2;
    else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
      length += 4;
    else {
      length += 1;
      if (c == '\n') ++lines;
    }
  }
  if (newlines) *newlines = lines;
  if (length == text.size()) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length);
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      out += "\\x";
      // High half first: byte 0x1b gives the digits 1 and b.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

// Splits at newlines and escapes each part by itself, since escape would let a newline through.
// The result stays on one line.
std::string LogMessage::escapeField(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return escape(text);
  std::string out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    const auto part = text.substr(start, nl - start);
    auto escaped = escape(part);
    // An empty result means the part needs no escaping or is itself empty; the part is right in
    // both cases.
    out += escaped.empty() ? std::string(part) : escaped;
    out += "\\x0a";
  }
  // What follows the last newline, possibly nothing.
  const auto rest = text.substr(start);
  auto escaped = escape(rest);
  out += escaped.empty() ? std::string(rest) : escaped;
  return out;
}

LogMessage::LogMessage(const LogCategory* category, LogLevel level, std::string_view filename, unsigned lineNumber,
                       std::string_view functionName, std::string msg)
    : category_(category),
      level_(level),
      threadId_(getOSThreadID()),
      timestamp_(std::chrono::system_clock::now()),
      filename_(filename),
      lineNumber_(lineNumber),
      functionName_(functionName),
      rawMessage_(std::move(msg)) {
  // message_ stays empty when the raw text needs no escaping; numNewlines_ is set either way.
  message_ = escape(rawMessage_, &numNewlines_);
  // Without a category, or with one that has no registry, the context string stays empty.
  if (category && category->getRegistry()) {
    auto context = category->getRegistry()->getContextString();
    auto escaped = escapeField(context);
    contextString_ = escaped.empty() ? std::move(context) : std::move(escaped);
  }
}

LogMessage::LogMessage(const LogCategory* category, LogLevel level, std::chrono::system_clock::time_point timestamp,
                       std::string_view filename, unsigned lineNumber, std::string_view functionName, std::string msg)
    : LogMessage(category, level, filename, lineNumber, functionName, std::move(msg)) {
  // The delegated constructor has already stored the current time; the caller's time replaces it.
  timestamp_ = timestamp;
}

std::string_view LogMessage::getFileBaseName() const noexcept {
  const auto slash = filename_.find_last_of('/');
  return slash == std::string_view::npos ? filename_ : filename_.substr(slash + 1);
}

}  // namespace drosk
