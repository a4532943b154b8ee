#include "core/logcat.h"

#include <array>
#include <utility>

#include "adb/device.h"
#include "utils/log.h"
#include "utils/text.h"

namespace qlix_lib::core::logcat {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::array<std::pair<LogBuffer, std::string_view>, 7> kBuffers = {{
    {LogBuffer::Main, "main"},
    {LogBuffer::System, "system"},
    {LogBuffer::Crash, "crash"},
    {LogBuffer::Radio, "radio"},
    {LogBuffer::Events, "events"},
    {LogBuffer::All, "all"},
    {LogBuffer::Default, "default"},
}};

constexpr std::array<std::pair<LogcatFormat, std::string_view>, 8> kFormats = {{
    {LogcatFormat::Brief, "brief"},
    {LogcatFormat::Long, "long"},
    {LogcatFormat::Process, "process"},
    {LogcatFormat::Raw, "raw"},
    {LogcatFormat::Tag, "tag"},
    {LogcatFormat::Thread, "thread"},
    {LogcatFormat::Threadtime, "threadtime"},
    {LogcatFormat::Time, "time"},
}};

// Characters the device shell gives no meaning to inside a word.
bool is_plain_shell_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '/':
    case ':':
    case '=':
    case ',':
    case '+':
    case '%': return true;
    default: return false;
  }
}

}  // namespace

std::string ParsePriorityError::message() const {
  return "Invalid log priority '" + text_ +
         "'. Valid values: V, D, I, W, E, F, S (or verbose, debug, info, warning, error, fatal, silent)";
}

Expected<LogPriority, ParsePriorityError> parse_log_priority(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "v" || lower == "verbose") return LogPriority::Verbose;
  if (lower == "d" || lower == "debug") return LogPriority::Debug;
  if (lower == "i" || lower == "info") return LogPriority::Info;
  if (lower == "w" || lower == "warn" || lower == "warning") return LogPriority::Warn;
  if (lower == "e" || lower == "error") return LogPriority::Error;
  if (lower == "f" || lower == "fatal") return LogPriority::Fatal;
  if (lower == "s" || lower == "silent") return LogPriority::Silent;
  return unexpected(ParsePriorityError(std::string(text)));
}

char priority_letter(LogPriority priority) {
  switch (priority) {
    case LogPriority::Verbose: return 'V';
    case LogPriority::Debug: return 'D';
    case LogPriority::Info: return 'I';
    case LogPriority::Warn: return 'W';
    case LogPriority::Error: return 'E';
    case LogPriority::Fatal: return 'F';
    case LogPriority::Silent: return 'S';
  }
  return 'V';
}

Expected<LogBuffer, ParseWordError> parse_log_buffer(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (const auto& [value, word] : kBuffers) {
    if (lower == word) return value;
  }
  return unexpected(ParseWordError(std::string(text)));
}

std::string_view buffer_word(LogBuffer buffer) {
  for (const auto& [value, word] : kBuffers) {
    if (value == buffer) return word;
  }
  return "main";
}

Expected<LogcatFormat, ParseWordError> parse_logcat_format(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (const auto& [value, word] : kFormats) {
    if (lower == word) return value;
  }
  return unexpected(ParseWordError(std::string(text)));
}

std::string_view format_word(LogcatFormat format) {
  for (const auto& [value, word] : kFormats) {
    if (value == format) return word;
  }
  return "threadtime";
}

std::string LogcatFilter::to_filter_string() const { return tag + ":" + priority_letter(priority); }

Expected<LogcatFilter, ParseFilterError> LogcatFilter::parse(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return LogcatFilter{std::string(text), LogPriority::Verbose};
  auto priority = parse_log_priority(text.substr(colon + 1));
  if (!priority) return unexpected(ParseFilterError(std::move(priority.error())));
  return LogcatFilter{std::string(text.substr(0, colon)), *priority};
}

std::vector<LogcatFilter> parse_filter_string(std::string_view text) {
  std::vector<LogcatFilter> out;
  for (std::string_view piece : utils::split_whitespace(text)) {
    auto filter = LogcatFilter::parse(piece);
    if (!filter) {
      log::logger("core::logcat")->warn("Skipping invalid filter '{}': {}", piece, filter.error().message());
      continue;
    }
    out.push_back(std::move(*filter));
  }
  return out;
}

std::vector<std::string> LogcatOptions::to_args() const {
  std::vector<std::string> args;
  if (dump) args.emplace_back("-d");
  if (tail) {
    args.emplace_back("-t");
    args.push_back(std::to_string(*tail));
  }
  if (recent) {
    args.emplace_back("-T");
    args.push_back(std::to_string(*recent));
  }
  if (format) {
    args.emplace_back("-v");
    args.emplace_back(format_word(*format));
  }
  for (LogBuffer buffer : buffers) {
    args.emplace_back("-b");
    args.emplace_back(buffer_word(buffer));
  }
  if (pid) {
    args.emplace_back("--pid");
    args.push_back(std::to_string(*pid));
  }
  if (regex) {
    args.emplace_back("-e");
    args.push_back(*regex);
  }
  bool option_like = false;
  for (const LogcatFilter& f : filters) option_like = option_like || (!f.tag.empty() && f.tag.front() == '-');
  if (option_like) args.emplace_back("--");
  for (const LogcatFilter& f : filters) args.push_back(f.to_filter_string());
  return args;
}

std::string LogcatOptions::to_command_string() const {
  std::string line = "logcat";
  for (const std::string& arg : to_args()) {
    line += ' ';
    bool plain = !arg.empty();
    for (char c : arg) plain = plain && is_plain_shell_char(c);
    line += plain ? arg : utils::shell_quote(arg);
  }
  return line;
}

}  // namespace qlix_lib::core::logcat
