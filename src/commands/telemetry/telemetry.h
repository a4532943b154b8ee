// The hidden `telemetry` command: reads and changes the consent to share
// additional usage data, and records events reported by other tools of the
// maker. It writes only to the run's output; its two failures (the question
// could not be asked, the summary could not be serialised) go back to the
// dispatcher.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "core/context.h"
#include "devtelemetry/consent.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::telemetry {

struct Status {
  utils::output::OutputFormat output = utils::output::OutputFormat::Table;
};
struct Enable {};
struct Disable {};
struct Consent {};
struct ConsentNeeded {
  bool json = false;
};
struct Info {};
struct About {};
struct LogEvent {
  std::string event;
  std::string source;
  std::optional<std::string> data;
};

using TelemetryCommand = std::variant<Status, Enable, Disable, Consent, ConsentNeeded, Info, About, LogEvent>;

struct TelemetryArgs {
  TelemetryCommand command;
};

// Adds the subcommands to the `telemetry` command.
void declare(CLI::App& telemetry_cmd);
// Errors: "a subcommand is required but one was not provided", "the
// following required argument was not provided: event" / "…: source".
[[nodiscard]] Expected<TelemetryArgs, Error> from_matches(const CLI::App& telemetry_cmd);

// Where the subcommands read and write: the output stream of the run's
// context, `in` for answers; `dir` overrides the consent folder's base
// (tests).
struct Context {
  core::Context& run;
  std::istream& in;
  devtelemetry::consent::Dir dir;
  // Standard input and the user's own consent folder.
  static Context standard(core::Context& context);
};

[[nodiscard]] Expected<void, Error> execute(const TelemetryArgs& args, core::Context& context);
[[nodiscard]] Expected<void, Error> execute(const TelemetryArgs& args, Context& ctx);

}  // namespace qlix_lib::commands::telemetry
