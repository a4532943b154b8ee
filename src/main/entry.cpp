#include "main/entry.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "banner.h"
#include "cli/cli.h"
#include "cli/completions.h"
#include "cli/visible.h"
#include "core/context.h"
#include "main/dispatcher.h"
#include "mcp/tools/system.h"
#include "telemetry/telemetry.h"
#include "utils/backtrace.h"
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

// Passes everything to standard output's own buffer and keeps the system
// error of the first write that failed (by the time the command ends, errno
// tells nothing about it).
class WriteErrorRecorder final : public std::streambuf {
 public:
  explicit WriteErrorRecorder(std::streambuf* inner) : inner_(inner) {}
  int first_error() const { return first_error_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? traits_type::not_eof(c) : c;
    errno = 0;
    const int_type r = inner_->sputc(traits_type::to_char_type(c));
    if (traits_type::eq_int_type(r, traits_type::eof())) note();
    return r;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    errno = 0;
    const std::streamsize r = inner_->sputn(s, n);
    if (r < n) note();
    return r;
  }
  int sync() override {
    errno = 0;
    const int r = inner_->pubsync();
    if (r != 0) note();
    return r;
  }

 private:
  void note() {
    if (first_error_ == 0) first_error_ = errno != 0 ? errno : EIO;
  }
  std::streambuf* inner_;
  int first_error_ = 0;
};

// Never destroyed: the standard streams are flushed once more after static
// objects are gone, and standard output still writes through this buffer.
WriteErrorRecorder& stdout_recorder() {
  static auto* recorder = new WriteErrorRecorder(std::cout.rdbuf());
  return *recorder;
}

// True when standard output is a pipe or socket whose reader has gone (the
// reader of `qlix … | head` has finished): output then ends quietly.
bool stdout_reader_gone() {
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Everything the command printed must have reached standard output: a
// failed write (a full disk, a broken device) is an error with status 1;
// a reader that has gone ends the output quietly with the command's status.
int check_stdout(int status) {
  std::cout.flush();
  errno = 0;
  const bool flush_failed = std::fflush(stdout) != 0;
  const int err = stdout_recorder().first_error() != 0 ? stdout_recorder().first_error() : errno;
  if (!flush_failed && !std::ferror(stdout) && !std::cout.bad()) return status;
  if (err == EPIPE || stdout_reader_gone()) return status;
  std::string text = "Error: Failed to write to standard output";
  if (err != 0) text += ": " + IoError(std::error_code(err, std::system_category())).message();
  std::cerr << text << "\n" << std::flush;
  return 1;
}

int report(const Error& error) {
  std::cerr << error.report() << utils::backtrace_section() << std::flush;
  return 1;
}

bool is_mcp_server(const cli::Commands& command) {
  return command.name == "mcp" && !command.path.empty() && command.path.front() == "server";
}

int print_bare_help() {
  auto root = cli::Cli::command_tree_for({});
  cli::attach_banner(*root, std::function<std::string()>(&banner::banner_string));
  cli::prepare_for_parsing(*root);
  std::string text = root->help();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += "\n\n";
  for (const std::string& line : utils::wrap_optimal_fit(banner::data_notice(banner::program_name_for_notice()), 80)) {
    text += line + "\n";
  }
  write_stdout(text);  // a failed write is reported once, on the way out
  return 0;
}

}  // namespace

const std::string& display_version() {
  static std::once_flag once;
  static std::string version;
  std::call_once(once, [] { version = std::string(QLIX_VERSION) + "dev"; });
  return version;
}

namespace {

std::string version_text() { return "qlix " + display_version(); }

int run_entry(int argc, char** argv) {
  // A closed pipe on standard output ends the output quietly, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::cout.rdbuf(&stdout_recorder());
  log::install_silent();

  // 1. The background uploader.
  telemetry::try_run_uploader(argc, argv);

  // The version alone, as the parser would print it, with no tree and no
  // parse (which reaches it by throwing).
  if (argc == 2 && (std::string_view(argv[1]) == "-V" || std::string_view(argv[1]) == "--version")) {
    write_stdout(version_text() + "\n");
    return 0;
  }

  // 2. The tree, with the banner before the root's help and the version:
  // only as much of it as this command line can reach.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto root = cli::Cli::command_tree_for(args);
  cli::attach_banner(*root, std::function<std::string()>(&banner::banner_string));
  root->set_version_flag("-V,--version", version_text(), "Print version");
  cli::prepare_for_parsing(*root);

  // 3, 4. Parse and extract.
  cli::ParseOutcome parsed = cli::parse_command_line(*root, args);
  if (!parsed.cli) return parsed.exit_code;
  cli::Cli& cli = *parsed.cli;

  // 5. The markdown reference.
  if (cli.markdown_help) {
    auto tree = cli::Cli::command_tree();
    write_stdout(utils::markdown_help::generate_markdown(*tree) + "\n");
    return 0;
  }

  // 6. Completion scripts.
  if (cli.command && cli.command->name == "completions") {
    auto tree = cli::Cli::command_tree();
    auto visible = cli::build_visible_command(*tree);
    const auto& args_of = std::any_cast<const cli::CompletionsArgs&>(cli.command->payload);
    write_stdout(cli::generate_completions(args_of.shell, *visible, "qlix"));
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

  // 10, 11. The dispatcher runs on this thread. The runtime starts threads
  // only for what a command asks of it (queued jobs, the interrupt watcher
  // once something waits for a stop), so a command that makes one request
  // starts none.
  Expected<void, Error> outcome;
  int interrupted_by = 0;
  {
    utils::Runtime runtime;
    runtime.install_interrupt_handler();
    // The one context of this run; its settings and backend are made when
    // the command first asks for them.
    core::Context::Options options;
    options.device = cli.device;
    options.format = cli.effective_format();
    options.runtime = &runtime;
    options.out = &std::cout;
    options.err = &std::cerr;
    core::Context context(std::move(options));
    context.use_stored_default_device();
    cli::Commands command = std::move(*cli.command);
    // Waits end on Ctrl-C through the context's stop (its backend's too).
    outcome = run_command(std::move(command), context, telemetry_on);
    interrupted_by = runtime.interrupt_signal();
    if (telemetry_on) {
      telemetry::log_server_lifecycle("cli_shutdown");
      telemetry::close_telemetry();
    }
  }

  // 12. Exit.
  std::cout << std::flush;
  // A command that failed because the user interrupted it ends quietly with
  // the shell's status for that signal (one that stops cleanly on Ctrl-C
  // keeps its own outcome).
  if (!outcome && interrupted_by != 0) return 128 + interrupted_by;
  if (!outcome) {
    if (std::optional<int> status = outcome.error().reported_status()) return *status;
    return report(outcome.error());
  }
  return 0;
}

}  // namespace

int main_entry(int argc, char** argv) {
  mcp::tools::system::set_command_tree_builder(&cli::Cli::command_tree);
  return check_stdout(run_entry(argc, argv));
}

}  // namespace qlix_lib
