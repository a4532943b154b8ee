// The one way this program runs another program.
//
// `Subprocess::run` starts a child (no shell), feeds its
// standard input from the caller's bytes or from /dev/null (our own stdin,
// which may be an agent's JSON-RPC stream, only when the caller asks for it
// by name), drains standard output and
// standard error concurrently so neither pipe can fill and block the child,
// and waits for it. A time limit or a stop request kills the child (SIGKILL to
// its process group) and reaps it before returning. The child runs in its own
// process group with default signal dispositions, an empty signal mask and
// only descriptors 0-2 open; all our descriptors are close-on-exec. A child
// that closes its stdin early never raises SIGPIPE in us. Nothing here throws
// (except what an output callback throws; the child is then killed and
// reaped). Every function is safe to call from several threads at once.
//
// The children of `run` and `spawn` end with the program however it ends
// (SIGKILL included): they get SIGKILL when it dies (PR_SET_PDEATHSIG).
// Since that fires when the thread that started a child ends, they are all
// started by one thread that lives as long as the process, so a child may
// outlive the thread that asked for it. `spawn_detached` children are
// background jobs and keep running.
//
// `Subprocess::spawn` starts a child that the caller streams from (logcat in
// follow mode, a long-running server); the returned `Child` owns the process
// and kills and reaps it on destruction unless it was waited for. Only a
// spawn that asks to share the console (`SpawnOptions::share_console`) gives
// the child our standard input and our process group.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "utils/error.h"

namespace qlix_lib::utils {

// How a child ended.
struct ExitStatus {
  // Exit code when it exited normally.
  std::optional<int> code;
  // Signal number when a signal killed it.
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
  // "exited N" or "killed by signal N".
  std::string describe() const;
};

struct RunResult {
  ExitStatus status;
  std::string stdout_data;  // raw bytes
  std::string stderr_data;  // raw bytes
  // True when the time limit ended the child (status then carries the signal).
  bool timed_out = false;
  // True when the stop token ended the child.
  bool stopped = false;
  // True when an output stream was cut at `max_output` bytes.
  bool truncated = false;
};

// Why a child could not be run at all.
class SubprocessError {
 public:
  enum class Kind {
    NotFound,     // the program does not exist (or is not on PATH)
    SpawnFailed,  // posix_spawn or pipe setup failed
    WaitFailed,   // waitpid failed
  };
  // The program is argv[0] as given.
  SubprocessError(Kind kind, std::string program, IoError io)
      : kind_(kind), program_(std::move(program)), io_(std::move(io)) {}
  Kind kind() const { return kind_; }
  const std::string& program() const { return program_; }
  const IoError& io() const { return io_; }
  // NotFound: "{program} not found"; SpawnFailed: "failed to start
  // {program}: {io}"; WaitFailed: "failed to wait for {program}: {io}".
  std::string message() const;

 private:
  Kind kind_;
  std::string program_;
  IoError io_;
};

struct RunOptions {
  // Bytes written to the child's stdin, then closed. Absent: /dev/null.
  std::optional<std::string> input;
  // The child reads our own standard input instead (`input` is then not
  // used): only for a program that passes on what a user feeds us by pipe
  // or file, never where our standard input is an agent's JSON-RPC stream.
  bool inherit_stdin = false;
  // Kill the child after this long.
  std::optional<std::chrono::milliseconds> timeout;
  // Kill the child when stop is requested.
  std::stop_token stop;
  // Working directory of the child (default: ours).
  std::optional<std::filesystem::path> cwd;
  // Variables set (or, with std::nullopt, removed) on top of our environment.
  std::map<std::string, std::optional<std::string>> env;
  // Each captured stream keeps at most this many bytes (the rest is read and
  // dropped, `truncated` is set). Default 256 MiB.
  size_t max_output = size_t{256} << 20;
  // Called with each chunk of stdout as it arrives, instead of collecting it
  // (no `max_output` limit then). Runs on the calling thread.
  std::function<void(std::string_view)> on_stdout;
  // Likewise for stderr.
  std::function<void(std::string_view)> on_stderr;
  // Called on the calling thread once the child has written nothing for
  // `quiet_after` since its last output (or since it started), once for each
  // such pause: for a caller that holds back output until it knows what it is.
  std::optional<std::chrono::milliseconds> quiet_after;
  std::function<void()> on_quiet;
  // Send stdout and stderr to /dev/null instead of capturing them: for a
  // program that hands over to another one that may keep its output open
  // long after it ended (a desktop opener starting a browser).
  bool discard_output = false;
};

// A running child started by `Subprocess::spawn`. Its pipes are blocking; the
// caller must keep reading the output pipes it asked for (or close them),
// or a child that writes much blocks. Not thread-safe: one owner at a time.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child that is still running.
  ~Child();

  int pid() const { return pid_; }
  // Read end of the child's stdout (-1 when not piped). Owned by Child.
  int stdout_fd() const { return out_fd_; }
  // Read end of the child's stderr (-1 when not piped). Owned by Child.
  int stderr_fd() const { return err_fd_; }
  // Write end of the child's stdin (-1 when not piped). Owned by Child.
  int stdin_fd() const { return in_fd_; }
  void close_stdin();

  // Non-blocking check: the status once the child has ended (and is reaped);
  // a status with neither code nor signal when it could not be waited for.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends, or kills it when `stop` is requested or the
  // timeout passes (the result then carries the signal). Once reaped, later
  // calls return the same status.
  [[nodiscard]] Expected<ExitStatus, SubprocessError> wait(
      std::stop_token stop = {}, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Sends `sig` to the child's process group (nothing once reaped).
  void signal(int sig);
  // SIGKILL to the process group and reap (nothing once reaped).
  void kill();

 private:
  friend class Subprocess;
  // Takes over a started child (registered for the exit clean-up until
  // reaped).
  void adopt(int pid, std::string program);
  void mark_reaped();
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  bool reaped_ = false;
  ExitStatus status_;  // valid once reaped_
  std::string program_;
};

struct SpawnOptions {
  bool pipe_stdin = false;  // else /dev/null
  bool pipe_stdout = true;  // else inherit ours
  bool pipe_stderr = true;  // else inherit ours
  // When set, stdout and stderr both go to this file instead (created 0600
  // when missing, appended to; "/dev/null" discards), whatever the two pipe
  // flags say: for a long-running child whose output nobody reads.
  std::optional<std::filesystem::path> output_file;
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::optional<std::string>> env;
  // `spawn_detached` only: start the child in a session of its own (away
  // from our terminal, so neither Ctrl-C nor a closed terminal reaches it).
  bool new_session = false;
  // `spawn` only: the child shares our console, for a program a user runs
  // from a terminal that may ask its own questions: it reads our standard
  // input (whatever `pipe_stdin` says) and stays in our process group, so it
  // may read the terminal and Ctrl-C reaches it as it reaches us. Never for a
  // process whose standard input is an agent's JSON-RPC stream.
  bool share_console = false;
};

class Subprocess {
 public:
  // Runs `argv[0]` (looked up on PATH when it has no slash; on the PATH of
  // `env` when that sets it) with `argv`, and waits until it has ended and
  // both output pipes are closed (a process it started in the background may
  // hold them open; the time limit still applies). A run ended by the time
  // limit or the stop token is a result, not an error: see `timed_out` and
  // `stopped`. Errors: NotFound (no such program), SpawnFailed (pipes,
  // posix_spawn, a missing working directory), WaitFailed.
  [[nodiscard]] static Expected<RunResult, SubprocessError> run(const std::vector<std::string>& argv,
                                                                const RunOptions& options = {});
  // Starts `argv` like `run` and returns at once; see `Child`.
  [[nodiscard]] static Expected<Child, SubprocessError> spawn(const std::vector<std::string>& argv,
                                                              const SpawnOptions& options = {});
  // Starts `argv` with standard input, output and error on /dev/null, in a
  // process group of its own, and returns its pid without keeping a handle:
  // the child may outlive us (a background job). A caller that goes on
  // running reaps it with waitpid; one that exits soon need not. Only the
  // `cwd`, `env` and `new_session` of `options` apply, and `pipe_stdout` /
  // `pipe_stderr` set to false, which hand the child our output or error
  // instead of /dev/null.
  [[nodiscard]] static Expected<int, SubprocessError> spawn_detached(const std::vector<std::string>& argv,
                                                                     const SpawnOptions& options = {});
  // Looks `program` up on PATH (or takes it as is when it holds a slash);
  // the first regular file with an execute bit.
  static std::optional<std::filesystem::path> find_program(const std::string& program);
};

}  // namespace qlix_lib::utils
