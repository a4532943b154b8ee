// The `dorq` command group: download, start, stop, status, check-update,
// update and inject-token of the Orvex simulator.
//
// start, stop, status and check-update print their result in the chosen
// format; download and update print plain progress lines; inject-token
// prints its progress line (not in JSON) and its result, and ends with
// status 1 when a device step failed. Errors go back to the dispatcher.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "commands/tools/tools.h"
#include "core/context.h"
#include "core/dorq/dorq.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::dorq {

using utils::output::OutputFormat;

struct Download {
  bool force = false;
};
struct Start {
  std::optional<std::string> name;
};
struct Stop {};
struct Status {};
struct CheckUpdate {};
struct Update {
  bool yes = false;
};
struct InjectToken {
  std::optional<std::string> serial;
  std::optional<std::string> access_token;
  std::optional<std::string> user_id;
  std::optional<std::string> profile_token;
  std::optional<std::string> profile_id;
  bool remove = false;
  bool status = false;
  bool allow_non_emulator = false;
};

using DorqCommand = std::variant<Download, Start, Stop, Status, CheckUpdate, Update, InjectToken>;

struct DorqArgs {
  DorqCommand command;
};

void declare(CLI::App& dorq_cmd);
// "a subcommand is required but one was not provided" without one.
[[nodiscard]] Expected<DorqArgs> from_matches(const CLI::App& dorq_cmd);

// What the group works with besides the run's context, which gives the
// output stream and format, the settings (whose adb reaches the simulator)
// and the runtime on which waits for the account token run.
struct Context {
  core::Context& run;
  std::istream& in;
  bool stdin_is_terminal;
  // What download and update install through (tests pass another host).
  std::function<tools::ToolsContext()> tools;
  // Standard input, and installs within the run.
  static Context standard(core::Context& context);
  ::qlix_lib::config::Settings settings() const;
  // The run's stop, which ends the boot and shutdown waits (none without a run).
  std::stop_token stop_token() const;
};

// Runs within the run's context (its output format and streams).
[[nodiscard]] Expected<void> execute(const DorqArgs& args, core::Context& context);
[[nodiscard]] Expected<void> execute(const DorqArgs& args, Context& ctx);

[[nodiscard]] Expected<void> cmd_check_update(Context& ctx);
[[nodiscard]] Expected<void> cmd_update(bool yes, Context& ctx);
// Values of "-" for a token are read from standard input, one line each
// (access token first).
[[nodiscard]] Expected<void> cmd_inject_token(const InjectToken& options, Context& ctx);

// Whether a simulator is running; the error that refuses replacing its
// installation while it does.
[[nodiscard]] Expected<void> refuse_while_running(const Context& ctx, const char* what);

}  // namespace qlix_lib::commands::dorq
