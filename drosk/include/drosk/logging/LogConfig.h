// A logging configuration: named handlers with their type and options, and
// categories with their level, inheritance, threshold and handlers.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drosk/logging/LogLevel.h"

namespace drosk {

// Plain values describing a logging setup, compared member by member. A LogConfig maps names to
// handler and category settings, and a category refers to its handlers by name, without a check
// here that the handler map has that key.
class LogHandlerConfig {
 public:
  using Options = std::unordered_map<std::string, std::string>;
  LogHandlerConfig() = default;
  explicit LogHandlerConfig(std::optional<std::string> typeName, Options opts = {})
      : type(std::move(typeName)), options(std::move(opts)) {}
  // Copies the other's options over these; the type stays.
  void update(const LogHandlerConfig& other) {
    // Keys missing from other stay: {a:1, b:2} updated with {b:3, c:4} becomes {a:1, b:3, c:4}.
    for (const auto& [k, v] : other.options) options[k] = v;
  }
  bool operator==(const LogHandlerConfig&) const = default;

  std::optional<std::string> type;
  Options options;
};

class LogCategoryConfig {
 public:
  // Not explicit, so a bare LogLevel converts to a category that inherits and leaves handlers
  // unset.
  LogCategoryConfig(LogLevel lvl = LogLevel::WARN, bool inherit = true) : level(lvl), inheritParentLevel(inherit) {}
  LogCategoryConfig(LogLevel lvl, bool inherit, std::vector<std::string> names)
      : level(lvl), inheritParentLevel(inherit), handlers(std::move(names)) {}
  bool operator==(const LogCategoryConfig&) const = default;

  LogLevel level;
  bool inheritParentLevel;
  // No constructor takes this; assign it after construction to change it.
  LogLevel propagateLevelMessagesToParent = LogLevel::NONE;
  // Unset and an empty list compare unequal, and the order of names counts too.
  std::optional<std::vector<std::string>> handlers;
};

class LogConfig {
 public:
  using HandlerConfigMap = std::unordered_map<std::string, LogHandlerConfig>;
  using CategoryConfigMap = std::unordered_map<std::string, LogCategoryConfig>;
  LogConfig() = default;
  LogConfig(HandlerConfigMap handlers, CategoryConfigMap categories)
      : handlerConfigs(std::move(handlers)), categoryConfigs(std::move(categories)) {}
  bool operator==(const LogConfig&) const = default;

  HandlerConfigMap handlerConfigs;
  CategoryConfigMap categoryConfigs;
};

}  // namespace drosk
