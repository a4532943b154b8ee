// nuvik-dev-mcp: the agent tool server alone, with every server option at
// its default. Command-line arguments are ignored.
#include <csignal>
#include <iostream>

#include "cli/cli.h"
#include "commands/mcp/server.h"
#include "mcp/tools/system.h"
#include "utils/log.h"
#include "utils/runtime.h"

int main(int /*argc*/, char** /*argv*/) {
  // A client that goes away must not kill us on a write.
  std::signal(SIGPIPE, SIG_IGN);
  // The command line's own logger stays silent: the server logs through its
  // own destination.
  qlix_lib::log::install_silent();
  // The documentation tool describes the command line's tree.
  qlix_lib::tools::system::set_command_tree_builder(&qlix_lib::cli::Cli::command_tree);
  const qlix_lib::commands::mcp::server::McpServerArgs args;
  qlix_lib::Expected<void, qlix_lib::Error> outcome;
  {
    qlix_lib::utils::Runtime runtime;
    qlix_lib::utils::Runtime::set_current(&runtime);
    runtime.install_interrupt_handler();
    outcome = runtime.spawn([&]() { return qlix_lib::commands::mcp::server::handle_mcp_server_command(args); }).get();
    qlix_lib::utils::Runtime::set_current(nullptr);
  }
  if (!outcome) {
    std::cerr << outcome.error().report() << std::flush;
    return 1;
  }
  return 0;
}
