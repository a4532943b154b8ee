#include "core/tools/version.h"

#include <limits>

namespace qlix_lib::core::tools::version {

std::vector<std::uint64_t> numeric_reading(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint64_t value = 0;
    size_t digits = 0;
    bool overflow = false;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') {
      const auto d = static_cast<std::uint64_t>(part[digits] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      value = value * 10 + d;
      ++digits;
    }
    if (digits > 0 && !overflow) out.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

namespace {

// A version text's two pieces: the release numbers before the first "-" (or
// "+"), and the pre-release label between that "-" and a "+" (empty for a
// release). What follows a "+" is build information and does not order.
struct Pieces {
  std::string_view release;
  std::string_view label;
  bool prerelease = false;
};

Pieces split(std::string_view text) {
  Pieces p;
  const size_t build = text.find('+');
  if (build != std::string_view::npos) text = text.substr(0, build);
  const size_t dash = text.find('-');
  p.release = text.substr(0, dash);
  if (dash != std::string_view::npos) {
    p.label = text.substr(dash + 1);
    p.prerelease = true;
  }
  return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One label word against another: runs of digits compare as numbers, other
// runs byte by byte, a digit run before a letter run ("rc2" < "rc10",
// "1" < "alpha"); a word that is a prefix of the other is the lesser.
std::strong_ordering compare_word(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = is_digit(a[i]);
    const bool db = is_digit(b[j]);
    if (da != db) return da ? std::strong_ordering::less : std::strong_ordering::greater;
    size_t ei = i;
    size_t ej = j;
    while (ei < a.size() && is_digit(a[ei]) == da) ++ei;
    while (ej < b.size() && is_digit(b[ej]) == db) ++ej;
    std::string_view x = a.substr(i, ei - i);
    std::string_view y = b.substr(j, ej - j);
    if (da) {
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() <=> y.size();
    }
    if (const int c = x.compare(y); c != 0) return c <=> 0;
    i = ei;
    j = ej;
  }
  return (a.size() - i) <=> (b.size() - j);
}

// Pre-release labels word by word ("beta.3" < "beta.10" < "rc1"); more
// words win a tie.
std::strong_ordering compare_labels(std::string_view a, std::string_view b) {
  for (;;) {
    const size_t da = a.find('.');
    const size_t db = b.find('.');
    if (const auto c = compare_word(a.substr(0, da), b.substr(0, db)); c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      return (da != std::string_view::npos) <=> (db != std::string_view::npos);
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const Pieces pa = split(a);
  const Pieces pb = split(b);
  const auto x = numeric_reading(pa.release);
  const auto y = numeric_reading(pb.release);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (x[i] != y[i]) return x[i] <=> y[i];
  }
  if (x.size() != y.size()) return x.size() <=> y.size();
  // The same release numbers: a pre-release comes before its release.
  if (pa.prerelease != pb.prerelease) return pa.prerelease ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!pa.prerelease) return std::strong_ordering::equal;
  return compare_labels(pa.label, pb.label);
}

bool version_gte(std::string_view a, std::string_view b) {
  return compare_versions(a, b) != std::strong_ordering::less;
}

}  // namespace qlix_lib::core::tools::version
