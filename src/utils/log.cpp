/*
 * Hands out named spdlog loggers whose levels come from one process-wide filter and which share
 * one standard error sink. `install` builds a new filter, swaps it in and sets the level of
 * loggers that already exist; `logger` gives later ones their level as it creates them. Once a
 * route is set, `logger` asks it instead and leaves the filter and the registry alone. One mutex
 * guards both the filter and the route.
 */
#include "utils/log.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace qlix_lib::log {
namespace {

struct Filter {
  spdlog::level::level_enum global = spdlog::level::off;
  // The order lets the first match be the most specific: "adb::path=debug" is found before
  // "adb=warn".
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;  // longest first
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}

Filter& filter() {
  static Filter f;
  return f;
}

// One sink for all loggers, of the locking kind, keeps lines from different threads whole.
spdlog::sink_ptr& sink() {
  static spdlog::sink_ptr s = [] {
    auto made = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    made->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));
    return made;
  }();
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kNames[] = {
      {"off", spdlog::level::off},   {"error", spdlog::level::err},   {"warn", spdlog::level::warn},
      {"info", spdlog::level::info}, {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
  };
  std::string lower;
  // `tolower` is undefined for negative values, which a plain char can hold.
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

bool target_matches(std::string_view pattern, std::string_view target) {
  if (target.substr(0, pattern.size()) != pattern) return false;
  // The pattern must end at a "::" border, so "adb" does not cover "adbx".
  return target.size() == pattern.size() || target.substr(pattern.size(), 2) == "::";
}

// The caller holds `mu()`, which is not recursive, so this must not lock it again.
spdlog::level::level_enum level_locked(std::string_view target) {
  for (const auto& [pattern, level] : filter().targets) {
    if (target_matches(pattern, target)) return level;
  }
  return filter().global;
}

}  // namespace

spdlog::level::level_enum level_for_verbosity(int net) {
  if (net <= -2) return spdlog::level::off;
  if (net == -1) return spdlog::level::err;
  if (net == 0) return spdlog::level::warn;
  if (net == 1) return spdlog::level::info;
  if (net == 2) return spdlog::level::debug;
  return spdlog::level::trace;
}

void install(spdlog::level::level_enum level, const std::optional<std::string>& directives) {
  Filter f;
  f.global = level;
  if (directives) {
    std::string_view rest = *directives;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (item.empty()) continue;
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        // A bare level: replaced by the command line's level.
        if (parse_level(item)) continue;
        // A bare target name enables everything for it.
        f.targets.emplace_back(std::string(item), spdlog::level::trace);
        continue;
      }
      std::string_view target = item.substr(0, eq);
      auto parsed = parse_level(item.substr(eq + 1));
      if (target.empty() || !parsed) {
        std::cerr << "warning: ignoring invalid log directive '" << item << "'\n";
        continue;
      }
      f.targets.emplace_back(std::string(target), *parsed);
    }
  }
  // Stable sorting keeps equal lengths in the given order, so of "adb=warn,adb=info" the first one
  // applies.
  std::stable_sort(f.targets.begin(), f.targets.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // Parsing is done by now, so the lock covers only the swap and the level changes. `mu()` is
  // taken before spdlog's own registry lock, here as in `logger`; the reverse order could
  // deadlock.
  std::lock_guard lock(mu());
  filter() = std::move(f);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level_locked(l->name())); });
  auto def = spdlog::get("qlix");
  if (!def) {
    def = std::make_shared<spdlog::logger>("qlix", sink());
    spdlog::register_logger(def);
  }
  def->set_level(level_locked("qlix"));
  spdlog::set_default_logger(def);
}

// Passing no directives also drops the target levels of an earlier `install`.
void install_silent() { install(spdlog::level::off, std::nullopt); }

std::function<std::shared_ptr<spdlog::logger>(std::string_view)>& route() {
  static std::function<std::shared_ptr<spdlog::logger>(std::string_view)> r;
  return r;
}

// An empty function ends the routing, and `logger` goes back to the registry.
void route_to(std::function<std::shared_ptr<spdlog::logger>(std::string_view target)> to) {
  std::lock_guard lock(mu());
  route() = std::move(to);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  std::unique_lock lock(mu());
  if (route()) {
    // The route is copied and called without the lock, so it may itself call `level_of` or
    // `route_to` without a deadlock.
    auto to = route();
    lock.unlock();
    return to(target);
  }
  std::string name(target);
  // Lookup and registration happen under one lock. Otherwise two threads could both create the
  // same name, and spdlog throws on the second registration.
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, sink());
  made->set_level(level_locked(target));
  spdlog::register_logger(made);
  return made;
}

spdlog::level::level_enum level_of(std::string_view target) {
  std::lock_guard lock(mu());
  return level_locked(target);
}

}  // namespace qlix_lib::log
