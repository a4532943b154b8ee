// The agent tool server's log: lines go to a file, to standard error or
// nowhere (standard output carries the protocol).
//
// Line form: "2025-01-31T09:15:02.123456Z  INFO qlix_lib::mcp::server: text
// name=value", UTC, level right-aligned in five, the module path of the
// writer, the message and its structured fields. No colour.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "utils/error.h"

namespace qlix_lib::mcp::logging {

// Where the log goes.
struct NoLog {};
struct ToStderr {};
struct ToFile {
  std::string path;
};
using Destination = std::variant<NoLog, ToStderr, ToFile>;

// QLIX_LOG_LEVEL when set (an empty value counts), else absent.
std::optional<std::string> get_env_log_level();
// QLIX_LOG_PATH when set; else "mcp.log" in the configuration folder when
// that folder exists; else absent. Never creates anything.
std::optional<std::filesystem::path> get_default_log_path();

// Installs the process-wide server logger once. The filter is the directives
// of QLIX_LOG (bad ones skipped) followed by `level` as one more directive
// ("info", "DEBUG", "qlix_lib::mcp=debug"); an invalid `level` fails and
// installs nothing. A file destination creates missing parent folders and
// opens the file for appending, created 0600. Answers whether this call
// made the logger active (never for NoLog; not when one was installed
// before).
[[nodiscard]] Expected<bool, Error> init_logging(const std::string& level, const Destination& destination);

// The logger of `module` ("qlix_lib::mcp::server"); writes nothing until a
// logger is active. Thread-safe; each line is written whole. A pipe or
// socket destination is never waited on: a line it cannot take now is
// lost, and the next line written is preceded by "N log lines could not be
// written and were lost".
std::shared_ptr<spdlog::logger> logger(std::string_view module);

// Whether a logger is active.
bool active();

// A caller's value as a log line shows it: whole up to `kShownBytes`
// bytes, otherwise its start (cut at a character boundary) followed by
// "… (N bytes)". Every value an agent sends passes through this before it
// is logged, so a request of any size adds one short line.
inline constexpr size_t kShownBytes = 256;
std::string shown(std::string_view value);

// The longest line the logger writes: a longer message is cut like a
// value (a backstop for text that did not pass through `shown`).
inline constexpr size_t kMaxLineBytes = 16384;

// "message name=value name=value".
std::string with_fields(std::string_view message,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// One formatted line (without its line feed) for `time` (tests).
std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view module, std::string_view message);

// Parses one filter directive; the level for `module` under a list of them.
struct Directive {
  std::optional<std::string> target;
  spdlog::level::level_enum level;
};
[[nodiscard]] Expected<Directive, Error> parse_directive(std::string_view text);
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view module);

// Drops the installed logger (tests only).
void reset_for_tests();

}  // namespace qlix_lib::mcp::logging
