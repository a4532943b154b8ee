// Logging of the command-line program.
//
// Log lines go to standard error (standard output carries results, and for
// the agent server its protocol). Modules log through `logger(target)`, a
// named logger whose level follows the filter; code may also use spdlog's
// default logger, which is the "qlix" target.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace qlix_lib::log {

// The environment variable holding log directives: "level" or
// "target=level", comma-separated (levels off, error, warn, info, debug,
// trace). A target matches itself and every target under it ("adb" covers
// "adb::path").
inline constexpr const char* kFilterEnv = "QLIX_LOG";

// Level for a net verbosity (count of -v minus count of -q): -2 or less off,
// -1 error, 0 warn, 1 info, 2 debug, 3 or more trace.
spdlog::level::level_enum level_for_verbosity(int net_verbosity);

// Parses `directives`; the given `level` replaces any bare level in them,
// target directives stay. Directives that cannot be parsed are skipped with
// a warning on standard error. Installs the result process-wide.
void install(spdlog::level::level_enum level, const std::optional<std::string>& directives);

// Before anything is installed: a logger that writes nothing.
void install_silent();

// The named logger of a module (created on first use, thread-safe).
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// From now on `logger(target)` answers `route(target)`: the agent server,
// which keeps its own log, takes every module's lines into it this way.
void route_to(std::function<std::shared_ptr<spdlog::logger>(std::string_view target)> route);

// The level a target gets under the installed filter.
spdlog::level::level_enum level_of(std::string_view target);

}  // namespace qlix_lib::log
