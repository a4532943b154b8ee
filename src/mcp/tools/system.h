// The system tools of the agent server: the request records of
// `run_qlix_cmd`, `get_cli_docs` and `auth_status`, and the pieces that let an
// agent run a command of the command-line program as a child process.
//
// `run_qlix_cmd` splits the agent's command text into words
// (`parse_command_args`), picks the program (`resolve_qlix_cli_binary`),
// refuses the few commands that must not run under an agent (they print a
// secret, wait for a browser, or would start a second server on our own
// protocol stream), and runs the program with the global "--format" option
// before the command words. The child's standard input is /dev/null, its run
// is time-limited, each captured stream is capped, and a cancelled call kills
// and reaps it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace CLI {
class App;
}

#include "mcp/tools/request_fields.h"

namespace qlix_lib::mcp::tools::system {

struct RunQlixCmdRequest {
  std::string command;
  std::string format = "json";
  static const fields::Record<RunQlixCmdRequest>& fields();
};

struct GetCliDocsRequest {
  std::optional<std::string> command;
  static const fields::Record<GetCliDocsRequest>& fields();
};

// No fields: any object (or an empty array) reads into it.
struct AuthStatusRequest {
  static const fields::Record<AuthStatusRequest>& fields();
};

// Splits `command` into words with shell-like quoting (single quotes take
// everything literally, double quotes and bare text honour backslash
// escapes, quoted parts join the text next to them, empty words are
// dropped). Errors: "Trailing backslash in command", "Trailing backslash in
// quoted command", "Unterminated quoted string in command". Pure.
[[nodiscard]] tl::expected<std::vector<std::string>, std::string> parse_command_args(std::string_view command);

// The program `run_qlix_cmd` starts: `QLIX_BINARY` when it names an existing
// path; else, when `current_exe` is the standalone agent server, "qlix" (or
// "qlix.exe") beside it when present; else `current_exe` itself. Never fails.
std::filesystem::path resolve_qlix_cli_binary(const std::filesystem::path& current_exe);

// The error text when `args` (the split command words) name a command that
// is never run for an agent: `auth token`, `auth login`, `mcp server`. The
// global options (and their values) may stand anywhere before the words.
std::optional<std::string> refused_command(const std::vector<std::string>& args);

// The child's argument vector after the program: "--format", `format`, then
// `args`; "plain" in place of "json" for a command that has no JSON output
// (utils/json_mode.h, the command line's own list).
std::vector<std::string> child_arguments(const std::vector<std::string>& args, const std::string& format);

// Limits of one `run_qlix_cmd` child.
struct RunLimits {
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
  std::size_t max_output = std::size_t{8} << 20;  // bytes per stream
};

struct RunAnswer {
  RunAnswer() = default;
  RunAnswer(bool error, std::string answer, std::optional<std::string> recorded = std::nullopt)
      : is_error(error), text(std::move(answer)), recorded_error(std::move(recorded)) {}

  bool is_error = false;
  std::string text;
  // The error as usage records keep it, when it differs from `text`: never
  // the child's output, which may echo command words or secrets.
  std::optional<std::string> recorded_error;
  // What a command that succeeded wrote on its standard error ("Stderr:"
  // and its words): a content item of its own after `text`, which is then
  // the command's standard output alone, so a JSON answer still parses.
  std::optional<std::string> warnings;
};

// The whole `run_qlix_cmd` body after the request was read: resolve, split,
// refuse, run and render. `current_exe` absent: "Failed to get qlix path:
// {}" with `exe_error`. A stop request kills the child and answers
// "Request cancelled". A command that succeeded and still printed on its
// standard error (a warning) answers its output alone, and "Stderr:" with
// those words in `warnings`. `device` (the server's own headset) reaches
// the child as QLIX_DEVICE, so a command that names none works on it.
RunAnswer run_qlix_cmd(const RunQlixCmdRequest& request, const std::optional<std::filesystem::path>& current_exe,
                       std::stop_token stop, const RunLimits& limits = {},
                       const std::optional<std::string>& device = std::nullopt);

// The builder of the command line's whole command tree. The programs install
// it once at start, before any request is served; the command line sits
// above the agent server and is not reached from here.
using CommandTreeBuilder = std::unique_ptr<CLI::App> (*)();
void set_command_tree_builder(CommandTreeBuilder build);

// The markdown reference of the command tree (no `command`), or of the
// top-level command named exactly `command`; else "Unknown command: '{}'.
// Available commands: {}". Without an installed builder: "Command
// documentation is not available".
RunAnswer get_cli_docs(const GetCliDocsRequest& request);

}  // namespace qlix_lib::mcp::tools::system
