// drosk's conversion, formatting, string and small vector against the
// standard library, fmt, the C library and Boost.Container, in one run.
// Each benchmark is named "<case>/<implementation>"; at the end, for every
// case, the time of each peer is printed relative to drosk's (a ratio above
// 1 means drosk is faster).
#include <benchmark/benchmark.h>

#include "../peer_ratios.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "drosk/Conv.h"
#include "drosk/Format.h"
#include "drosk/SmallVector.h"
#include "drosk/SsoString.h"

namespace {

// Runs the same work through drosk and its peers, one benchmark function per case and
// implementation. The inputs are built once, before `main`, from fixed seeds: integer texts,
// double texts, and the integers parsed back from their texts for the printing cases. Each
// function loops over the benchmark state and passes its results to `DoNotOptimize`, so the
// compiler can't drop the work. The registrations near the end give the functions their
// "case/implementation" names, and `main` runs them.
std::vector<std::string> makeIntegers() {
  std::mt19937_64 rng(1);
  std::vector<std::string> v;
  // The random shift of 0 to 63 bits spreads the lengths: a shift of 60 leaves at most 15, a shift
  // of 0 keeps all 64 bits. Without it nearly every text would have 18 or more digits. Multiplying
  // the odd entries by -1 mixes the signs.
  for (int i = 0; i < 1024; ++i)
    v.push_back(std::to_string(static_cast<long long>(rng() >> (rng() % 64)) * (i % 2 ? -1 : 1)));
  return v;
}
std::vector<std::string> makeDoubles() {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  std::vector<std::string> v;
  // "{}" writes the shortest text that reads back as the same double, so many of these have 16 or
  // 17 digits and test the parsers' long path.
  for (int i = 0; i < 1024; ++i) v.push_back(fmt::format("{}", d(rng)));
  return v;
}
const std::vector<std::string> kIntTexts = makeIntegers();
const std::vector<std::string> kDoubleTexts = makeDoubles();
// Parses the integer texts back, so the parsing and printing cases work on the same numbers.
// `stoll` can't go out of range here, as each text was printed from a `long long`.
std::vector<long long> makeValues() {
  std::vector<long long> v;
  for (const auto& s : kIntTexts) v.push_back(std::stoll(s));
  return v;
}
// Has to stay below `kIntTexts`: globals in one source file are initialized in the order they are
// defined, and this one reads the other.
const std::vector<long long> kValues = makeValues();

// ---- parsing ----

void parse_int_drosk(benchmark::State& st) {
  // One iteration converts all 1024 texts, so the reported time is for the whole set, not for one
  // number. The other parsing and printing cases count the same way.
  for (auto _ : st)
    for (const auto& s : kIntTexts) benchmark::DoNotOptimize(drosk::tryTo<long long>(s));
}
void parse_int_from_chars(benchmark::State& st) {
  for (auto _ : st)
    for (const auto& s : kIntTexts) {
      long long v = 0;
      // `from_chars` takes a range and needs no terminator. Both its result and `v` are kept
      // alive, so neither the status nor the value can be optimized away.
      benchmark::DoNotOptimize(std::from_chars(s.data(), s.data() + s.size(), v));
      benchmark::DoNotOptimize(v);
    }
}
void parse_int_strtoll(benchmark::State& st) {
  // The C function finds the end of the number itself, so it needs the terminated `c_str()` rather
  // than a range.
  for (auto _ : st)
    for (const auto& s : kIntTexts) benchmark::DoNotOptimize(std::strtoll(s.c_str(), nullptr, 10));
}
void parse_double_drosk(benchmark::State& st) {
  for (auto _ : st)
    for (const auto& s : kDoubleTexts) benchmark::DoNotOptimize(drosk::tryTo<double>(s));
}
void parse_double_from_chars(benchmark::State& st) {
  for (auto _ : st)
    for (const auto& s : kDoubleTexts) {
      double v = 0;
      benchmark::DoNotOptimize(std::from_chars(s.data(), s.data() + s.size(), v));
      benchmark::DoNotOptimize(v);
    }
}
void parse_double_strtod(benchmark::State& st) {
  for (auto _ : st)
    for (const auto& s : kDoubleTexts) benchmark::DoNotOptimize(std::strtod(s.c_str(), nullptr));
}

// ---- printing ----

void print_int_drosk(benchmark::State& st) {
  std::string out;
  for (auto _ : st) {
    // Clearing keeps the string's capacity in the usual standard libraries, so after the first
    // iteration the loop measures conversion and appending, not allocation.
    out.clear();
    for (long long v : kValues) drosk::toAppend(v, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
void print_int_to_chars(benchmark::State& st) {
  std::string out;
  for (auto _ : st) {
    out.clear();
    for (long long v : kValues) {
      // The longest `long long`, -9223372036854775808, takes 20 characters, so the conversion
      // always fits. `to_chars` writes no terminator; `r.ptr` marks the end.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, r.ptr);
    }
    benchmark::DoNotOptimize(out.data());
  }
}
void print_int_format_int(benchmark::State& st) {
  std::string out;
  for (auto _ : st) {
    out.clear();
    for (long long v : kValues) {
      // The digits live inside `f` itself, so they must be appended before it goes out of scope.
      fmt::format_int f(v);
      out.append(f.data(), f.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
}
void print_double_drosk(benchmark::State& st) {
  std::string out;
  for (auto _ : st) {
    out.clear();
    // Dividing by 7 gives mostly long fractions: 1 becomes 0.14285714285714285. Whole numbers
    // would print too easily.
    for (long long v : kValues) drosk::toAppend(double(v) / 7.0, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
void print_double_to_chars(benchmark::State& st) {
  std::string out;
  for (auto _ : st) {
    out.clear();
    for (long long v : kValues) {
      // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308.
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, double(v) / 7.0);
      out.append(buf, r.ptr);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// ---- formatting ----

void format_drosk(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) {
    // Changing `i` each time keeps the arguments from being constant. The second iteration gives
    // "2 items in    queue (e)": "queue" padded to 8, and 14 in hex.
    ++i;
    benchmark::DoNotOptimize(drosk::formatToString("{} items in {:>8} ({:x})", i, "queue", i * 7));
  }
}
void format_fmt(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) {
    ++i;
    benchmark::DoNotOptimize(fmt::format("{} items in {:>8} ({:x})", i, "queue", i * 7));
  }
}
void format_snprintf(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) {
    char buf[64];
    ++i;
    const int n = std::snprintf(buf, sizeof buf, "%d items in %8s (%x)", i, "queue", i * 7);
    // Builds a string as the other two variants do, so all three pay for one. The text stays well
    // under 64 characters, so `n` is the length really written.
    benchmark::DoNotOptimize(std::string(buf, std::size_t(n)));
  }
}

// ---- strings ----

template <class S>
void stringAppendCopy(benchmark::State& st) {
  const std::size_t len = std::size_t(st.range(0));
  const std::string piece(7, 'p');
  for (auto _ : st) {
    S s;
    while (s.size() < len) s.append(piece.data(), piece.size());
    S copy(s);
    benchmark::DoNotOptimize(copy.data());
  }
}
void string_drosk(benchmark::State& st) { stringAppendCopy<drosk::sso_string>(st); }
void string_std(benchmark::State& st) { stringAppendCopy<std::string>(st); }

// ---- small vectors ----

template <class V>
void smallVectorPush(benchmark::State& st) {
  const int n = int(st.range(0));
  for (auto _ : st) {
    V v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    V copy(v);
    benchmark::DoNotOptimize(copy.data());
  }
}
void small_vector_drosk(benchmark::State& st) { smallVectorPush<drosk::small_vector<int, 8>>(st); }
void small_vector_boost(benchmark::State& st) {
  smallVectorPush<boost::container::small_vector<int, 8>>(st);
}

}  // namespace

// Pastes the two words into the function's name and quotes them for the label:
// `DROSK_BENCH(parse_int, drosk)` registers `parse_int_drosk` as "parse_int/drosk". A new function
// has to follow that naming to be registered this way.
#define DROSK_BENCH(group, impl) \
  BENCHMARK(group##_##impl)->Name(#group "/" #impl)
DROSK_BENCH(parse_int, drosk);
DROSK_BENCH(parse_int, from_chars);
DROSK_BENCH(parse_int, strtoll);
DROSK_BENCH(parse_double, drosk);
DROSK_BENCH(parse_double, from_chars);
DROSK_BENCH(parse_double, strtod);
DROSK_BENCH(print_int, drosk);
DROSK_BENCH(print_int, to_chars);
DROSK_BENCH(print_int, format_int);
DROSK_BENCH(print_double, drosk);
DROSK_BENCH(print_double, to_chars);
DROSK_BENCH(format, drosk);
DROSK_BENCH(format, fmt);
DROSK_BENCH(format, snprintf);
// The sizes are appended to the name, as in "string/drosk/20". Keep the lists equal for both
// implementations, so each size has its counterpart.
BENCHMARK(string_drosk)->Name("string/drosk")->Arg(20)->Arg(200)->Arg(2000);
BENCHMARK(string_std)->Name("string/std")->Arg(20)->Arg(200)->Arg(2000);
BENCHMARK(small_vector_drosk)->Name("small_vector/drosk")->Arg(6)->Arg(64);
BENCHMARK(small_vector_boost)->Name("small_vector/boost")->Arg(6)->Arg(64);

int main(int argc, char** argv) {
  // The word given here is spelled like drosk's part of the benchmark names.
  PeerRatioReporter reporter("drosk");
  run_benchmarks_with_ratios(argc, argv, reporter);
  benchmark::Shutdown();
  return 0;
}
