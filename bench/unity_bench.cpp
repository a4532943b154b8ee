// The editor listing on a machine with about 2,000 processes, next to
// `ps -eo pid,comm,args` listing the same table, and the project scan of a
// three-level tree, next to `find ROOT -maxdepth 3 -type d -name Assets`, in
// one run. Both peers are whole programs, so wall time is compared (it
// includes their start-up, as a caller of either would pay). The ratios
// printed at the end are ours over the peer's.
#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/unity/unity.h"
#include "core/unity/unity.h"
#include "ratio_reporter.h"
#include "utils/subprocess.h"

namespace {

namespace fs = std::filesystem;
namespace cu = qlix_lib::core::unity;
namespace utils = qlix_lib::utils;

constexpr int kProcesses = 2000;

int count_processes() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) n += (e->d_name[0] >= '1' && e->d_name[0] <= '9');
  if (d) ::closedir(d);
  return n;
}

// Idle children until the machine has about kProcesses processes; they are
// killed and reaped when the benchmark ends.
std::vector<utils::Child>& filler() {
  static std::vector<utils::Child> children;
  return children;
}

fs::path& tree() {
  static fs::path root;
  return root;
}

// 10 x 10 x 10 folders, every tenth leaf a project, plus a skipped
// node_modules in each top folder.
void make_tree() {
  std::string t = (fs::temp_directory_path() / "qlix-unity-bench-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) return;
  tree() = t;
  for (int a = 0; a < 10; ++a) {
    fs::create_directories(tree() / ("a" + std::to_string(a)) / "node_modules/x/y");
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        const fs::path leaf = tree() / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) / ("c" + std::to_string(c));
        fs::create_directories(leaf / "src");
        if (c == 0) {
          fs::create_directories(leaf / "Assets");
          fs::create_directories(leaf / "ProjectSettings");
          std::ofstream(leaf / "ProjectSettings/ProjectVersion.txt") << "m_EditorVersion: 2022.3.10f1\n";
        }
      }
    }
  }
}

void BM_UnityListing(benchmark::State& state) {
  for (auto _ : state) {
    cu::invalidate_process_cache();
    benchmark::DoNotOptimize(cu::get_unity_processes());
  }
}
BENCHMARK(BM_UnityListing)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PsListing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(utils::Subprocess::run({"ps", "-eo", "pid,comm,args"}));
}
BENCHMARK(BM_PsListing)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProjectScan(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<qlix_lib::commands::unity::ProjectListInfo> found;
    qlix_lib::commands::unity::scan_recursive(tree(), 3, 0, found);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ProjectScan)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindAssets(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        utils::Subprocess::run({"find", tree().string(), "-maxdepth", "3", "-type", "d", "-name", "Assets"}));
  }
}
BENCHMARK(BM_FindAssets)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int n = count_processes(); n < kProcesses; ++n) {
    utils::SpawnOptions o;
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    auto child = utils::Subprocess::spawn({"sleep", "600"}, o);
    if (!child) break;
    filler().push_back(std::move(*child));
  }
  make_tree();
  std::cout << "processes: " << count_processes() << ", tree: " << tree().string() << "\n";
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::pair<const char*, const char*> pairs[] = {{"BM_UnityListing", "BM_PsListing"},
                                                      {"BM_ProjectScan", "BM_FindAssets"}};
  for (const auto& [ours, peer] : pairs) {
    auto a = reporter.times.find(ours);
    auto b = reporter.times.find(peer);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
    std::cout << "ratio " << ours << " / " << peer << " = " << a->second / b->second << "\n";
  }
  filler().clear();
  std::error_code ec;
  fs::remove_all(tree(), ec);
  return 0;
}
