// What the telemetry library needs of the program that embeds it.
//
// The library does not log, find directories or start processes by itself:
// the program installs these services once, before the first telemetry call
// (`install`). Until then the defaults apply: logging goes nowhere, no data
// directory is known (so identity, consent and the event store report that
// their directory cannot be determined) and no process can be started.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "utils/error.h"

namespace devtelemetry {

using Error = qlix_lib::Error;
template <typename T>
using Expected = qlix_lib::Expected<T, Error>;
using qlix_lib::unexpected;

namespace host {

struct ProgramOutput {
  bool success = false;     // started and exited with status 0
  std::string stdout_data;  // raw bytes
};

struct Services {
  // The named logger of a target ("devtelemetry::store").
  std::function<std::shared_ptr<spdlog::logger>(std::string_view target)> logger;
  // The per-user application data directory.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  // The running program's executable.
  std::function<std::optional<std::filesystem::path>()> current_exe;
  // Starts `exe` with `args`, standard streams on the null device, in a
  // process group of its own, and returns its pid without waiting for it.
  std::function<Expected<int>(const std::filesystem::path& exe, const std::vector<std::string>& args)> spawn_detached;
  // Runs a program (looked up on PATH) and collects its standard output;
  // absent when it could not be started.
  std::function<std::optional<ProgramOutput>(const std::vector<std::string>& argv)> run_program;
  // True when the platform reports a hardware UUID through `ioreg` (macOS).
  bool has_ioreg = false;
};

// Replaces the services (fields left empty keep the defaults). Thread-safe;
// callers install once at start-up.
void install(Services services);
// The installed services.
const Services& current();

// Shorthand for current().logger(target), never null.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace host

// "message key=value key=value": the library's log lines with their fields.
template <typename... Fields>
std::string with_fields(std::string_view message, const Fields&... fields);

namespace detail {
inline void append_fields(std::string&) {}
template <typename V, typename... Rest>
void append_fields(std::string& out, std::string_view key, const V& value, const Rest&... rest) {
  out += ' ';
  out += key;
  out += '=';
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    out += std::string_view(value);
  } else if constexpr (std::is_same_v<V, bool>) {
    out += value ? "true" : "false";
  } else {
    out += std::to_string(value);
  }
  append_fields(out, rest...);
}
}  // namespace detail

template <typename... Fields>
std::string with_fields(std::string_view message, const Fields&... fields) {
  std::string out(message);
  detail::append_fields(out, fields...);
  return out;
}

}  // namespace devtelemetry
