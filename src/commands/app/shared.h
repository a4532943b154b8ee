// Helpers of the `app` group only: each subcommand's runner, one file per
// subcommand (their grammar is in cli.cpp), and what several of them share.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/app/app.h"
#include "core/context.h"

namespace qlix_lib::commands::app {

// Where a subcommand's runner prints: data on `out`, progress and
// confirmations on `err`.
struct AppIo {
  std::ostream& out;
  std::ostream& err;
  core::Context& context;
};

using Device = std::optional<std::string>;

[[nodiscard]] Expected<void, Error> run_install(const AppCommand& command, const Device& device, const AppIo& io);
[[nodiscard]] Expected<void, Error> run_uninstall(const AppCommand& command, const Device& device, const AppIo& io);
[[nodiscard]] Expected<void, Error> run_list(const AppCommand& command, const Device& device, OutputFormat format,
                                             const AppIo& io);
[[nodiscard]] Expected<void, Error> run_launch(const AppCommand& command, const Device& device, const AppIo& io);
[[nodiscard]] Expected<void, Error> run_stop(const AppCommand& command, const Device& device, const AppIo& io);
[[nodiscard]] Expected<void, Error> run_clear(const AppCommand& command, const Device& device, const AppIo& io);
[[nodiscard]] Expected<void, Error> run_info(const AppCommand& command, const Device& device, OutputFormat format,
                                             const AppIo& io);
[[nodiscard]] Expected<void, Error> run_path(const AppCommand& command, const Device& device, const AppIo& io);
[[nodiscard]] Expected<void, Error> run_foreground(const Device& device, OutputFormat format, const AppIo& io);

// The operations for `path` and `foreground`: bound to `device` only, so
// without one the backend chooses the headset. Their failures carry the
// operations' own text once.
[[nodiscard]] Expected<core::app::AppOperations, Error> direct_operations(core::Context& context, const Device& device);
Error ops_failure(const core::app::AppError& e);

// `doc` as pretty JSON and a line feed.
void print_json(std::ostream& out, const nlohmann::ordered_json& doc);

}  // namespace qlix_lib::commands::app
