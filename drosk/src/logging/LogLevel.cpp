/*
 * Converts log levels to and from text and handles category names in canonical form. Parsing and
 * printing share one table of numbered ranges, so DBG3 as printed is read back as the same level.
 * Canonicalizing, hashing and comparing draw their bytes from the same walker, so names that
 * differ just in separator style compare equal and hash alike.
 */
#include "drosk/logging/LogLevel.h"

#include <cctype>
#include <ostream>
#include <stdexcept>

#include "drosk/Conv.h"

namespace drosk {

namespace {

struct NumberedRange {
  // The printed number counts down from highest: DBG3 is 1999 - 3 = 1996, so a larger number means
  // a lower level.
  std::uint32_t lowest, highest;
  std::string_view lower, upper;
};
constexpr NumberedRange kRanges[] = {{1000, 1999, "dbg", "DBG"}, {2000, 2999, "info", "INFO"}};

bool isSeparator(char c) noexcept { return c == '.' || c == '/' || c == '\\'; }

// Walks the canonical form of a name without building it.
class CanonicalWalker {
 public:
  // Separators at both ends are cut here: "/a//b/" yields "a.b", and a name made of separators
  // alone yields nothing, as an empty name does.
  explicit CanonicalWalker(std::string_view name) : name_(name) {
    end_ = name.size();
    while (end_ > 0 && isSeparator(name[end_ - 1])) --end_;
    while (pos_ < end_ && isSeparator(name[pos_])) ++pos_;
  }
  // The next byte of the canonical form, or -1 at its end.
  int next() noexcept {
    if (pos_ >= end_) return -1;
    // A run of separators gives one dot. The inner loop needs no bound, for the byte before end_
    // is not a separator and stops it.
    if (isSeparator(name_[pos_])) {
      while (isSeparator(name_[pos_])) ++pos_;
      return '.';
    }
    // The cast keeps bytes from 0x80 up positive, so none is taken for the -1 that marks the end.
    return static_cast<unsigned char>(name_[pos_++]);
  }

 private:
  std::string_view name_;
  std::size_t pos_ = 0;
  std::size_t end_;
};

}  // namespace

LogLevel stringToLogLevel(std::string_view text) {
  std::string lowered(text);
  for (auto& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest(lowered);
  // Both wrappers are optional. "loglevel(1234)" has 14 bytes, so 14 - 10 = 4 of them are kept
  // from offset 9; this reads back the fallback form of logLevelToString.
  if (rest.size() >= 10 && rest.substr(0, 10) == "loglevel::") {
    rest.remove_prefix(10);
  } else if (rest.size() >= 10 && rest.substr(0, 9) == "loglevel(" && rest.back() == ')') {
    rest = rest.substr(9, rest.size() - 10);
  }
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"uninitialized", LogLevel::UNINITIALIZED},
      {"none", LogLevel::NONE},
      {"debug", LogLevel::DEBUG},
      {"dbg", LogLevel::DEBUG},
      {"info", LogLevel::INFO},
      {"warn", LogLevel::WARN},
      {"warning", LogLevel::WARN},
      {"error", LogLevel::ERR},
      {"err", LogLevel::ERR},
      {"critical", LogLevel::CRITICAL},
      {"dfatal", LogLevel::DFATAL},
      {"fatal", LogLevel::FATAL},
      {"max", LogLevel::FATAL},
      {"max_level", LogLevel::FATAL},
  };
  // Names go before ranges: a bare "info" also matches a range prefix, but has no number after it.
  for (const auto& [name, level] : kNames)
    if (rest == name) return level;
  for (const auto& range : kRanges) {
    if (rest.substr(0, range.lower.size()) != range.lower) continue;
    const auto digits = rest.substr(range.lower.size());
    const auto parsed = tryTo<std::int32_t>(StringPiece(digits.data(), digits.size()));
    const std::int64_t n = parsed ? *parsed : -1;
    // Text that did not parse became -1 and fails here too. The offset may reach 1999 - 1000 =
    // 999, so "dbg999" gives 1000 and "dbg1000" throws.
    if (n < 0 || n > std::int64_t(range.highest - range.lowest))
      throw std::range_error("invalid " + std::string(range.lower) + " logger level: " + std::string(text));
    return LogLevel(range.highest - std::uint32_t(n));
  }
  try {
    return LogLevel(to<std::uint32_t>(StringPiece(rest.data(), rest.size())));
  } catch (const std::exception&) {
    // The error quotes the caller's own spelling, not the lowered copy.
    throw std::range_error("invalid logger level: " + std::string(text));
  }
}

std::string logLevelToString(LogLevel level) {
  switch (level) {
    case LogLevel::UNINITIALIZED: return "UNINITIALIZED";
    case LogLevel::NONE: return "NONE";
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARN: return "WARN";
    case LogLevel::ERR: return "ERR";
    case LogLevel::CRITICAL: return "CRITICAL";
    case LogLevel::DFATAL: return "DFATAL";
    case LogLevel::FATAL: return "FATAL";
    default: break;
  }
  const auto v = std::uint32_t(level);
  // The bottom of a range is excluded: 1001 prints as DBG998, while a 1000 that no case above
  // names would print as LogLevel(1000).
  for (const auto& range : kRanges)
    if (v > range.lowest && v <= range.highest) return std::string(range.upper) + std::to_string(range.highest - v);
  return "LogLevel(" + std::to_string(v) + ")";
}

std::ostream& operator<<(std::ostream& os, LogLevel level) { return os << logLevelToString(level); }

std::string LogName::canonicalize(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  CanonicalWalker w(name);
  for (int c; (c = w.next()) >= 0;) out.push_back(char(c));
  return out;
}

std::size_t LogName::hash(std::string_view name) noexcept {
  // The arithmetic wraps at 32 bits. "a" and "/a/" both give 5381 * 33 + 97 = 177670.
  std::uint32_t h = 5381;
  CanonicalWalker w(name);
  for (int c; (c = w.next()) >= 0;) h = h * 33 + std::uint32_t(c);
  return h;
}

int LogName::cmp(std::string_view a, std::string_view b) noexcept {
  CanonicalWalker wa(a), wb(b);
  for (;;) {
    const int ca = wa.next(), cb = wb.next();
    // The end is -1, below each byte value, so a name sorts before its own extensions: "a" before
    // "a.b".
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca < 0) return 0;
  }
}

// Drops trailing separators, then the last component, then the separators before it: "a.b/c/"
// gives "a.b", and "a" gives the empty root name. The result is a view into name and must not
// outlive it.
std::string_view LogName::getParent(std::string_view name) noexcept {
  std::size_t end = name.size();
  while (end > 0 && isSeparator(name[end - 1])) --end;
  while (end > 0 && !isSeparator(name[end - 1])) --end;
  while (end > 0 && isSeparator(name[end - 1])) --end;
  return name.substr(0, end);
}

}  // namespace drosk
