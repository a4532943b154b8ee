// The `tools` group's command line and dispatcher.
#include <algorithm>

#include <CLI/CLI.hpp>

#include "commands/options.h"
#include "commands/tools/tools.h"
#include "core/context.h"
#include "utils/output.h"

namespace qlix_lib::commands::tools {

namespace {

// Declares one subcommand per table row, each holding its own ToolsCommand that the parser fills
// in place, then copies out the record of the subcommand that was used and runs it. The three
// entry points are meant to run in that order: declare before parsing, from_matches after it,
// handle_tools_command last. Option callbacks keep references into the records, so the CLI objects
// must stay alive until parsing has ended. Errors are passed back to the caller, and success
// becomes an exit status.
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
    ToolsCommand initial;
    initial.kind = row.kind;
    auto& sub = add_record_command(tools_cmd, row.name, row.help, initial);
    // A reference, not a copy: the options bound below write through it into the record that
    // from_matches later reads.
    ToolsCommand& cmd = sub.record;
    using K = ToolsCommand::Kind;
    if (row.kind != K::List) {
      bind_text(sub.add_option("tool"), cmd.tool)
          ->description(row.kind == K::Launch ? "Tool alias (e.g., \"kestrane\", \"orvex\")" : kToolHelp)
          ->type_name("TOOL")
          ->required();
    }
    if (row.kind == K::List || row.kind == K::Info) {
      add_switch(sub, "--json", cmd.json, "Output in JSON format");
    }
    if (row.kind == K::Install || row.kind == K::Update) {
      // The callback captures this name by reference, which reaches the record's field itself, so
      // it stays valid after this loop pass ends.
      std::optional<std::uint8_t>& connections = cmd.connections;
      sub.add_option("--connections")
          ->description(kConnectionsHelp)
          ->type_name("N")
          ->check(CLI::Range(0, 255))
          ->each([&connections](const std::string& text) {
            // Runs after the range check, so the narrowing cast cannot lose bits. The parser takes
            // 0 to 255, wider than the help text's 1-16; resolve_connections is declared to clamp,
            // so 40 would become 16.
            int n = 0;
            if (CLI::detail::lexical_cast(text, n)) connections = static_cast<std::uint8_t>(n);
          });
    }
    if (row.kind == K::Launch) {
      std::vector<std::string>& args = cmd.args;
      // Taken only from behind "--": a word in front of it is refused while
      // it is parsed (the parser keeps the "--" it has passed among the
      // subcommand's remaining words), so it ends as an unexpected argument.
      CLI::App* launch = &sub;
      const CLI::Validator after_separator(
          [launch](std::string&) -> std::string {
            // An empty result accepts the word and any other text refuses it. For `launch orvex --
            // --fast`, the "--" has been passed by the time `--fast` is checked, so it is
            // accepted.
            const std::vector<std::string> passed = launch->remaining();
            return std::find(passed.begin(), passed.end(), "--") != passed.end() ? "" : "not after --";
          },
          "");
      // (Validators also run while parsing now, so the words are bound to
      // the list, not collected by a per-word callback.)
      sub.validate_positionals();
      // Declared after `tool`, so the first word fills the alias and later ones come here.
      sub.add_option("args", args)
          ->description("Extra arguments to pass to the launched tool (after --)")
          ->type_name("ARGS")
          ->expected(1, CLI::detail::expected_max_vector_size)
          ->allow_extra_args()
          ->check(after_separator);
    }
  }
}

Expected<ToolsCommand> from_matches(const CLI::App& tools_cmd) {
  const ToolsCommand* chosen = chosen_record<ToolsCommand>(tools_cmd);
  // A null record means that no subcommand was chosen, which leaves nothing to run.
  if (chosen == nullptr) return unexpected(Error("a subcommand is required"));
  return *chosen;
}

Expected<int> handle_tools_command(const ToolsCommand& command, const ToolsContext& ctx) {
  // Turns a result without a value into an exit status: success is 0, and an error passes through
  // unchanged.
  auto status = [](Expected<void> r) -> Expected<int> {
    if (!r) return unexpected(r.error());
    return 0;
  };
  // Its own --json, or the program-wide one (--json or --format json).
  const bool json =
      command.json || (ctx.context != nullptr && ctx.context->format() == utils::output::OutputFormat::Json);
  switch (command.kind) {
    case ToolsCommand::Kind::List: return status(list_tools(json, ctx));
    case ToolsCommand::Kind::Info: return status(info_tool(command.tool, json, ctx));
    case ToolsCommand::Kind::Install:
      // The false is `force`: this command line has no option that sets it.
      return status(install_tool_by_alias(command.tool, command.connections, false, ctx));
    case ToolsCommand::Kind::Update: return status(update_tool(command.tool, command.connections, ctx));
    case ToolsCommand::Kind::Uninstall: return status(uninstall_tool(command.tool, ctx));
    // Not wrapped in `status`, because the tool's own exit status has to survive: a tool that ends
    // with 3 gives 3 here.
    case ToolsCommand::Kind::Launch: return launch_tool(command.tool, command.args, ctx);
  }
  return 0;
}

}  // namespace qlix_lib::commands::tools
