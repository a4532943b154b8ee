// The command dispatcher: the one routine between the parsed command line
// and the command handlers. It names the command for usage records, runs the
// handler, records one tool-call event when telemetry is on, and hands the
// outcome back unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "core/context.h"
#include "utils/error.h"

namespace qlix_lib {

// Runs `command` (never `completions`, which the entry answers itself) in
// `context`, which holds the global options as parsed (the device already
// falling back to QLIX_DEVICE, the effective output format).
[[nodiscard]] Expected<void, Error> run_command(cli::Commands command, core::Context& context, bool telemetry_enabled);

// The usage-record name: "device:list", "config:get", or the bare word for
// the commands named by their word alone.
std::string get_command_name(const cli::Commands& command);

// A compact JSON description of the request, keys in ascending order. It
// holds the command and subcommand words, and for `log` its four options;
// the words of `shell` are recorded by shape only (a program name and
// option names stay, every other word becomes "<text:N>"), since they may
// hold passwords or tokens. Absent when it cannot be serialised.
std::optional<std::string> build_request_json(const cli::Commands& command);

// Whole milliseconds of `elapsed`, saturating at the largest 64-bit value.
std::uint64_t duration_millis(std::chrono::nanoseconds elapsed);

}  // namespace qlix_lib
