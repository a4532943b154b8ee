#include "main/entry.h"

#include <csignal>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "banner.h"
#include "cli/cli.h"
#include "cli/completions.h"
#include "cli/visible.h"
#include "main/dispatcher.h"
#include "telemetry/telemetry.h"
#include "utils/log.h"
#include "utils/markdown_help.h"
#include "utils/platform.h"
#include "utils/runtime.h"
#include "utils/wrap.h"

namespace qlix_lib {
namespace {

// Writes `text` to standard output; false when the write failed.
bool write_stdout(const std::string& text) {
  std::cout << text << std::flush;
  return static_cast<bool>(std::cout);
}

int report(const Error& error) {
  std::cerr << error.report() << std::flush;
  return 1;
}

bool is_mcp_server(const cli::Commands& command) {
  return command.name == "mcp" && !command.path.empty() && command.path.front() == "server";
}

int print_bare_help() {
  auto root = cli::Cli::command_tree();
  cli::attach_banner(*root, banner::banner_string());
  cli::prepare_for_parsing(*root);
  std::string text = root->help();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += "\n\n";
  for (const std::string& line :
       utils::wrap_optimal_fit(banner::data_notice(banner::program_name_for_notice()), 80)) {
    text += line + "\n";
  }
  if (!write_stdout(text)) return report(Error("Failed to write help: " + IoError::last().message()));
  return 0;
}

}  // namespace

const std::string& display_version() {
  static std::once_flag once;
  static std::string version;
  std::call_once(once, [] { version = std::string(QLIX_VERSION) + "dev"; });
  return version;
}

int main_entry(int argc, char** argv) {
  // A closed pipe on standard output ends the output quietly, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  log::install_silent();

  // 1. The background uploader.
  telemetry::try_run_uploader(argc, argv);

  // 2. The tree, with the banner before the root's help and the version:
  // only as much of it as this command line can reach.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto root = cli::Cli::command_tree_for(args);
  cli::attach_banner(*root, banner::banner_string());
  root->set_version_flag("-V,--version", "qlix " + display_version(), "Print version");
  cli::prepare_for_parsing(*root);

  // 3, 4. Parse and extract.
  cli::ParseOutcome parsed = cli::parse_command_line(*root, args);
  if (!parsed.cli) return parsed.exit_code;
  cli::Cli& cli = *parsed.cli;

  // 5. The markdown reference.
  if (cli.markdown_help) {
    auto tree = cli::Cli::command_tree();
    if (!write_stdout(utils::markdown_help::generate_markdown(*tree) + "\n")) {
      return report(Error("Failed to write the reference: " + IoError::last().message()));
    }
    return 0;
  }

  // 6. Completion scripts.
  if (cli.command && cli.command->name == "completions") {
    auto tree = cli::Cli::command_tree();
    auto visible = cli::build_visible_command(*tree);
    const auto& args_of = std::any_cast<const cli::CompletionsArgs&>(cli.command->payload);
    if (!write_stdout(cli::generate_completions(args_of.shell, *visible, "qlix"))) {
      return report(Error("Failed to write the completion script: " + IoError::last().message()));
    }
    return 0;
  }

  // 7. No command: banner, help and the data notice.
  if (!cli.command) return print_bare_help();

  // 8. Logging, unless the agent server sets up its own.
  if (!is_mcp_server(*cli.command)) {
    log::install(log::level_for_verbosity(cli.net_verbosity()), utils::platform::env_var(log::kFilterEnv));
  }

  // 9. Telemetry.
  const bool telemetry_on = !utils::platform::env_var("QLIX_DISABLE_TELEMETRY").has_value();
  if (telemetry_on) {
    telemetry::initialize_telemetry(cli.net_verbosity() > 0);
    telemetry::log_server_lifecycle("cli_startup");
  }

  // 10, 11. The runtime runs the dispatcher to completion.
  Expected<void, Error> outcome;
  int interrupted_by = 0;
  {
    utils::Runtime runtime;
    utils::Runtime::set_current(&runtime);
    runtime.install_interrupt_handler();
    const cli::OutputFormat format = cli.effective_format();
    cli::Commands command = std::move(*cli.command);
    const std::optional<std::string> device = cli.device;
    outcome = runtime
                  .spawn([&]() {
                    // Every wait below that has no token of its own ends on Ctrl-C.
                    utils::StopScope interruptible(runtime.stop_token());
                    return run_command(std::move(command), device, format, telemetry_on);
                  })
                  .get();
    interrupted_by = runtime.interrupt_signal();
    if (telemetry_on) {
      telemetry::log_server_lifecycle("cli_shutdown");
      telemetry::close_telemetry();
    }
    utils::Runtime::set_current(nullptr);
  }

  // 12. Exit.
  std::cout << std::flush;
  // A command that failed because the user interrupted it ends quietly with
  // the shell's status for that signal (one that stops cleanly on Ctrl-C,
  // like a followed log, keeps its own outcome).
  if (!outcome && interrupted_by != 0) return 128 + interrupted_by;
  if (!outcome) {
    if (std::optional<int> status = outcome.error().reported_status()) return *status;
    return report(outcome.error());
  }
  return 0;
}

}  // namespace qlix_lib
