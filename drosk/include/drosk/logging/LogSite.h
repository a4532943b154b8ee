// Helpers that logging statements call at their sites: the category of a
// source file, per-thread every-N counters and an interval rate limiter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "drosk/logging/LogLevel.h"

namespace drosk {

class LogCategory;

// The category name of a source file: generated build paths
// ("bld-out/gen/…/bld-headers/<name>") map to the header's own path; other
// names are returned as given.
std::string_view getLogSiteCategoryNameForFile(std::string_view filename) noexcept;

// The per-file cache of a statement form that shares one level and one
// category among the statements of a source file. Zero-initialised; filled
// by the logger registry on first use and updated by the category after.
struct LogSiteFileScopeInfo {
  std::atomic<LogLevel> level{LogLevel::UNINITIALIZED};
  LogCategory* category = nullptr;
};

// A statement's cached effective level. The per-site form (true) keeps the
// level itself; the file-wide form (false) keeps it in a
// LogSiteFileScopeInfo. A statement is enabled when its level is at or
// above the cached one; while the cache is empty, the first check asks the
// registry, which registers the cache with the category so that later level
// changes are pushed into it. The category name is the file's unless
// `isNameExplicit`.
template <bool IsPerSite>
class LogSiteLevelInfo;

template <>
class LogSiteLevelInfo<true> {
 public:
  bool check(LogLevel level, std::string_view categoryName, bool isNameExplicit, LogSiteFileScopeInfo*) {
    if (level < level_.load(std::memory_order_relaxed)) return false;
    return level >= loadLevelFull(categoryName, isNameExplicit);
  }
  LogLevel loadLevelFull(std::string_view categoryName, bool isNameExplicit) {
    const auto cached = level_.load(std::memory_order_relaxed);
    return cached != LogLevel::UNINITIALIZED ? cached : initLevel(categoryName, isNameExplicit);
  }

 private:
  LogLevel initLevel(std::string_view categoryName, bool isNameExplicit);
  std::atomic<LogLevel> level_{LogLevel::UNINITIALIZED};
};

template <>
class LogSiteLevelInfo<false> {
 public:
  static bool check(LogLevel level, std::string_view categoryName, bool isNameExplicit,
                    LogSiteFileScopeInfo* fileScopeInfo) {
    if (level < fileScopeInfo->level.load(std::memory_order_relaxed)) return false;
    return level >= loadLevelFull(categoryName, isNameExplicit, fileScopeInfo);
  }
  static LogLevel loadLevelFull(std::string_view categoryName, bool isNameExplicit,
                                LogSiteFileScopeInfo* fileScopeInfo) {
    const auto cached = fileScopeInfo->level.load(std::memory_order_acquire);
    return cached != LogLevel::UNINITIALIZED ? cached : initLevel(categoryName, isNameExplicit, fileScopeInfo);
  }

 private:
  static LogLevel initLevel(std::string_view categoryName, bool isNameExplicit, LogSiteFileScopeInfo* fileScopeInfo);
};

// A statement's category, resolved through the registry on first use.
template <bool IsPerSite>
class LogSiteCategoryInfo;

template <>
class LogSiteCategoryInfo<true> {
 public:
  bool isInitialized() const noexcept { return initialized_.load(std::memory_order_acquire); }
  LogCategory* getCategory() const noexcept { return category_; }
  // The forms a statement written for either kind of site calls; this one
  // ignores the file-scope info.
  LogCategory* getCategory(LogSiteFileScopeInfo*) const noexcept { return category_; }
  LogSiteCategoryInfo* getInfo(LogSiteFileScopeInfo*) noexcept { return this; }
  // Finds or creates the category (the file's unless isNameExplicit) and
  // stores it here.
  LogCategory* init(std::string_view categoryName, bool isNameExplicit);

 private:
  std::atomic<bool> initialized_{false};
  LogCategory* category_ = nullptr;
};

// This thread's counter for a log site (starting at 0; freed when the
// thread exits).
std::uint64_t& logSiteEveryNThreadEntry(const void* key);

namespace logging {

// Allows maxPerInterval checks per interval; lock-free, shared by any
// number of threads.
class IntervalRateLimiter {
 public:
  using clock = std::chrono::steady_clock;

  constexpr IntervalRateLimiter(std::uint64_t maxPerInterval, clock::duration interval) noexcept
      : maxPerInterval_(maxPerInterval), interval_(interval) {}

  bool check() {
    const auto previous = count_.fetch_add(1, std::memory_order_acq_rel);
    if (previous < maxPerInterval_) return true;
    return checkSlow();
  }

 private:
  bool checkSlow();

  const std::uint64_t maxPerInterval_;
  const clock::duration interval_;
  std::atomic<std::uint64_t> count_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<clock::rep> timestamp_{std::numeric_limits<clock::rep>::min()};
};

}  // namespace logging
}  // namespace drosk
