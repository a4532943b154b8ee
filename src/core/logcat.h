// The device log request model: which tags at which priority, which log
// buffers, which output format, how many recent lines, one process, a
// pattern, dump or follow; turned into the argument list of the device's
// `logcat` tool in a fixed order.
//
// Nothing here runs a command. The log command and the agent tools build a
// `LogcatOptions` (usually through `LogcatOptionsBuilder`), then send
// `to_command_string()` through the backend's `shell` or `to_args()` through
// its `logcat`. Every type is a plain value; every function is pure except
// `parse_filter_string`, which logs the pieces it skips.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace qlix_lib::core::logcat {

// In increasing order of importance; the numeric value is 0 (Verbose) to 6.
enum class LogPriority { Verbose, Debug, Info, Warn, Error, Fatal, Silent };

// The priority text that could not be read, kept unchanged.
class ParsePriorityError {
 public:
  explicit ParsePriorityError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // "Invalid log priority '{}'. Valid values: V, D, I, W, E, F, S (or
  // verbose, debug, info, warning, error, fatal, silent)".
  std::string message() const;

 private:
  std::string text_;
};

// Case-insensitive: the letter (V, D, I, W, E, F, S) or the word (verbose,
// debug, info, warn or warning, error, fatal, silent).
[[nodiscard]] Expected<LogPriority, ParsePriorityError> parse_log_priority(std::string_view text);
// The upper-case letter ("W" for Warn).
char priority_letter(LogPriority priority);

enum class LogBuffer { Main, System, Crash, Radio, Events, All, Default };
enum class LogcatFormat { Brief, Long, Process, Raw, Tag, Thread, Threadtime, Time };

// A buffer or format word that is not one of the known words; the text is
// kept unchanged so that callers can word their own message.
class ParseWordError {
 public:
  explicit ParseWordError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // The text itself.
  std::string message() const { return text_; }

 private:
  std::string text_;
};

// Case-insensitive "main", "system", "crash", "radio", "events", "all",
// "default".
[[nodiscard]] Expected<LogBuffer, ParseWordError> parse_log_buffer(std::string_view text);
// The lower-case word, also the argument of "-b".
std::string_view buffer_word(LogBuffer buffer);

// Case-insensitive "brief", "long", "process", "raw", "tag", "thread",
// "threadtime", "time".
[[nodiscard]] Expected<LogcatFormat, ParseWordError> parse_logcat_format(std::string_view text);
// The lower-case word, also the argument of "-v".
std::string_view format_word(LogcatFormat format);

// A filter whose priority part could not be read.
class ParseFilterError {
 public:
  explicit ParseFilterError(ParsePriorityError priority) : priority_(std::move(priority)) {}
  const ParsePriorityError& priority_error() const { return priority_; }
  // "Invalid priority in filter: " and the priority error's message.
  std::string message() const { return "Invalid priority in filter: " + priority_.message(); }

 private:
  ParsePriorityError priority_;
};

// One "tag:priority" filter: the tag is shown from `priority` upwards. The
// tag "*" stands for every tag.
struct LogcatFilter {
  std::string tag;
  LogPriority priority = LogPriority::Verbose;

  static LogcatFilter make(std::string tag, LogPriority priority) { return {std::move(tag), priority}; }
  // The filter for every tag ("*").
  static LogcatFilter all_tags(LogPriority priority) { return {"*", priority}; }
  // The tag, ":" and the priority letter ("*:S").
  std::string to_filter_string() const;
  // Splits at the first ":" only: without one the whole text is the tag at
  // Verbose; otherwise the part before it is the tag (possibly empty) and the
  // rest must be a priority (so a second ":" fails).
  [[nodiscard]] static Expected<LogcatFilter, ParseFilterError> parse(std::string_view text);

  bool operator==(const LogcatFilter&) const = default;
};

// Splits at runs of white space and parses each piece as a filter. Pieces
// that fail are logged at warning level ("Skipping invalid filter '{}': {}")
// and left out; the others keep their order. Never fails.
std::vector<LogcatFilter> parse_filter_string(std::string_view text);

// What to ask logcat for. All fields are empty or absent by default.
struct LogcatOptions {
  std::vector<LogcatFilter> filters;   // in insertion order
  std::optional<LogcatFormat> format;  // "-v"
  std::vector<LogBuffer> buffers;      // "-b" each, repeats kept
  std::optional<std::string> regex;    // "-e"
  std::optional<std::uint32_t> tail;   // "-t"
  std::optional<std::uint32_t> recent;  // "-T": that many recent lines, then follow
  std::optional<std::uint32_t> pid;    // "--pid"
  bool dump = false;                   // "-d"

  // The arguments after the word "logcat", in this order: "-d"; "-t" N;
  // "-T" N; "-v" FORMAT; "-b" BUFFER for each buffer; "--pid" N; "-e" REGEX; then
  // each filter string. Flags and values are separate items; nothing is
  // merged or dropped. When a filter string begins with "-" (a tag such as
  // "-c"), "--" goes before the filters so that logcat cannot read one as
  // an option.
  std::vector<std::string> to_args() const;
  // "logcat", or "logcat" and the arguments joined by single spaces. An
  // argument holding anything other than ASCII letters, digits and
  // - _ . / : = , + % is written as one single-quoted word of the device
  // shell, so the shell passes it to logcat unchanged.
  std::string to_command_string() const;

  bool operator==(const LogcatOptions&) const = default;
};

// Fills a `LogcatOptions`; every setter returns the builder for chaining.
class LogcatOptionsBuilder {
 public:
  LogcatOptionsBuilder& format(LogcatFormat value) {
    options_.format = value;
    return *this;
  }
  LogcatOptionsBuilder& tail(std::uint32_t lines) {
    options_.tail = lines;
    return *this;
  }
  LogcatOptionsBuilder& recent(std::uint32_t lines) {
    options_.recent = lines;
    return *this;
  }
  LogcatOptionsBuilder& pid(std::uint32_t value) {
    options_.pid = value;
    return *this;
  }
  LogcatOptionsBuilder& dump(bool value) {
    options_.dump = value;
    return *this;
  }
  // Replaces an earlier pattern.
  LogcatOptionsBuilder& regex(std::string pattern) {
    options_.regex = std::move(pattern);
    return *this;
  }
  LogcatOptionsBuilder& add_buffer(LogBuffer buffer) {
    options_.buffers.push_back(buffer);
    return *this;
  }
  LogcatOptionsBuilder& add_filter(LogcatFilter filter) {
    options_.filters.push_back(std::move(filter));
    return *this;
  }
  // Appends "*:S", so that only the filters added before it show.
  LogcatOptionsBuilder& suppress_others() { return add_filter(LogcatFilter::all_tags(LogPriority::Silent)); }

  const LogcatOptions& options() const { return options_; }
  LogcatOptions build() const { return options_; }

 private:
  LogcatOptions options_;
};

}  // namespace qlix_lib::core::logcat
