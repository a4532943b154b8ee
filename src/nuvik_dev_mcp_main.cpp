// nuvik-dev-mcp: the agent tool server alone, with every server option at
// its default. It takes no arguments: "--help" prints its usage, anything
// else is a usage error (the options are `qlix mcp server`'s), so an option
// meant for the server is never dropped without a word.
#include <csignal>
#include <iostream>
#include <optional>
#include <string_view>

#include "cli/cli.h"
#include "commands/mcp/server.h"
#include "utils/backtrace.h"
#include "core/context.h"
#include "mcp/tools/system.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: nuvik-dev-mcp\n"
    "\n"
    "Serves the agent tools on standard input and output with the default server\n"
    "settings. It takes no options; for server options run 'qlix mcp server'\n"
    "(see 'qlix mcp server --help').\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view first = argv[1];
    if (argc == 2 && (first == "--help" || first == "-h")) {
      std::cout << kUsage << std::flush;
      return 0;
    }
    std::cerr << "error: nuvik-dev-mcp takes no arguments; got '" << first << "'\n\n" << kUsage << std::flush;
    return 2;
  }
  // A client that goes away must not kill us on a write.
  std::signal(SIGPIPE, SIG_IGN);
  // The command line's own logger stays silent: the server logs through its
  // own destination.
  qlix_lib::log::install_silent();
  // The documentation tool describes the command line's tree.
  qlix_lib::mcp::tools::system::set_command_tree_builder(&qlix_lib::cli::Cli::command_tree);
  const qlix_lib::commands::mcp::server::McpServerArgs args;
  qlix_lib::Expected<void, qlix_lib::Error> outcome;
  int interrupted_by = 0;
  {
    qlix_lib::utils::Runtime runtime;
    runtime.install_interrupt_handler();
    // The one context of the server's run: its settings are read once.
    qlix_lib::core::Context::Options options;
    options.runtime = &runtime;
    qlix_lib::core::Context context(options);
    outcome = runtime.spawn([&]() { return qlix_lib::commands::mcp::server::handle_mcp_server_command(args, context); })
                  .get();
    interrupted_by = runtime.interrupt_signal();
  }
  // A run the user's signal ended ends quietly with the shell's status for
  // that signal, as `qlix mcp server` does.
  if (!outcome && interrupted_by != 0) return 128 + interrupted_by;
  if (!outcome) {
    // An outcome the server has told already ends with its status alone.
    if (std::optional<int> status = outcome.error().reported_status()) return *status;
    std::cerr << outcome.error().report() << qlix_lib::utils::backtrace_section() << std::flush;
    return 1;
  }
  return 0;
}
