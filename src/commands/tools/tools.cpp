// The `tools` group's command line and dispatcher.
#include <CLI/CLI.hpp>

#include "commands/tools/tools.h"

namespace qlix_lib::commands::tools {

namespace {

constexpr const char* kToolHelp = "Tool alias (e.g., \"orvex\")";
constexpr const char* kConnectionsHelp =
    "Number of parallel download connections (1-16, default: auto-select based on file size)";

struct Row {
  const char* name;
  const char* help;
  ToolsCommand::Kind kind;
};
constexpr Row kRows[] = {
    {"list", "List available developer tools", ToolsCommand::Kind::List},
    {"info", "Show details about a tool", ToolsCommand::Kind::Info},
    {"install", "Download and install a tool", ToolsCommand::Kind::Install},
    {"update", "Update an installed tool to the latest version", ToolsCommand::Kind::Update},
    {"uninstall", "Remove an installed tool", ToolsCommand::Kind::Uninstall},
    {"launch", "Open/run an installed tool", ToolsCommand::Kind::Launch},
};

}  // namespace

void declare(CLI::App& tools_cmd) {
  for (const Row& row : kRows) {
    CLI::App* sub = tools_cmd.add_subcommand(row.name, row.help);
    using K = ToolsCommand::Kind;
    if (row.kind != K::List) {
      sub->add_option("tool")
          ->description(row.kind == K::Launch ? "Tool alias (e.g., \"kestrane\", \"orvex\")" : kToolHelp)
          ->type_name("TOOL")
          ->required();
    }
    if (row.kind == K::List || row.kind == K::Info) sub->add_flag("--json")->description("Output in JSON format");
    if (row.kind == K::Install || row.kind == K::Update) {
      sub->add_option("--connections")->description(kConnectionsHelp)->type_name("N")->check(CLI::Range(0, 255));
    }
    if (row.kind == K::Launch) {
      sub->add_option("args")->description("Extra arguments to pass to the launched tool (after --)")->type_name("ARGS")
          ->expected(1, CLI::detail::expected_max_vector_size)
          ->allow_extra_args();
    }
  }
}

Expected<ToolsCommand> from_matches(const CLI::App& tools_cmd) {
  for (const CLI::App* sub : tools_cmd.get_subcommands()) {
    for (const Row& row : kRows) {
      if (sub->get_name() != row.name) continue;
      ToolsCommand cmd;
      cmd.kind = row.kind;
      if (const CLI::Option* o = sub->get_option_no_throw("tool"); o != nullptr && o->count() > 0) {
        cmd.tool = o->as<std::string>();
      }
      if (const CLI::Option* o = sub->get_option_no_throw("--json"); o != nullptr) cmd.json = o->count() > 0;
      if (const CLI::Option* o = sub->get_option_no_throw("--connections"); o != nullptr && o->count() > 0) {
        cmd.connections = static_cast<std::uint8_t>(o->as<int>());
      }
      if (const CLI::Option* o = sub->get_option_no_throw("args"); o != nullptr && o->count() > 0) {
        cmd.args = o->as<std::vector<std::string>>();
      }
      return cmd;
    }
  }
  return unexpected(Error("a subcommand is required"));
}

Expected<int> handle_tools_command(const ToolsCommand& command, const ToolsContext& ctx) {
  auto status = [](Expected<void> r) -> Expected<int> {
    if (!r) return unexpected(r.error());
    return 0;
  };
  switch (command.kind) {
    case ToolsCommand::Kind::List: return status(list_tools(command.json, ctx));
    case ToolsCommand::Kind::Info: return status(info_tool(command.tool, command.json, ctx));
    case ToolsCommand::Kind::Install: return status(install_tool_by_alias(command.tool, command.connections, false, ctx));
    case ToolsCommand::Kind::Update: return status(update_tool(command.tool, command.connections, ctx));
    case ToolsCommand::Kind::Uninstall: return status(uninstall_tool(command.tool, ctx));
    case ToolsCommand::Kind::Launch: return launch_tool(command.tool, command.args, ctx);
  }
  return 0;
}

}  // namespace qlix_lib::commands::tools
