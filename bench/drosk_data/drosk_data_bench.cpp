// drosk's hash tables, hashes, CRC-32C and JSON against their peers, in one
// run. Each benchmark is named "<case>/<implementation>"; at the end, for
// every case, each peer's time is printed relative to drosk's (above 1:
// drosk is faster), and the bytes per entry of each table.
//
// Every case is single-threaded, so the ratios compare CPU time: on a busy
// machine a run that was preempted keeps its CPU time. The cases run in a
// random interleaved order (unless the command line says otherwise), and the
// table cases run several times, compared by their medians, so that a burst
// of load elsewhere falls on both sides. Pin the run to one core for steady
// cache figures, e.g. `taskset -c 3 drosk_data_bench`.
#include <benchmark/benchmark.h>

#include "../peer_ratios.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <boost/unordered/unordered_flat_map.hpp>
#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "drosk/Hash.h"
#include "drosk/container/Chunked.h"
#include "drosk/hash/Checksum.h"
#include "drosk/hash/SpookyHashV2.h"
#include "drosk/json/json.h"

// Live heap bytes, for the bytes-per-entry figures. The replaced operators
// allocate with malloc, so free is the matching release here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Keeps a running total of live heap bytes through replaced new and delete, and times tables,
// hashes, checksums and JSON on inputs built from fixed seeds, so each implementation sees the
// same data. The inputs are globals initialised in order of definition, so one that reads another
// must come after it. The total is a plain integer, which relies on allocations coming from one
// thread at a time. After the timed runs, main fills each table once more and reads the growth of
// the total as its footprint.
static std::size_t g_liveBytes = 0;
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Adds the usable size of the block rather than n, so the allocator's rounding is counted and
  // release can subtract the same amount without being told the size.
  g_liveBytes += malloc_usable_size(p);
  return p;
}
static void release(void* p) noexcept {
  // The size has to be read before the block is freed.
  if (p) g_liveBytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace {

constexpr std::size_t kEntries = 100000;

std::vector<std::uint64_t> makeKeys(unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> v(kEntries);
  for (auto& k : v) k = rng();
  return v;
}
const std::vector<std::uint64_t> kKeys = makeKeys(1);
// A different seed gives a different stream of 64-bit values, so a key shared with kKeys is
// extremely unlikely and the lookups in miss fail.
const std::vector<std::uint64_t> kMissing = makeKeys(2);
std::vector<std::string> makeStrings(const std::vector<std::uint64_t>& keys) {
  std::vector<std::string> v;
  // The remainder keeps at most eight digits, so a key has 5 to 12 characters. Two numbers can
  // reduce to the same string, in which case filledStr overwrites the entry instead of adding one.
  for (auto k : keys) v.push_back("key:" + std::to_string(k % 100000000));
  return v;
}
const std::vector<std::string> kStrKeys = makeStrings(kKeys);

using DroskMap = drosk::ChunkedFastMap<std::uint64_t, std::uint64_t>;
using AbslMap = absl::flat_hash_map<std::uint64_t, std::uint64_t>;
using BoostMap = boost::unordered_flat_map<std::uint64_t, std::uint64_t>;
using StdMap = std::unordered_map<std::uint64_t, std::uint64_t>;
using DroskStrMap = drosk::ChunkedNodeMap<std::string, std::string>;
using AbslStrMap = absl::flat_hash_map<std::string, std::string>;
using BoostStrMap = boost::unordered_flat_map<std::string, std::string>;
using StdStrMap = std::unordered_map<std::string, std::string>;

std::map<std::string, double> g_bytesPerEntry;

template <class Map>
Map filled() {
  Map m;
  // Nothing is reserved beforehand, so the table reaches its size by its own growth policy, and
  // its final capacity shows in the footprint.
  for (auto k : kKeys) m[k] = k;
  return m;
}
template <class Map>
Map filledStr() {
  Map m;
  for (const auto& k : kStrKeys) m[k] = k;
  return m;
}

template <class Map>
void hit(benchmark::State& st) {
  // Filled before the loop, so only the lookups are timed.
  const Map m = filled<Map>();
  for (auto _ : st)
    for (auto k : kKeys) benchmark::DoNotOptimize(m.find(k));
  st.SetItemsProcessed(st.iterations() * kEntries);
}
template <class Map>
void miss(benchmark::State& st) {
  const Map m = filled<Map>();
  for (auto _ : st)
    for (auto k : kMissing) benchmark::DoNotOptimize(m.find(k));
}
template <class Map>
void hitString(benchmark::State& st) {
  const Map m = filledStr<Map>();
  for (auto _ : st)
    for (const auto& k : kStrKeys) benchmark::DoNotOptimize(m.find(k));
}
template <class Map>
void insert(benchmark::State& st) {
  for (auto _ : st) {
    // The table is created and destroyed inside the timed loop, so the figure covers growth from
    // empty and the release of the memory as well as the insertions.
    Map m;
    for (auto k : kKeys) m.try_emplace(k, k);
    benchmark::DoNotOptimize(m);
  }
}
template <class Map>
void erase(benchmark::State& st) {
  for (auto _ : st) {
    // Each pass needs a full table again, and filling it is kept out of the timing. Destroying the
    // emptied table at the end of the pass is still timed.
    st.PauseTiming();
    Map m = filled<Map>();
    st.ResumeTiming();
    for (auto k : kKeys) m.erase(k);
    benchmark::DoNotOptimize(m);
  }
}
template <class Map>
void iterate(benchmark::State& st) {
  const Map m = filled<Map>();
  for (auto _ : st) {
    // Summing the values forces each entry to be read, not just stepped over.
    std::uint64_t sum = 0;
    for (const auto& [k, v] : m) sum += v;
    benchmark::DoNotOptimize(sum);
  }
}
template <class Map, bool Strings>
void footprint(const char* name) {
  // Taken before the table exists, so whatever the table holds at the end is counted, spare
  // capacity included. The temporary made by filled is gone by the time the total is read again.
  const std::size_t before = g_liveBytes;
  Map m;
  if constexpr (Strings) m = filledStr<Map>();
  else m = filled<Map>();
  // The right side of an assignment is evaluated first, so the node and name that g_bytesPerEntry
  // allocates are not in the figure. A growth of 2,400,000 bytes over 100,000 entries gives 24.
  g_bytesPerEntry[name] = double(g_liveBytes - before) / double(kEntries);
}

// ---- hashes ----

std::vector<char> makeBytes() {
  std::vector<char> v(1 << 20);
  std::mt19937 rng(3);
  for (auto& c : v) c = static_cast<char>(rng());
  return v;
}
const std::vector<char> kBytes = makeBytes();

template <std::size_t N>
void hash_text(benchmark::State& st) {
  std::size_t off = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(drosk::hash::textHash(kBytes.data() + off, N));
    // Moves the input 64 bytes on and wraps at 64 KiB: 0, 64, up to 65472, then 0 again. With N of
    // 1024 the last read ends at 66496, well inside the 1 MiB of kBytes; a much larger N would
    // need that checked again.
    off = (off + 64) & 0xFFFF;
  }
  st.SetBytesProcessed(st.iterations() * N);
}
template <std::size_t N>
void hash_spooky(benchmark::State& st) {
  std::size_t off = 0;
  for (auto _ : st) {
    // Hash128 takes its seeds from these two variables and writes the result into them, so they
    // are reset for each call to keep the seed the same.
    std::uint64_t a = 0, b = 0;
    drosk::hash::SpookyHashV2::Hash128(kBytes.data() + off, N, &a, &b);
    benchmark::DoNotOptimize(a);
    off = (off + 64) & 0xFFFF;
  }
  st.SetBytesProcessed(st.iterations() * N);
}
template <std::size_t N>
void hash_xxh3(benchmark::State& st) {
  std::size_t off = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(XXH3_64bits(kBytes.data() + off, N));
    off = (off + 64) & 0xFFFF;
  }
  st.SetBytesProcessed(st.iterations() * N);
}
template <std::size_t N>
void hash_xxh3_128(benchmark::State& st) {
  std::size_t off = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(XXH3_128bits(kBytes.data() + off, N));
    off = (off + 64) & 0xFFFF;
  }
  st.SetBytesProcessed(st.iterations() * N);
}

// ---- CRC-32C against copying the same bytes ----

template <std::size_t N>
void crc_drosk(benchmark::State& st) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(kBytes.data());
  // The checksum starts at the beginning of kBytes on each pass, like the copy it is compared
  // with, so N must not exceed the 1 MiB buffer.
  for (auto _ : st) benchmark::DoNotOptimize(drosk::crc32c(p, N, ~0U));
  st.SetBytesProcessed(st.iterations() * N);
}
template <std::size_t N>
void crc_memcpy(benchmark::State& st) {
  static std::vector<char> out(N);
  for (auto _ : st) {
    std::memcpy(out.data(), kBytes.data(), N);
    // Makes the copied bytes count as observed; otherwise the compiler could drop the memcpy, as
    // nothing reads out.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * N);
}

// ---- JSON ----

std::string makeDocument() {
  drosk::dynamic d = drosk::dynamic::array();
  std::mt19937 rng(4);
  for (int i = 0; i < 2000; ++i) {
    drosk::dynamic o = drosk::dynamic::object();
    o["id"] = static_cast<std::int64_t>(rng());
    // The quotes must be escaped when printed and unescaped when parsed, and the last two bytes
    // are a UTF-8 character outside ASCII, so string handling cannot stay on plain text alone.
    o["name"] = "item \"" + std::to_string(rng() % 1000) + "\" \xc3\xa9";
    // Dividing by 7 mostly gives fractions without a short decimal form, which makes number
    // printing and parsing do real work.
    o["score"] = (rng() % 100000) / 7.0;
    o["tags"] = drosk::dynamic::array("a", "bb", true, nullptr);
    d.push_back(std::move(o));
  }
  // The text is printed once, and both parsers then read the same bytes.
  return drosk::toJson(d);
}
const std::string kDocument = makeDocument();

void json_parse_drosk(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(drosk::parseJson(kDocument));
  st.SetBytesProcessed(st.iterations() * kDocument.size());
}
void json_parse_nlohmann(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(kDocument));
  st.SetBytesProcessed(st.iterations() * kDocument.size());
}
void json_print_drosk(benchmark::State& st) {
  // Parsed outside the loop, so only printing is timed; the nlohmann version does the same with
  // its own value type.
  const drosk::dynamic d = drosk::parseJson(kDocument);
  for (auto _ : st) benchmark::DoNotOptimize(drosk::toJson(d));
}
void json_print_nlohmann(benchmark::State& st) {
  const nlohmann::json d = nlohmann::json::parse(kDocument);
  for (auto _ : st) benchmark::DoNotOptimize(d.dump());
}

}  // namespace

// The table cases: short repetitions, their median compared.
void repeated(benchmark::internal::Benchmark* b) {
  // Fifteen repetitions of at least 0.1 s each, with only the aggregates shown on the console.
  b->Repetitions(15)->MinTime(0.1)->DisplayAggregatesOnly(true);
}

// The operation's name becomes the part before the slash, which ties the four tables into one
// case. The last line has no semicolon because each use supplies it.
#define TABLES(op)                                                  \
  BENCHMARK(op<DroskMap>)->Name(#op "/drosk")->Apply(repeated);     \
  BENCHMARK(op<AbslMap>)->Name(#op "/absl")->Apply(repeated);       \
  BENCHMARK(op<BoostMap>)->Name(#op "/boost")->Apply(repeated);     \
  BENCHMARK(op<StdMap>)->Name(#op "/std")->Apply(repeated)
TABLES(hit);
TABLES(miss);
TABLES(insert);
TABLES(erase);
TABLES(iterate);
BENCHMARK(hitString<DroskStrMap>)->Name("hit_string/drosk")->Apply(repeated);
BENCHMARK(hitString<AbslStrMap>)->Name("hit_string/absl")->Apply(repeated);
BENCHMARK(hitString<BoostStrMap>)->Name("hit_string/boost")->Apply(repeated);
BENCHMARK(hitString<StdStrMap>)->Name("hit_string/std")->Apply(repeated);
BENCHMARK(hash_text<16>)->Name("hash16/drosk");
BENCHMARK(hash_xxh3<16>)->Name("hash16/xxh3");
BENCHMARK(hash_text<1024>)->Name("hash1k/drosk");
BENCHMARK(hash_xxh3<1024>)->Name("hash1k/xxh3");
// Spooky produces 128 bits, so its peer is the 128-bit XXH3, while textHash is set against the
// 64-bit one.
BENCHMARK(hash_spooky<16>)->Name("hash128_16/drosk");
BENCHMARK(hash_xxh3_128<16>)->Name("hash128_16/xxh3");
BENCHMARK(hash_spooky<1024>)->Name("hash128_1k/drosk");
BENCHMARK(hash_xxh3_128<1024>)->Name("hash128_1k/xxh3");
BENCHMARK(crc_drosk<512>)->Name("crc32c_512/drosk");
BENCHMARK(crc_memcpy<512>)->Name("crc32c_512/memcpy");
BENCHMARK(crc_drosk<4096>)->Name("crc32c_4k/drosk");
BENCHMARK(crc_memcpy<4096>)->Name("crc32c_4k/memcpy");
BENCHMARK(crc_drosk<262144>)->Name("crc32c_256k/drosk");
BENCHMARK(crc_memcpy<262144>)->Name("crc32c_256k/memcpy");
BENCHMARK(json_parse_drosk)->Name("json_parse/drosk");
BENCHMARK(json_parse_nlohmann)->Name("json_parse/nlohmann");
BENCHMARK(json_print_drosk)->Name("json_print/drosk");
BENCHMARK(json_print_nlohmann)->Name("json_print/nlohmann");

int main(int argc, char** argv) {
  // Interleaved order by default; a command line that names the flag wins.
  std::vector<char*> args(argv, argv + argc);
  // A writable array, because the argument vector holds char* and not const char*.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool named = false;
  for (int i = 1; i < argc; ++i) {
    // 38 is the length of the flag's name, so the comparison matches whatever value follows it,
    // such as "=false".
    if (std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0) named = true;
  }
  // Goes right after the program name, ahead of the user's own arguments.
  if (!named) args.insert(args.begin() + 1, interleave);
  // Counted before the null terminator is appended, so n matches what argc would be.
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  PeerRatioReporter reporter("drosk", "/", PeerRatioReporter::Clock::cpu);
  run_benchmarks_with_ratios(n, args.data(), reporter);
  footprint<DroskMap, false>("u64/drosk");
  footprint<AbslMap, false>("u64/absl");
  footprint<BoostMap, false>("u64/boost");
  footprint<StdMap, false>("u64/std");
  footprint<DroskStrMap, true>("string/drosk");
  footprint<AbslStrMap, true>("string/absl");
  footprint<BoostStrMap, true>("string/boost");
  footprint<StdStrMap, true>("string/std");
  std::printf("\nheap bytes per entry (%zu entries, keys and values included)\n", kEntries);
  // The map is ordered by name, so the string tables are printed before the u64 ones.
  for (const auto& [name, b] : g_bytesPerEntry) std::printf("  %-28s %.1f\n", name.c_str(), b);
  benchmark::Shutdown();
  return 0;
}
