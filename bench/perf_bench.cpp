// The trace processor path of the performance module: uploading a 300 MB
// trace into a trace processor (the stand-in of tests/tracestandin) and
// decoding a 1,000,000-row query reply, next to libprotobuf's parse of the
// same bytes and a plain memcpy. Reports throughput, peak memory and ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/perf/messages.h"
#include "core/perf/processor.h"
#include "perf_bench.pb.h"
#include "utils/subprocess.h"
#include "ratio_reporter.h"

namespace {

using namespace qlix_lib::core::perf;
namespace fs = std::filesystem;

constexpr size_t kRows = 1'000'000;
constexpr size_t kRowsPerBatch = 8192;
// 300 << 20 is 314,572,800 bytes; it is passed to the trace generator as padding, so the finished
// file's size is read back from disk instead of taken from here.
constexpr std::uint64_t kTraceBytes = 300ull << 20;

// The encoded reply all decode benchmarks read. main() fills it before any benchmark runs, and
// nothing changes it afterwards, so their throughputs refer to the same bytes.
std::string g_reply;

// kB from /proc/self/status ("VmHWM", "VmRSS").
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 is a prefix test. stol skips the blanks after the colon and stops at
    // the unit, so "VmRSS:   2048 kB" gives 2048.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}
// Starts a new peak-memory measurement at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ts, dur, name, value: two integers, a string and a double per row.
std::string make_reply() {
  QueryResult r;
  r.column_names = {"ts", "dur", "name", "value"};
  // The inner loop advances row. 1,000,000 rows give 122 full batches (999,424 rows) and a last
  // one of 576.
  for (size_t row = 0; row < kRows;) {
    CellsBatch b;
    const size_t n = std::min(kRowsPerBatch, kRows - row);
    std::string strings;
    for (size_t i = 0; i < n; ++i, ++row) {
      // Cells are typed here row by row, while the values go to one array per type. The pushes
      // below must keep this column order: ts before dur, since both share varint_cells.
      b.cells.insert(b.cells.end(), {kCellVarint, kCellVarint, kCellString, kCellFloat64});
      b.varint_cells.push_back(static_cast<std::int64_t>(row) * 16'666'667);
      // Durations cycle every 5000 rows from 8,000,000 to 12,999,000; row 5001 gives 8,001,000.
      b.varint_cells.push_back(8'000'000 + static_cast<std::int64_t>(row % 5000) * 1000);
      strings += row % 3 ? "xrEndFrame" : "PostLateUpdate.FinishRendering";
      // Each string ends in a NUL inside one shared buffer. It needs push_back, because appending
      // the literal "\0" would add nothing.
      strings.push_back('\0');
      b.float64_cells.push_back(static_cast<double>(row % 977) / 7.0);
    }
    b.string_cells = std::move(strings);
    // row already points past this batch, so the flag is true just for the batch that reaches
    // kRows.
    b.is_last_batch = row == kRows;
    r.batch.push_back(std::move(b));
  }
  return encode_query_result(r, true);
}

void BM_Memcpy(benchmark::State& state) {
  // Allocated and filled once, before timing, so the loop measures the copy and not the allocation
  // or first touch of the pages.
  std::string dst(g_reply.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), g_reply.data(), g_reply.size());
    benchmark::DoNotOptimize(dst.data());
    // Together with DoNotOptimize on the pointer, this makes the copied bytes count as observed;
    // otherwise the compiler could drop the memcpy.
    benchmark::ClobberMemory();
  }
  // This total becomes the bytes_per_second counter, which RatioReporter stores and main()
  // divides.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_reply.size()));
}

void BM_DecodeWire(benchmark::State& state) {
  for (auto _ : state) {
    auto r = decode_query_result(g_reply);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_reply.size()));
}

void BM_DecodeToRows(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    auto rows = decode_query_rows(g_reply, error);
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_reply.size()));
}

void BM_Libprotobuf(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh message in each iteration, so no parse reuses memory from the one before, and
    // freeing it is timed as well.
    qlix_bench::QueryResult m;
    bool ok = m.ParseFromString(g_reply);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_reply.size()));
}

// Uploads a 300 MB trace into the trace processor stand-in, once.
void BM_LoadTrace300MB(benchmark::State& state) {
  char tmpl[] = "/tmp/qlix-perf-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = tmpl;
  const fs::path wrapper = dir / "trace_processor_shell";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before it is made executable. Its exec replaces the shell with python3, and "$@" passes the
  // arguments through.
  std::ofstream(wrapper) << "#!/bin/sh\nexec python3 " << QLIX_SOURCE_DIR
                         << "/tests/tracestandin/trace_processor_standin.py \"$@\"\n";
  fs::permissions(wrapper, fs::perms(0755));
  ::setenv("QLIX_TRACE_PROCESSOR_PATH", wrapper.c_str(), 1);
  const fs::path trace = dir / "big.pftrace";
  auto made = qlix_lib::utils::Subprocess::run({"python3", std::string(QLIX_SOURCE_DIR) + "/tests/tracestandin/make_trace.py",
                                                "vr_game", trace.string(), "--pad-bytes", std::to_string(kTraceBytes)});
  if (!made || !made->status.success()) {
    state.SkipWithError("could not write the trace");
    return;
  }
  const double size_mb = static_cast<double>(fs::file_size(trace)) / (1 << 20);
  auto tp = TraceProcessor::create();
  if (!tp) {
    state.SkipWithError(tp.error().message().c_str());
    return;
  }
  const long rss_before = status_kb("VmRSS:");
  reset_peak();
  for (auto _ : state) {
    auto loaded = (*tp)->load_trace(trace);
    if (!loaded) state.SkipWithError(loaded.error().message().c_str());
  }
  const long peak = status_kb("VmHWM:");
  state.counters["trace_MB"] = size_mb;
  state.counters["peak_extra_MB"] = static_cast<double>(peak - rss_before) / 1024.0;
  // Peak growth in units of the trace's size: 600 MB extra for a 300 MB trace gives 2.0.
  state.counters["copies_held"] = (static_cast<double>(peak - rss_before) / 1024.0) / size_mb;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(trace)));
  // Destroys the processor held in the result before its wrapper script and trace are deleted
  // below.
  tp->reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWire)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeToRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libprotobuf)->Unit(benchmark::kMillisecond);
// One fixed iteration, so the library does not repeat the upload to reach its minimum time.
BENCHMARK(BM_LoadTrace300MB)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_reply = make_reply();
  std::printf("query reply: %zu rows, %.1f MB\n", kRows, static_cast<double>(g_reply.size()) / (1 << 20));

  // Peak memory of one decode into rows, beyond the reply itself.
  {
    const long before = status_kb("VmRSS:");
    reset_peak();
    std::size_t wire_batches = 0;
    {
      // The decoded form dies with this block, but VmHWM keeps its peak, so reading it afterwards
      // still counts it.
      auto wire = decode_query_result(g_reply);
      wire_batches = wire->batch.size();
    }
    const long after_wire = status_kb("VmHWM:");
    // Without a second reset the peak of the wire decode would carry over into the figure for
    // rows.
    reset_peak();
    const long rows_before = status_kb("VmRSS:");
    std::string error;
    auto rows = decode_query_rows(g_reply, error);
    const long after_rows = status_kb("VmHWM:");
    std::printf("decode peak extra memory: wire form %.1f MB (%zu batches), rows %.1f MB (%zu rows)\n",
                static_cast<double>(after_wire - before) / 1024.0, wire_batches,
                static_cast<double>(after_rows - rows_before) / 1024.0, rows->rows.size());
    qlix_bench::QueryResult m;
    // rows is still alive here; taking the baseline now keeps its memory out of libprotobuf's
    // figure.
    const long pb_before = status_kb("VmRSS:");
    reset_peak();
    m.ParseFromString(g_reply);
    const long pb_peak = status_kb("VmHWM:") - pb_before;
    std::printf("libprotobuf parse peak extra memory: %.1f MB\n", static_cast<double>(pb_peak) / 1024.0);
    if (pb_peak > 0) {
      std::printf("ratio rows_peak_memory/libprotobuf: %.2f\n",
                  static_cast<double>(after_rows - rows_before) / static_cast<double>(pb_peak));
    }
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name) {
    auto it = reporter.rates.find(name);
    // A benchmark left out by a command-line filter has no entry and counts as 0, which the check
    // on pb below turns into no ratios when libprotobuf is the missing one.
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  const double pb = rate("BM_Libprotobuf");
  if (pb > 0) {
    // These are ratios of throughput, so above 1 is faster than libprotobuf: 2 GB/s against 1 GB/s
    // prints 2.00.
    std::printf("ratio decode_wire/libprotobuf: %.2f\n", rate("BM_DecodeWire") / pb);
    std::printf("ratio decode_to_rows/libprotobuf: %.2f\n", rate("BM_DecodeToRows") / pb);
    std::printf("ratio memcpy/libprotobuf: %.2f\n", rate("BM_Memcpy") / pb);
  }
  benchmark::Shutdown();
  return 0;
}
