// The tool downloader fetching a 300 MB file from a loopback server with 1,
// 4 and 16 connections, against `curl -o` (and `aria2c -x16` when it is
// installed) in the same run; then `qlix tools list --json` against a feed
// that answers each request after 500 ms. The file is made in a temporary
// folder at start and removed at the end. The server is Debian's nginx when
// it is installed (nginx-light), else the services stand-in.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/tools/download.h"
#include "ratio_reporter.h"
#include "utils/subprocess.h"

namespace fs = std::filesystem;
using qlix_lib::utils::Subprocess;

namespace {

// 300 MiB, or 314,572,800 bytes. Keep it a multiple of the 1 MiB block in make_file, which writes
// whole blocks only; otherwise the file would be larger than the size used for the throughput
// figures.
constexpr std::uint64_t kSize = 300ull << 20;

// State shared by the whole run. main sets dir first, since the rest is built under it, then md5;
// whichever server starts fills in url and server before a benchmark reads them.
struct Env {
  fs::path dir;
  std::string url;
  std::string md5;
  qlix_lib::utils::Child server;
};
Env& env() {
  static Env e;
  return e;
}

// Writes 300 blocks of 1 << 17 words of 8 bytes, 1 MiB each. The seed is fixed, so each run serves
// the same bytes, and the pseudo-random content differs from block to block, so a misplaced piece
// changes the MD5.
void make_file(const fs::path& p) {
  std::ofstream f(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t done = 0; done < kSize; done += block.size() * 8) {
    for (auto& v : block) {
      // A xorshift step. A zero state would stay zero forever, so the seed must not be zero.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// Tries ports upward from a start that depends on the process id, so that parallel runs tend to
// begin apart: pid 4321 starts at 18321. The Python probe has exited, and so released the port, by
// the time it is returned.
int free_port() {
  for (int port = 18000 + (::getpid() % 1000);; ++port) {
    auto r = Subprocess::run({"python3", "-c",
                              "import socket,sys;s=socket.socket();s.bind(('127.0.0.1',int(sys.argv[1])))",
                              std::to_string(port)});
    if (r && r->status.success()) return port;
  }
}

// Up to 100 tries with 100 ms pauses, so about 10 s plus curl's own time. -I asks for headers
// only, which keeps the 300 MB body out of the polling, and -f turns an HTTP error status into a
// failed try.
bool wait_for(const std::string& url) {
  for (int i = 0; i < 100; ++i) {
    auto r = Subprocess::run({"curl", "-sfI", "--noproxy", "*", url});
    if (r && r->status.success()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// nginx serving `dir` on a free port; false when nginx is not installed.
bool start_nginx() {
  auto nginx = Subprocess::find_program("nginx");
  // /usr/sbin is often not on an ordinary user's PATH.
  if (!nginx && fs::exists("/usr/sbin/nginx")) nginx = "/usr/sbin/nginx";
  if (!nginx) return false;
  const int port = free_port();
  const fs::path conf = env().dir / "nginx.conf";
  // The temporary stream closes at the end of this statement, so the configuration is complete on
  // disk before nginx starts. "daemon off" keeps nginx as our direct child, which the kill at the
  // end of main relies on. The pid, log and temporary paths lie in our folder, so no system folder
  // has to be writable.
  std::ofstream(conf) << (::getuid() == 0 ? "user root;\n" : "") << "worker_processes 4;\ndaemon off;\npid "
                      << (env().dir / "nginx.pid").string() << ";\nerror_log " << (env().dir / "error.log").string()
                      << ";\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  sendfile on;\n"
                      << "  client_body_temp_path " << env().dir.string() << ";\n  proxy_temp_path " << env().dir.string()
                      << ";\n  fastcgi_temp_path " << env().dir.string() << ";\n  server { listen 127.0.0.1:" << port
                      << "; root " << (env().dir / "www").string() << "; }\n}\n";
  qlix_lib::utils::SpawnOptions so;
  so.output_file = env().dir / "nginx.out";
  auto child = Subprocess::spawn({nginx->string(), "-p", env().dir.string(), "-e", (env().dir / "error.log").string(),
                                  "-c", conf.string()},
                                 so);
  if (!child) return false;
  env().server = std::move(*child);
  env().url = "http://127.0.0.1:" + std::to_string(port) + "/blob.bin";
  return wait_for(env().url);
}

// The services stand-in's first line: where it listens.
std::optional<nlohmann::json> ready_line(qlix_lib::utils::Child& child) {
  std::string line;
  char buf[4096];
  // A pipe read may return part of a line, so pieces are collected until a newline arrives. End of
  // file or a read error before that gives nullopt; a complete line that is not JSON makes parse
  // throw instead.
  while (line.find('\n') == std::string::npos) {
    const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
  }
  return nlohmann::json::parse(line.substr(0, line.find('\n')));
}

bool start_standin() {
  const fs::path routes = env().dir / "routes.json";
  std::ofstream(routes) << nlohmann::json::array(
      {{{"path", "/blob.bin"}, {"file", {{"path", (env().dir / "www" / "blob.bin").string()}}}}});
  qlix_lib::utils::SpawnOptions so;
  so.pipe_stdin = true;
  so.pipe_stderr = false;
  auto child = Subprocess::spawn({"python3", std::string(QLIX_SOURCE_DIR) + "/tests/services/services.py", "serve",
                                  "--routes", routes.string()},
                                 so);
  if (!child) return false;
  // Blocks until the server reports itself. The address is known only from this line, so no
  // polling with wait_for is needed.
  auto info = ready_line(*child);
  if (!info) return false;
  env().server = std::move(*child);
  env().url = (*info)["url"].get<std::string>() + "/blob.bin";
  return true;
}

// Gives each iteration an empty destination, so no earlier download can be reused or resumed.
// Callers run it with the timer paused.
void fresh(const fs::path& dest) {
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directories(dest);
}

void BM_qlix_download(benchmark::State& state) {
  const auto connections = static_cast<std::uint8_t>(state.range(0));
  const fs::path dest = env().dir / "qlix";
  for (auto _ : state) {
    state.PauseTiming();
    fresh(dest);
    state.ResumeTiming();
    qlix_lib::core::tools::download::DownloadOptions o;
    o.url = env().url;
    o.destination = dest;
    o.connections = connections;
    o.force_parallel = connections > 1;
    o.interactive = false;
    std::ostringstream sink;
    // The downloader's console output goes to a string so that it does not mix with the benchmark
    // table. The old buffer must be back before the error return below and before sink is
    // destroyed, or std::cout would point at a dead buffer.
    auto* old = std::cout.rdbuf(sink.rdbuf());
    auto r = qlix_lib::core::tools::download::download_file_impl(o);
    std::cout.rdbuf(old);
    if (!r) {
      state.SkipWithError(r.error().report().c_str());
      return;
    }
    if (r->md5 != env().md5) state.SkipWithError("MD5 differs from md5sum");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
// One function per connection count, because main looks the times up by these names. The count
// itself comes from the Arg at registration, so the two must be kept in step.
void BM_qlix_download_1(benchmark::State& s) { BM_qlix_download(s); }
void BM_qlix_download_4(benchmark::State& s) { BM_qlix_download(s); }
void BM_qlix_download_16(benchmark::State& s) { BM_qlix_download(s); }

void BM_curl(benchmark::State& state) {
  const fs::path dest = env().dir / "curl";
  for (auto _ : state) {
    state.PauseTiming();
    fresh(dest);
    state.ResumeTiming();
    auto r = Subprocess::run({"curl", "-sS", "--noproxy", "*", "-o", (dest / "blob.bin").string(), env().url});
    if (!r || !r->status.success()) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_aria2c_x16(benchmark::State& state) {
  const fs::path dest = env().dir / "aria2";
  for (auto _ : state) {
    state.PauseTiming();
    fresh(dest);
    state.ResumeTiming();
    // Sixteen pieces of this file are 18.75 MiB each, below aria2's default minimum split size of
    // 20 MiB, so -k1M is needed to use all 16 connections. --no-conf keeps the user's own settings
    // out of the comparison.
    auto r = Subprocess::run({"aria2c", "-q", "-x16", "-s16", "-k1M", "--file-allocation=none", "--allow-overwrite=true",
                              "--no-conf", "--all-proxy=", "-d", dest.string(), "-o", "blob.bin", env().url});
    if (!r || !r->status.success()) state.SkipWithError("aria2c failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// `tools list --json` with every feed request answered after 500 ms.
double timed_list(bool* ok) {
  qlix_lib::utils::SpawnOptions so;
  so.pipe_stdin = true;
  so.pipe_stderr = false;
  const fs::path routes = env().dir / "feed.json";
  std::ofstream(routes) << nlohmann::json::array(
      {{{"path_prefix", "/sparkle-updates/"},
        {"delay_ms", 500},
        {"body", "<item sparkle:version=\"1.0\"><enclosure url=\"https://127.0.0.1/x\"/></item>"}}});
  auto child = Subprocess::spawn({"python3", std::string(QLIX_SOURCE_DIR) + "/tests/services/services.py", "serve",
                                  "--https", "--routes", routes.string()},
                                 so);
  *ok = false;
  // ok is already false here, so both early returns show up as "failed" and not as a time of 0 s.
  if (!child) return 0;
  const auto ready = ready_line(*child);
  if (!ready) return 0;
  const nlohmann::json& info = *ready;
  qlix_lib::utils::RunOptions o;
  o.env["QLIX_CONFIG_DIR"] = (env().dir / "config").string();
  o.env["QLIX_ENDPOINT_TOOLS_FEED"] = info["url"].get<std::string>();
  o.env["SSL_CERT_FILE"] = info["ca_cert"].get<std::string>();
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) o.env[v] = std::nullopt;
  // The clock starts after the server's ready line, so its start-up is not counted.
  const auto start = std::chrono::steady_clock::now();
  auto r = Subprocess::run({QLIX_BINARY, "tools", "list", "--json"}, o);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *ok = r && r->status.success();
  // Standard input is closed first to tell the server to finish, then it gets up to 10 s to leave.
  child->close_stdin();
  (void)child->wait({}, std::chrono::seconds(10));
  return secs;
}

}  // namespace

// Real time is needed for a fair comparison: curl and aria2c work in child processes, whose CPU
// time this process's own clock does not show.
BENCHMARK(BM_qlix_download_1)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qlix_download_4)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_qlix_download_16)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_curl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // mkdtemp writes the chosen name over the X's in place, so t holds the real path afterwards. It
  // creates the folder with mode 0700, which the chmod below widens for a server running under
  // another account.
  std::string t = (fs::temp_directory_path() / "qlix-dlbench-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) return 1;
  env().dir = t;
  ::chmod(t.c_str(), 0755);
  fs::create_directories(env().dir / "www");
  make_file(env().dir / "www" / "blob.bin");
  auto sum = Subprocess::run({"md5sum", (env().dir / "www" / "blob.bin").string()});
  // md5sum prints 32 hex digits followed by the file name; only the digits are kept.
  env().md5 = sum ? sum->stdout_data.substr(0, 32) : "";
  const bool nginx = start_nginx();
  if (!nginx && !start_standin()) {
    std::cerr << "no loopback server could be started\n";
    return 1;
  }
  std::cout << "Serving 300 MB from " << (nginx ? "nginx" : "the services stand-in") << " at " << env().url << "\n";
  const bool aria2 = Subprocess::find_program("aria2c").has_value();
  // Registered at run time, so a machine without aria2c gets no failing row. This has to come
  // before RunSpecifiedBenchmarks.
  if (aria2) benchmark::RegisterBenchmark("BM_aria2c_x16", BM_aria2c_x16)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t_ = reporter.times;
  auto ratio = [&](const char* a, const char* b) {
    // Skips a pair when either side has no time, as when a filter left it out; at() would throw
    // there. A peer at 900 ms against ours at 600 ms prints 1.50.
    if (t_.count(a) && t_.count(b)) std::printf("  %-22s / %-16s = %.2f\n", b, a, t_.at(b) / t_.at(a));
  };
  std::printf("\nSpeed relative to the peer (peer time / our time; above 1: we are faster):\n");
  for (const char* ours : {"BM_qlix_download_1", "BM_qlix_download_4", "BM_qlix_download_16"}) {
    ratio(ours, "BM_curl");
    if (aria2) ratio(ours, "BM_aria2c_x16");
  }
  std::printf("MD5 of each download checked against md5sum: %s\n", env().md5.c_str());
  bool ok = false;
  // Two feed requests made one after the other take at least 1.0 s, while overlapping ones can
  // finish in little more than 0.5 s, so the figure shows which happened.
  const double list = timed_list(&ok);
  std::printf("tools list --json with a 500 ms feed delay for each of 2 store tools: %.2f s (%s)\n", list,
              ok ? "ok" : "failed");
  // The server goes first because it serves from, and may write to, the folder removed next.
  env().server.kill();
  std::error_code ec;
  fs::remove_all(env().dir, ec);
  benchmark::Shutdown();
  return 0;
}
