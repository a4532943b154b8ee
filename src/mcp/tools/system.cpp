/*
 * Turns an agent's command text into one bounded child run of the command-line program, and
 * renders that program's command tree as markdown. The text is split into words, the words are
 * checked against the refused commands, and only then is an argument vector built and spawned, so
 * an empty, malformed or refused command starts no process. The child run comes back as raw bytes
 * plus flags for stopped, timed out and truncated, and those flags decide the form of the answer
 * before the exit status does. The documentation side shares one piece of state, the installed
 * tree builder, and builds a fresh tree for each call.
 */
#include "mcp/tools/system.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

#include <CLI/CLI.hpp>

#include "utils/json_mode.h"
#include "utils/markdown_help.h"
#include "utils/platform.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::mcp::tools::system {

namespace fs = std::filesystem;

const fields::Record<RunQlixCmdRequest>& RunQlixCmdRequest::fields() {
  // The table is a function-local static: it is built on the first call, thread-safely, and the
  // returned reference stays valid for later callers. The default "json" stands here, in the help
  // text and in the record's member initialiser, so a change has to touch all three.
  static const fields::Record<RunQlixCmdRequest> table{
      "RunQlixCmdRequest",
      "Request parameters for run_qlix_cmd.",
      {fields::required(&RunQlixCmdRequest::command, "command",
                        "The qlix subcommand and arguments to run (e.g., 'device list', 'docs search controller', "
                        "'app list')"),
       fields::defaulted(&RunQlixCmdRequest::format, "format",
                         "Output format: 'json', 'table', or 'plain' (default: 'json')", "json")}};
  return table;
}

const fields::Record<GetCliDocsRequest>& GetCliDocsRequest::fields() {
  static const fields::Record<GetCliDocsRequest> table{
      "GetCliDocsRequest",
      "Request parameters for get_cli_docs.",
      {fields::optional(&GetCliDocsRequest::command, "command",
                        "Specific subcommand to get docs for (e.g., 'adb', 'device'). If not specified, returns docs "
                        "for all commands.")}};
  return table;
}

const fields::Record<AuthStatusRequest>& AuthStatusRequest::fields() {
  static const fields::Record<AuthStatusRequest> table{
      "AuthStatusRequest", "Request parameters for auth_status.", {}, /*unit=*/true};
  return table;
}

namespace {

// Decodes one UTF-8 sequence at `i`; an invalid byte is taken alone.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t& cp) {
  // The lead byte gives the length and the top bits, and each following byte adds six more. For C3
  // A9 the lead leaves 0x03, then (0x03 << 6) | 0x29 gives U+00E9 with length 2.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else if (b >= 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xC2 && b < 0xE0) {
    len = 2;
    cp = b & 0x1F;
  } else {
    cp = b;
    return 1;
  }
  // A sequence cut off by the end of the text counts as one byte. The result is therefore never 0
  // and never reaches past the end, which the caller's advancing index relies on.
  if (i + len > s.size()) {
    cp = b;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Earlier rounds may already have shifted `cp`, so it is set back to the plain byte.
      cp = b;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// A small state machine in which quotes switch the state but do not end the word, so --name="a b"c
// gives the single word --name=a bc. Only white space outside quotes, or the end of the text,
// finishes a word.
tl::expected<std::vector<std::string>, std::string> parse_command_args(std::string_view command) {
  enum class State { Outside, Single, Double };
  std::vector<std::string> words;
  std::string word;
  State state = State::Outside;
  std::size_t i = 0;
  // The next character (one UTF-8 sequence) as bytes, advancing `i`.
  auto take = [&](char32_t& cp) {
    // `i` has moved past the character by the time it is handled, so a later test of `i` against
    // the size asks whether anything follows it.
    const std::size_t n = sequence_length(command, i, cp);
    std::string_view bytes = command.substr(i, n);
    i += n;
    return bytes;
  };
  while (i < command.size()) {
    char32_t cp = 0;
    std::string_view ch = take(cp);
    switch (state) {
      case State::Outside:
        if (is_white_space(cp)) {
          // Runs of white space meet an empty `word` here and add nothing; a bare "" disappears
          // the same way. The clear() is needed because a moved-from string has no specified
          // content.
          if (!word.empty()) words.push_back(std::move(word));
          word.clear();
        } else if (cp == '"') {
          state = State::Double;
        } else if (cp == '\'') {
          state = State::Single;
        } else if (cp == '\\') {
          if (i >= command.size()) return tl::unexpected(std::string("Trailing backslash in command"));
          // The escape covers a whole UTF-8 sequence, so a backslash before a multi-byte character
          // does not split it, and an escaped space or quote becomes plain text.
          word += take(cp);
        } else {
          word += ch;
        }
        break;
      case State::Single:
        if (cp == '\'')
          state = State::Outside;
        else
          word += ch;
        break;
      case State::Double:
        if (cp == '"') {
          state = State::Outside;
        } else if (cp == '\\') {
          if (i >= command.size()) return tl::unexpected(std::string("Trailing backslash in quoted command"));
          word += take(cp);
        } else {
          word += ch;
        }
        break;
    }
  }
  // Checked before the last word is stored, so an open quote yields an error and not a partial
  // word list.
  if (state != State::Outside) return tl::unexpected(std::string("Unterminated quoted string in command"));
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

fs::path resolve_qlix_cli_binary(const fs::path& current_exe) {
  std::error_code ec;
  if (auto env = utils::platform::env_var("QLIX_BINARY")) {
    fs::path p(*env);
    // A variable that is set but empty, or that names a path that does not exist, falls through to
    // the rules below. The error_code form of exists() keeps a file system error from throwing.
    if (!env->empty() && fs::exists(p, ec)) return p;
  }
  const std::string name = current_exe.filename().string();
  if (name == "nuvik-dev-mcp" || name == "nuvik_dev_mcp") {
    // A bare program name has no directory to search for a sibling.
    if (!current_exe.has_parent_path()) return current_exe;
    const fs::path dir = current_exe.parent_path();
    for (const char* sibling : {"qlix", "qlix.exe"}) {
      fs::path candidate = dir / sibling;
      if (fs::exists(candidate, ec)) return candidate;
    }
  }
  return current_exe;
}

namespace {

// The command words of a qlix argument vector: every word that is neither a
// global option nor an option's value, up to a "--".
std::vector<std::string_view> command_words(const std::vector<std::string>& args) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    // A lone "-" has size 1 and so counts as a command word, not as an option.
    if (a.size() > 1 && a[0] == '-') {
      // These two take the following word as their value, so it is skipped. The joined form
      // --format=json does not match here: it carries its value itself, and the next word must
      // still be looked at.
      if (a == "--device" || a == "--format") {
        ++i;
      } else if (a[1] != '-') {
        // A cluster of short options: -d takes the rest of the word, or the
        // next word when it ends the cluster.
        const auto d = a.find('d', 1);
        // In "-vd X" the d is the last letter, so X is its value and is skipped; in "-dX" the
        // value is in the same word. Without a d, find gives npos, which never equals the last
        // index.
        if (d == a.size() - 1) ++i;
      }
      continue;
    }
    words.push_back(a);
  }
  return words;
}

}  // namespace

std::optional<std::string> refused_command(const std::vector<std::string>& args) {
  // Options are taken out first, so "--format json auth token" is judged by "auth" and "token"
  // just as the bare command is.
  const auto words = command_words(args);
  if (words.size() < 2) return std::nullopt;
  const bool refused = (words[0] == "auth" && (words[1] == "token" || words[1] == "login")) ||
                       (words[0] == "mcp" && words[1] == "server");
  if (!refused) return std::nullopt;
  return "The command '" + std::string(words[0]) + " " + std::string(words[1]) +
         "' cannot be run through run_qlix_cmd; run it in a terminal instead";
}

std::vector<std::string> child_arguments(const std::vector<std::string>& args, const std::string& format) {
  // JSON is the tool's default, not the agent's choice: a command that has
  // no JSON output runs in plain text instead of being refused.
  const bool plain = format == "json" && utils::json_mode::command_without_json(command_words(args)).has_value();
  std::vector<std::string> out{"--format", plain ? std::string("plain") : format};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

namespace {

// What one child run gave.
struct ChildRun {
  utils::ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
  bool truncated = false;
  bool timed_out = false;
  bool stopped = false;
};

// Runs `argv` with stdin from /dev/null and both outputs captured (each cut
// at `limits.max_output`). On a stop request or at the time limit the child
// gets SIGTERM first, so the program can end the processes it started
// itself (they run in process groups of their own), and SIGKILL to its group
// when it has not ended within a short grace period.
Expected<ChildRun, utils::SubprocessError> run_child(const std::vector<std::string>& argv, const RunLimits& limits,
                                                     std::stop_token stop, const std::optional<std::string>& device) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kGrace = std::chrono::seconds(3);
  utils::SpawnOptions options;
  // An absent or empty device adds no QLIX_DEVICE entry to the spawn options.
  if (device && !device->empty()) options.env["QLIX_DEVICE"] = *device;
  auto child = utils::Subprocess::spawn(argv, options);
  if (!child) return tl::unexpected(child.error());
  ChildRun result;
  const auto deadline = Clock::now() + limits.timeout;
  // Set once, when SIGTERM is sent. It serves both as the mark that the child is being ended and
  // as the time at which waiting for it stops.
  std::optional<Clock::time_point> kill_at;
  struct Stream {
    int fd;
    std::string* data;
  };
  Stream streams[2] = {{child->stdout_fd(), &result.stdout_data}, {child->stderr_fd(), &result.stderr_data}};
  char buffer[16384];
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    const auto now = Clock::now();
    // Testing `kill_at` first means the signal is sent once and the first reason stands. When a
    // stop request and the deadline coincide, the run counts as stopped.
    if (!kill_at && (stop.stop_requested() || now >= deadline)) {
      (stop.stop_requested() ? result.stopped : result.timed_out) = true;
      child->signal(SIGTERM);
      kill_at = now + kGrace;
    }
    // Leaves the loop even if a pipe is still open, for instance because a grandchild holds it.
    if (kill_at && now >= *kill_at) break;
    pollfd fds[2];
    nfds_t n = 0;
    for (const Stream& s : streams) {
      if (s.fd >= 0) fds[n++] = pollfd{s.fd, POLLIN, 0};
    }
    // The 50 ms limit lets the loop look at the stop token and the deadline again even when the
    // child writes nothing.
    const int ready = ::poll(fds, n, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (nfds_t k = 0; k < n; ++k) {
      if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // Finished streams are left out of `fds`, so `k` is no stream index: with stdout ended,
      // stderr sits at 0. The descriptor identifies the stream instead.
      Stream& s = streams[0].fd == fds[k].fd ? streams[0] : streams[1];
      const ssize_t got = ::read(s.fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // End of file or a read error only marks the stream as finished here; the descriptor is
        // not closed in this loop.
        s.fd = -1;
        continue;
      }
      // The min keeps the unsigned subtraction from wrapping. With 8388600 of 8388608 bytes
      // stored, a read of 16384 keeps 8 and sets `truncated`. Reading goes on after the cap, so a
      // full buffer does not block the child on its pipe.
      const std::size_t room = limits.max_output - std::min(limits.max_output, s.data->size());
      const std::size_t keep = std::min(room, static_cast<std::size_t>(got));
      s.data->append(buffer, keep);
      if (keep < static_cast<std::size_t>(got)) result.truncated = true;
    }
  }
  if (kill_at) {
    // Give the program the rest of its grace period, then end its group.
    const auto left = *kill_at - Clock::now();
    // An empty stop token is passed because the real one may already have fired, and that must not
    // cut the grace period short.
    auto status = child->wait({}, std::max(std::chrono::milliseconds(0),
                                                          std::chrono::duration_cast<std::chrono::milliseconds>(left)));
    if (!status) return tl::unexpected(status.error());
    result.status = *status;
    return result;
  }
  // Both pipes can end while the process still runs, so this wait keeps to the stop token and to
  // what is left of the time limit.
  auto status = child->wait(
      stop, deadline > Clock::now()
                ? std::optional(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))
                : std::optional(std::chrono::milliseconds(0)));
  if (!status) return tl::unexpected(status.error());
  result.status = *status;
  if (stop.stop_requested())
    result.stopped = true;
  else if (status->signal && Clock::now() >= deadline)
    result.timed_out = true;
  return result;
}

}  // namespace

RunAnswer run_qlix_cmd(const RunQlixCmdRequest& request, const std::optional<fs::path>& current_exe,
                       std::stop_token stop, const RunLimits& limits, const std::optional<std::string>& device) {
  if (!current_exe) {
    return {true, "Failed to get qlix path: " + std::make_error_code(std::errc::no_such_file_or_directory).message()};
  }
  const fs::path program = resolve_qlix_cli_binary(*current_exe);
  auto args = parse_command_args(request.command);
  if (!args) return {true, args.error()};
  if (args->empty()) return {true, "No command specified"};
  if (auto refusal = refused_command(*args)) return {true, *refusal};

  std::vector<std::string> argv{program.string()};
  for (std::string& a : child_arguments(*args, request.format)) argv.push_back(std::move(a));
  auto run = run_child(argv, limits, stop, device);
  if (!run) return {true, "Failed to execute command: " + run.error().message()};
  // Comes before any rendering: a cancelled call drops whatever output had arrived.
  if (run->stopped) return {true, "Request cancelled"};

  std::string out = utils::lossy_utf8(run->stdout_data);
  std::string err = utils::lossy_utf8(run->stderr_data);
  std::string note;
  if (run->truncated) {
    note = "\n[output truncated at " + std::to_string(limits.max_output) + " bytes per stream]";
  }
  if (run->timed_out) {
    // The limit is in milliseconds, so the default ten minutes, 600000, reads as 600 seconds.
    std::string text = "Command timed out after " + std::to_string(limits.timeout.count() / 1000) + " seconds";
    if (!out.empty()) text += "\n\n" + out;
    if (!err.empty()) text += "\n\nStderr:\n" + err;
    // The recorded form is the first line alone, which keeps the child's output out of it. At this
    // point `text` always starts with the timeout sentence.
    return {true, text + note, text.substr(0, text.find('\n'))};
  }
  if (run->status.success()) {
    // What the command warned about (a reading it could not complete, a
    // step it skipped) belongs to the answer: dropped, the output would read
    // as whole. It comes apart from the output, which stays one document.
    RunAnswer answer{false, out + note};
    if (!utils::trim(err).empty()) answer.warnings = "Stderr:\n" + err;
    return answer;
  }
  // A child that ended without an exit code is reported as "None", and code 2 as "Some(2)".
  const std::string exit_text = "Command failed with exit code: " +
                                (run->status.code ? "Some(" + std::to_string(*run->status.code) + ")"
                                                  : std::string("None"));
  std::string text = out;
  if (!out.empty() && !err.empty()) text += "\n\nStderr:\n";
  text += err;
  // A failure with no output on either stream still gets a readable answer.
  if (text.empty()) text = exit_text;
  return {true, text + note, exit_text};
}

namespace {

// Null until a builder is installed. It is atomic because calls to get_cli_docs may load it from
// other threads.
std::atomic<CommandTreeBuilder> command_tree_builder{nullptr};

// The documentation tree: the command line's tree without the root's global
// options.
std::unique_ptr<CLI::App> docs_tree(CommandTreeBuilder build) {
  // The options are removed from a tree made for this call alone, so other trees from the builder
  // keep theirs. The help options are left in place.
  std::unique_ptr<CLI::App> root = build();
  std::vector<CLI::Option*> globals;
  for (CLI::Option* opt : root->get_options()) {
    if (opt != root->get_help_ptr() && opt != root->get_help_all_ptr()) globals.push_back(opt);
  }
  for (CLI::Option* opt : globals) root->remove_option(opt);
  return root;
}

// The top-level commands in the tree's order (option groups left out).
std::vector<CLI::App*> top_level(CLI::App& root) {
  // Option groups are subcommands with an empty name in CLI11, which is what the filter tests.
  return root.get_subcommands([](CLI::App* sub) { return !sub->get_name().empty(); });
}

}  // namespace

void set_command_tree_builder(CommandTreeBuilder build) { command_tree_builder.store(build); }

RunAnswer get_cli_docs(const GetCliDocsRequest& request) {
  const CommandTreeBuilder build = command_tree_builder.load();
  if (build == nullptr) return {true, "Command documentation is not available"};
  // `root` owns every App that the pointers below refer to, so it has to outlive them.
  std::unique_ptr<CLI::App> root = docs_tree(build);
  if (!request.command) return {false, utils::markdown_help::generate_markdown(*root)};
  const std::vector<CLI::App*> commands = top_level(*root);
  for (CLI::App* sub : commands) {
    if (sub->get_name() == *request.command) {
      std::string out;
      utils::markdown_help::generate_command_markdown(*sub, out, 1);
      return {false, out};
    }
  }
  std::string names;
  for (CLI::App* sub : commands) {
    // "help" is left out of this list only; the lookup above still compares its name.
    if (sub->get_name() == "help") continue;
    if (!names.empty()) names += ", ";
    names += sub->get_name();
  }
  return {true, "Unknown command: '" + *request.command + "'. Available commands: " + names};
}

}  // namespace qlix_lib::mcp::tools::system
