/*
 * Checks wrap_optimal_fit in two ways: against fixed layouts, and against an exhaustive search
 * over random short texts. The search builds each possible breaking as finished lines and prices
 * it with cost_of, which shares no code with the wrapper. The wrapper's result must be one of
 * those breakings and must cost as little as the cheapest.
 */
#include "utils/wrap.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qlix_lib::utils {
namespace {

using Lines = std::vector<std::string>;

// Counts the bytes that are not continuation bytes, which is one per character as long as the text
// is valid UTF-8, as it is in these tests.
size_t cols(const std::string& s) {
  size_t n = 0;
  for (const char byte : s) n += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return n;
}

// The cost model written out directly over finished lines.
uint64_t cost_of(const Lines& lines, size_t width) {
  uint64_t total = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    const size_t w = cols(lines[i]);
    total += 1000;
    // Overflow and free columns exclude each other, so a line pays for one of them at most.
    if (w > width) total += 2500 * (w - width);
    if (w <= width && !last) total += (width - w) * (width - w);
    // Multiplying avoids the rounding of width / 4: at width 30, 7 columns give 28 and are
    // charged, while 8 give 32 and are not.
    if (last && lines[i].find(' ') == std::string::npos && w * 4 < width) total += 25;
    if (!lines[i].empty() && lines[i].back() == '-') total += 25;
  }
  return total;
}

TEST(WrapOptimalFit, PinnedLayouts) {
  struct Case {
    const char* name;
    std::string text;
    size_t width;
    Lines want;
  };
  // Each layout follows from the costs. "aaa" / "bb cc" / "ddddd" costs 1009 + 1001 + 1000 = 3010.
  // Breaking "ab-cd ef" after the hyphen costs 1029 + 1000 against 2000 at the space. In the
  // overflow row, 61 columns on the first line cost 3500 + 1000 = 4500, while three lines would
  // cost 1100 + 3500 + 1000 = 5600.
  const Case cases[] = {
      {"data notice at 80",
       "Zelt collects essential data, and uses this data across Zelt Products, to ensure that Zelt Sorvane SDKs and "
       "developer tools work properly and to help maintain safety, security and integrity. Run `qlix telemetry "
       "about` to learn more.",
       80,
       {"Zelt collects essential data, and uses this data across Zelt Products, to ensure",
        "that Zelt Sorvane SDKs and developer tools work properly and to help maintain",
        "safety, security and integrity. Run `qlix telemetry about` to learn more."}},
      // Greedy filling would give "aaa bb" / "cc" / "ddddd" (cost 3016).
      {"optimal differs from greedy", "aaa bb cc ddddd", 6, {"aaa", "bb cc", "ddddd"}},
      {"break after an inner hyphen", "xx well-known", 8, {"xx well-", "known"}},
      {"hyphen break costs more than a space break", "ab-cd ef", 5, {"ab-cd", "ef"}},
      {"leading and doubled hyphens are not break points", "aa --bb-- cc", 6, {"aa", "--bb--", "cc"}},
      {"long word cut at the width", "abcdefghijkl xy", 5, {"abcde", "fghij", "kl xy"}},
      {"long word cut by characters, not bytes", "ééééééé", 3, {"ééé", "ééé", "é"}},
      {"columns are characters", "ééé ééé", 7, {"ééé ééé"}},
      // 2500 for one column of overflow beats leaving 50 columns free.
      {"overflow can be cheapest",
       std::string(50, 'a') + " " + std::string(10, 'b') + " " + std::string(60, 'c'),
       60,
       {std::string(50, 'a') + " " + std::string(10, 'b'), std::string(60, 'c')}},
      {"inner spaces kept, spaces at a break dropped", "ab  cd   efgh", 6, {"ab  cd", "efgh"}},
      {"each line feed ends a paragraph", "aa bb\n\ncc", 10, {"aa bb", "", "cc"}},
      {"empty text", "", 80, {""}},
      {"width 0 acts as 1", "ab", 0, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_optimal_fit(c.text, c.width), c.want);
  }
}

// Every way to break a short text, by brute force; the wrapper must find one
// of least cost.
TEST(WrapOptimalFit, MatchesBruteForceMinimum) {
  // The seed is fixed and the raw output is reduced with %, so the same texts come up on each run;
  // the standard distributions may differ between libraries.
  std::mt19937 rng(20240611);
  const size_t widths[] = {6, 8, 12, 30, 45, 60};
  int cases_with_overflow = 0;
  for (size_t round = 0; round < 400; ++round) {
    const size_t width = widths[round % std::size(widths)];
    // Units of text and what follows each: a space or (after an inner
    // hyphen) nothing. Every unit end but the last is a break point.
    std::vector<std::string> units;
    std::vector<bool> space_after;
    const int words = 1 + static_cast<int>(rng() % 7);
    for (int w = 0; w < words; ++w) {
      const size_t parts = rng() % 4 == 0 ? 2 : 1;
      for (size_t p = 0; p < parts; ++p) {
        // Keeps each unit narrower than the width, hyphen included: at width 6 a two-part word has
        // units of at most 2 letters, or 3 columns with the hyphen. A wider unit would be cut by
        // the wrapper into lines that the search does not build.
        const size_t max_len = std::max<size_t>(1, (width - 1) / parts);
        std::string unit(1 + rng() % max_len, static_cast<char>('a' + w));
        if (p + 1 < parts) unit += '-';
        units.push_back(unit);
        // Only the last part of a word is followed by a space; after the hyphen the next part
        // joins directly.
        space_after.push_back(p + 1 == parts);
      }
    }
    std::string text;
    for (size_t u = 0; u < units.size(); ++u) {
      text += units[u];
      if (u + 1 < units.size() && space_after[u]) text += ' ';
    }
    SCOPED_TRACE("width " + std::to_string(width) + ": \"" + text + "\"");

    const size_t breaks = units.size() - 1;
    uint64_t best = UINT64_MAX;
    std::vector<Lines> all;
    // Bit u set means a line ends after unit u. Seven words of two parts give 14 units and 13
    // break points, so at most 8192 layouts.
    for (uint32_t mask = 0; mask < (1u << breaks); ++mask) {
      Lines lines(1);
      for (size_t u = 0; u < units.size(); ++u) {
        lines.back() += units[u];
        // The last unit has no break bit, so the loop must leave before testing one.
        if (u + 1 == units.size()) break;
        if (mask & (1u << u)) {
          lines.emplace_back();
        } else if (space_after[u]) {
          // Reached only without a break, so a space at a line end is dropped, as the wrapper
          // does.
          lines.back() += ' ';
        }
      }
      best = std::min(best, cost_of(lines, width));
      all.push_back(lines);
    }

    const Lines got = wrap_optimal_fit(text, width);
    // Several layouts can share the least cost, so the test asks for a known breaking with the
    // right cost and not for one particular layout.
    EXPECT_NE(std::find(all.begin(), all.end(), got), all.end()) << "not a breaking of the text";
    EXPECT_EQ(cost_of(got, width), best);
    // Adds one for each line that is too wide, so one text can count more than once.
    for (const std::string& l : got) cases_with_overflow += cols(l) > width;
  }
  // The random texts must reach the overflow branch of the model too.
  EXPECT_GT(cases_with_overflow, 0);
}

}  // namespace
}  // namespace qlix_lib::utils
