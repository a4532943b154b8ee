// Test support for the performance module: the trace processor stand-in
// (tests/tracestandin), trace fixtures made by its fixture scripts, and a
// check that no child process of ours is left.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/scoped_env.h"
#include "test_support/standin_fixture.h"
#include "utils/subprocess.h"

namespace qlix_lib::core::perf::testing {

namespace fs = std::filesystem;

inline fs::path tracestandin_dir() { return fs::path(QLIX_SOURCE_DIR) / "tests" / "tracestandin"; }

// The pids of our children that still exist (zombies included), from /proc.
inline std::vector<int> live_children() {
  std::vector<int> out;
  const std::string me = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // ") S PPID ..."
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) out.push_back(std::stoi(name));
  }
  return out;
}

// Writes the fixture trace `name` to `out` (with `pad` filler bytes).
inline void make_trace(const std::string& name, const fs::path& out, std::uint64_t pad = 0) {
  std::vector<std::string> argv = {"python3", (tracestandin_dir() / "make_trace.py").string(), name, out.string()};
  if (pad) {
    argv.push_back("--pad-bytes");
    argv.push_back(std::to_string(pad));
  }
  auto r = utils::Subprocess::run(argv);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_data : r.error().message());
}

// A private environment: a traces folder, a configuration folder and the
// stand-in as the trace processor program (through a wrapper script, so the
// file mode of the checked-out script does not matter).
class PerfEnv {
 public:
  PerfEnv() {
    fs::create_directories(traces());
    fs::create_directories(config());
    wrapper_ = dir_.path() / "trace_processor_shell";
    {
      std::ofstream w(wrapper_);
      w << "#!/bin/sh\nexec python3 " << (tracestandin_dir() / "trace_processor_standin.py").string() << " \"$@\"\n";
    }
    fs::permissions(wrapper_, fs::perms(0755));
    env_.set("PZRK_PERFETTO_TRACES_PATH", traces().string())
        .set("QLIX_CONFIG_DIR", config().string())
        .set("QLIX_TRACE_PROCESSOR_PATH", wrapper_.string())
        .unset("PZRK_TRACE_PROCESSOR_PATH")
        .unset("TRACE_STANDIN_BATCH_ROWS")
        .unset("TRACE_STANDIN_UNPACKED")
        .unset("TRACE_STANDIN_START_DELAY_MS")
        .unset("TRACE_STANDIN_NEVER_READY")
        .unset("TRACE_STANDIN_FAIL_BIND_FILE")
        .unset("TRACE_STANDIN_BIND_ALL")
        .unset("TRACE_STANDIN_REQUEST_LOG")
        .unset("http_proxy")
        .unset("HTTP_PROXY")
        .unset("https_proxy")
        .unset("HTTPS_PROXY")
        .unset("all_proxy")
        .unset("ALL_PROXY");
  }
  fs::path root() const { return dir_.path(); }
  fs::path traces() const { return dir_.path() / "traces"; }
  fs::path config() const { return dir_.path() / "config"; }
  const fs::path& wrapper() const { return wrapper_; }
  qlix_lib::test_support::ScopedEnv& env() { return env_; }
  // Stores fixture trace `name` as session `id`.
  fs::path store(const std::string& name, const std::string& id, const std::string& ext = ".pftrace") {
    fs::path p = traces() / (id + ext);
    make_trace(name, p);
    return p;
  }

 private:
  qlix_lib::test_support::TempDir dir_;
  qlix_lib::test_support::ScopedEnv env_;
  fs::path wrapper_;
};

}  // namespace qlix_lib::core::perf::testing
