// The shared mutex, thread-locals, runtime flags, logging and the zlib
// codec, each against its peer in the same run; ratios at the end.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <shared_mutex>
#include <string>

#include "drosk/compression/CodecFactory.h"
#include "drosk/concurrency/ThreadLocal.h"
#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LogWriterFactories.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/observer/RuntimeFlag.h"
#include "drosk/synchronization/SharedMutex.h"

namespace {

// ---- shared-mutex reads, 1 to 8 threads
drosk::SharedMutex gDroskMutex;
std::shared_mutex gStdMutex;
// Nothing writes this value, so the cases measure shared locking among readers alone, with no
// writer to wait for.
std::uint64_t gGuarded = 0;

void ReadLock__drosk(benchmark::State& state) {
  for (auto _ : state) {
    // The token passed to lock_shared must be the one given to unlock_shared, so each iteration
    // keeps its own on the stack.
    drosk::SharedMutexToken token;
    gDroskMutex.lock_shared(token);
    // Forces a real read inside the critical section, which the compiler could otherwise drop.
    benchmark::DoNotOptimize(gGuarded);
    gDroskMutex.unlock_shared(token);
  }
}
void ReadLock__std_shared_mutex(benchmark::State& state) {
  for (auto _ : state) {
    gStdMutex.lock_shared();
    benchmark::DoNotOptimize(gGuarded);
    gStdMutex.unlock_shared();
  }
}
// ThreadRange doubles the count from step to step: 1, 2, 4 and 8 threads.
BENCHMARK(ReadLock__drosk)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(ReadLock__std_shared_mutex)->ThreadRange(1, 8)->UseRealTime();

// ---- thread-local get
drosk::ThreadLocal<std::uint64_t> gDroskLocal;
thread_local std::uint64_t tLocal = 0;

void ThreadLocalGet__drosk(benchmark::State& state) {
  for (auto _ : state) {
    ++*gDroskLocal.get();
    // The clobber makes the compiler assume that memory is read here, so it cannot gather the
    // increments of many iterations into one addition.
    benchmark::ClobberMemory();
  }
}
void ThreadLocalGet__thread_local(benchmark::State& state) {
  for (auto _ : state) {
    ++tLocal;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(ThreadLocalGet__drosk)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(ThreadLocalGet__thread_local)->Threads(1)->Threads(4)->UseRealTime();

// ---- flag read
drosk::observer::RuntimeFlag<std::int64_t> gFlag("bench_flag", 3);
// Holds the same value as the flag. A relaxed load is about the least a flag read shared between
// threads can cost, so it serves as the baseline.
std::atomic<std::int64_t> gAtomic{3};

void FlagRead__drosk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gFlag.get());
}
void FlagRead__relaxed_load(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gAtomic.load(std::memory_order_relaxed));
}
BENCHMARK(FlagRead__drosk);
BENCHMARK(FlagRead__relaxed_load);

// ---- logging: a disabled statement and an enabled one to /dev/null
struct DroskLogging {
  drosk::LoggerRegistry registry;
  drosk::LogCategory* category;
  // The registry is given the address of this level, so the object has to stay where it is; main
  // creates it on the heap and keeps it until the process ends.
  std::atomic<drosk::LogLevel> siteLevel{drosk::LogLevel::UNINITIALIZED};
  DroskLogging() {
    // The order matters: the category must exist before the handler is added to it, and the site
    // level is registered last, after the category's level has been set.
    registry.registerHandlerFactory(std::make_unique<drosk::StreamLogHandlerFactory>());
    category = registry.getCategory("bench.logging");
    auto handler = drosk::StreamHandlerFactory::createHandler({{"stream", "stdout"}, {"async", "false"}});
    category->addHandler(handler);
    registry.setLevel("bench.logging", drosk::LogLevel::INFO, false);
    registry.logSiteInit("bench.logging", &siteLevel);
  }
  void log(drosk::LogLevel level, int i) {
    // The level is tested before the text is put together, so a disabled statement costs one
    // relaxed load and a comparison, without any string being built.
    if (level < siteLevel.load(std::memory_order_relaxed)) return;
    category->admitMessage(drosk::LogMessage(category, level, __FILE__, __LINE__, __func__,
                                             "request " + std::to_string(i) + " finished"));
  }
};
// Both loggers stay null until main sets them up, which has to happen before any benchmark runs.
DroskLogging* gDrosk = nullptr;
std::shared_ptr<spdlog::logger> gSpd;

void LogDisabled__drosk(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) gDrosk->log(drosk::LogLevel::DEBUG, i++);
}
void LogDisabled__glog(benchmark::State& state) {
  int i = 0;
  // When the verbosity is off, VLOG skips its whole stream expression, i++ included, so i stays at
  // 0. The other two disabled cases still evaluate i++ as a call argument.
  for (auto _ : state) VLOG(1) << "request " << i++ << " finished";
}
void LogDisabled__spdlog(benchmark::State& state) {
  int i = 0;
  // main sets the level to info, so this call returns before the text is formatted.
  for (auto _ : state) gSpd->debug("request {} finished", i++);
}
void LogEnabled__drosk(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) gDrosk->log(drosk::LogLevel::INFO, i++);
}
void LogEnabled__glog(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) LOG(INFO) << "request " << i++ << " finished";
}
void LogEnabled__spdlog(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) gSpd->info("request {} finished", i++);
}
BENCHMARK(LogDisabled__drosk);
BENCHMARK(LogDisabled__glog);
BENCHMARK(LogDisabled__spdlog);
BENCHMARK(LogEnabled__drosk);
BENCHMARK(LogEnabled__glog);
BENCHMARK(LogEnabled__spdlog);

// ---- zlib codec against zlib called directly, 1 MiB of mixed data
const std::string& corpus() {
  // Built once, on the first call, and shared by all zlib cases. The fixed seed gives them the
  // same input on each run. The loop stops at the first line that reaches 1048576 bytes; a line
  // has at most 21 bytes, so the text ends at most 20 bytes over.
  static const std::string data = [] {
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < (1u << 20)) s += "event " + std::to_string(rng() % 1000) + " at slot " + std::to_string(rng() % 64) + "\n";
    return s;
  }();
  return data;
}
void ZlibCompress__drosk(benchmark::State& state) {
  // Level 6 is used here and in the direct calls; a different level on one side would compare
  // different amounts of work.
  auto codec = drosk::compression::getCodec(drosk::compression::CodecType::Zlib, 6);
  for (auto _ : state) benchmark::DoNotOptimize(codec->compress(drosk::StringPiece(corpus())));
  state.SetBytesProcessed(std::int64_t(state.iterations() * corpus().size()));
}
void ZlibCompress__direct_zlib(benchmark::State& state) {
  // compressBound gives the worst-case size, so compress2 cannot run out of room even on data that
  // does not shrink.
  std::string out(compressBound(uLong(corpus().size())), '\0');
  for (auto _ : state) {
    // n carries the capacity in and the compressed size out, so it is set again before each call.
    // Otherwise the next call would be offered just the previous result's size.
    uLongf n = uLongf(out.size());
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(corpus().data()),
              uLong(corpus().size()), 6);
    benchmark::DoNotOptimize(n);
  }
  // Throughput counts uncompressed bytes, here and in the uncompress cases, so the rates can be
  // compared with each other.
  state.SetBytesProcessed(std::int64_t(state.iterations() * corpus().size()));
}
void ZlibUncompress__drosk(benchmark::State& state) {
  auto codec = drosk::compression::getCodec(drosk::compression::CodecType::Zlib, 6);
  // Compressed once before the loop, so the timing covers decompression alone.
  const auto packed = codec->compress(drosk::StringPiece(corpus()));
  for (auto _ : state) benchmark::DoNotOptimize(codec->uncompress(drosk::StringPiece(packed)));
  state.SetBytesProcessed(std::int64_t(state.iterations() * corpus().size()));
}
void ZlibUncompress__direct_zlib(benchmark::State& state) {
  std::string packed(compressBound(uLong(corpus().size())), '\0');
  uLongf n = uLongf(packed.size());
  compress2(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(corpus().data()),
            uLong(corpus().size()), 6);
  std::string out(corpus().size(), '\0');
  for (auto _ : state) {
    uLongf m = uLongf(out.size());
    // The source length is n, the size compress2 returned, and not packed.size(), which still
    // includes the unused tail of the worst-case buffer.
    uncompress(reinterpret_cast<Bytef*>(out.data()), &m, reinterpret_cast<const Bytef*>(packed.data()), n);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * corpus().size()));
}
BENCHMARK(ZlibCompress__drosk)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibCompress__direct_zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibUncompress__drosk)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibUncompress__direct_zlib)->Unit(benchmark::kMillisecond);

// Ratios per case and thread count: "<case>__<impl>/threads:N".
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregates and failed runs are left out. With repetitions the runs share a name, so the last
    // one is kept.
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print() const {
    std::printf("\nratios (peer time / drosk time; above 1: drosk is faster)\n");
    for (const auto& [name, t] : times_) {
      // "ReadLock__std_shared_mutex/threads:4" gives sep 8 and slash 26, hence the implementation
      // "std_shared_mutex" and the suffix "/threads:4", and is set against
      // "ReadLock__drosk/threads:4". Every benchmark name must contain "__". The times are in each
      // benchmark's own unit, so both sides of a case need the same Unit.
      const auto sep = name.find("__");
      const auto slash = name.find('/', sep);
      const std::string impl = name.substr(sep + 2, slash == std::string::npos ? std::string::npos : slash - sep - 2);
      if (impl == "drosk") continue;
      const std::string suffix = slash == std::string::npos ? "" : name.substr(slash);
      const auto ours = times_.find(name.substr(0, sep) + "__drosk" + suffix);
      if (ours == times_.end() || ours->second == 0) continue;
      std::printf("  %-44s %.2f\n", name.c_str(), t / ours->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Every logger writes its lines to /dev/null.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  // Created after standard output has been redirected, as its handler writes to stdout.
  gDrosk = new DroskLogging();
  google::InitGoogleLogging(argv[0]);
  // Sends glog's lines to stdout, and so to /dev/null, instead of to log files.
  FLAGS_logtostdout = true;
  gSpd = spdlog::basic_logger_mt("bench", "/dev/null");
  gSpd->set_level(spdlog::level::info);
  benchmark::Initialize(&argc, argv);
  // Results go to standard error, since standard output is /dev/null.
  Ratios reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  // print() uses printf, so standard output must lead to standard error again by then, or the
  // ratios would vanish into /dev/null.
  if (!std::freopen("/dev/stderr", "w", stdout)) return 1;
  reporter.print();
  benchmark::Shutdown();
  return 0;
}
