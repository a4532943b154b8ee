// Test support of the device bridge tests: a capture of the "adb" log
// target and a fake adb executable that records its arguments and answers as
// the test tells it. Temporary folders and the stand-in come from
// testing/standin_fixture.h.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


#include "test_support/scoped_env.h"
#include "test_support/standin_fixture.h"
#include "test_support/target_log.h"
#include "utils/log.h"

namespace qlix_lib::adb::testsupport {

namespace fs = std::filesystem;

using qlix_lib::test_support::TempDir;

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything logged to the "adb" target at debug level and above while it
// lives.
class LogCapture : public qlix_lib::test_support::TargetLog {
 public:
  LogCapture() : TargetLog("adb") {}
};

// A fake adb: a shell script that writes its arguments (each followed by a
// NUL byte) and its pid to files in its folder, prints the files "stdout"
// and "stderr" of its folder, optionally sleeps, and exits with the code in
// the file "exit" (0 when absent). A device shell command sent with its end
// marked (adb/shell_end.h) is answered as a device shell answers it: the
// marker line with that code follows the output and adb exits 0; with the
// file "cut" the marker never comes (a stream cut before its end). `args`
// shows such a command as it was before it was marked, and `runs` every run
// since the last reset. With `set_copies_succeed` a `push`, and the making
// and removal of a device scratch folder for it, end 0 and say nothing,
// whatever the other runs answer.
class FakeAdb {
 public:
  FakeAdb() {
    path_ = dir_.path() / "adb";
    write_file(path_,
               "#!/bin/sh\n"
               "d=\"$(dirname \"$0\")\"\n"
               "echo $$ > \"$d/pid\"\n"
               ": > \"$d/args\"\n"
               "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/args\"; done\n"
               "cat \"$d/args\" >> \"$d/log\"; printf '\\036\\0' >> \"$d/log\"\n"
               "c1=$1; [ \"$1\" = -s ] && c1=$3\n"
               "[ -f \"$d/copies_ok\" ] && [ \"$c1\" = push ] && exit 0\n"
               "m=\n"
               "for a in \"$@\"; do case \"$a\" in *\"'~end''\"*\"' \\$?\") m=${a##*\\'~end\\'\\'}; "
               "m=${m%%\\'*};; esac; done\n"
               "s=\n"
               "{ [ -f \"$d/copies_ok\" ] || [ -f \"$d/scratch_ok\" ]; } && for a in \"$@\"; do\n"
               "  case \"$a\" in *\"mkdir '/data/local/tmp/qlix-\"*|*\"rm -rf '/data/local/tmp/qlix-\"*) s=1;; esac\n"
               "done\n"
               "if [ -n \"$s\" ]; then [ -n \"$m\" ] && echo \"~end$m 0\"; exit 0; fi\n"
               "[ -f \"$d/stdout\" ] && cat \"$d/stdout\"\n"
               "[ -f \"$d/stderr\" ] && cat \"$d/stderr\" >&2\n"
               "[ -f \"$d/sleep\" ] && sleep \"$(cat \"$d/sleep\")\"\n"
               "if [ -n \"$m\" ] && [ ! -f \"$d/cut\" ] && [ ! -f \"$d/signal\" ]; then\n"
               "  c=0; [ -f \"$d/exit\" ] && c=\"$(cat \"$d/exit\")\"; echo \"~end$m $c\"; exit 0\n"
               "fi\n"
               "[ -f \"$d/exit\" ] && exit \"$(cat \"$d/exit\")\"\n"
               "[ -f \"$d/signal\" ] && kill -\"$(cat \"$d/signal\")\" $$\n"
               "exit 0\n");
    ::chmod(path_.c_str(), 0755);
  }
  const fs::path& path() const { return path_; }
  const fs::path& dir() const { return dir_.path(); }

  void set_stdout(const std::string& bytes) const { write_file(dir() / "stdout", bytes); }
  void set_stderr(const std::string& bytes) const { write_file(dir() / "stderr", bytes); }
  void set_exit(int code) const { write_file(dir() / "exit", std::to_string(code)); }
  void set_sleep(int seconds) const { write_file(dir() / "sleep", std::to_string(seconds)); }
  void set_signal(int sig) const { write_file(dir() / "signal", std::to_string(sig)); }
  // A device shell command's stream ends before its marked end.
  void set_cut() const { write_file(dir() / "cut", ""); }
  // Each `push`, and each scratch folder's `mkdir` and removal, succeeds
  // silently (the other runs answer as set).
  void set_copies_succeed() const { write_file(dir() / "copies_ok", ""); }
  // Only the scratch folders' `mkdir` and removal succeed silently.
  void set_scratch_succeeds() const { write_file(dir() / "scratch_ok", ""); }
  // Forgets every answer and the recorded runs.
  void reset() const {
    for (const char* name : {"stdout", "stderr", "exit", "sleep", "signal", "cut", "args", "pid", "log", "copies_ok",
                             "scratch_ok"}) {
      std::error_code ec;
      fs::remove(dir() / name, ec);
    }
  }

  bool ran() const { return fs::exists(dir() / "args"); }
  // The arguments of the last run.
  std::vector<std::string> args() const {
    std::vector<std::vector<std::string>> all = read_runs(dir() / "args");
    return all.empty() ? std::vector<std::string>() : all.front();
  }
  // The arguments of every run since the last reset, in order.
  std::vector<std::vector<std::string>> runs() const { return read_runs(dir() / "log"); }
  // A marked device shell command as it was before it was marked.
  static std::string unmarked(const std::string& arg) {
    const size_t end = arg.rfind("\n); echo '~end''");
    if (arg.empty() || arg.front() != '(' || end == std::string::npos) return arg;
    return arg.substr(1, end - 1);
  }
  int pid() const { return std::atoi(read_file(dir() / "pid").c_str()); }

 private:
  // Arguments, each ending in a NUL byte; a run ends with the byte 036 and
  // a NUL.
  static std::vector<std::vector<std::string>> read_runs(const fs::path& file) {
    std::vector<std::vector<std::string>> runs(1);
    std::string data = read_file(file);
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] != '\0') continue;
      std::string arg = data.substr(start, i - start);
      start = i + 1;
      if (arg == "\036") {
        runs.emplace_back();
      } else {
        runs.back().push_back(unmarked(arg));
      }
    }
    if (runs.back().empty()) runs.pop_back();
    return runs;
  }

  TempDir dir_;
  fs::path path_;
};

// True once `pid` no longer runs (gone, or a zombie).
inline bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z';
}

}  // namespace qlix_lib::adb::testsupport
