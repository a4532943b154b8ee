// A node of the category tree: a level (own or inherited), the handlers
// attached to it and the threshold from which messages climb to the parent.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drosk/logging/LogLevel.h"
#include "drosk/logging/LogMessage.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/synchronization/Synchronized.h"

namespace drosk {

class LogHandler;
class LoggerRegistry;

class LogCategory {
 public:
  static constexpr std::uint32_t kInheritBit = 0x80000000u;

  explicit LogCategory(LoggerRegistry* registry);
  LogCategory(std::string_view name, LogCategory* parent);
  LogCategory(const LogCategory&) = delete;
  LogCategory& operator=(const LogCategory&) = delete;

  const std::string& getName() const noexcept { return name_; }
  LogCategory* getParent() const noexcept { return parent_; }
  LoggerRegistry* getRegistry() const noexcept { return registry_; }
  LogLevel getEffectiveLevel() const noexcept { return effectiveLevel_.load(); }
  LogLevel getLevel() const noexcept { return LogLevel(configuredLevel_.load() & ~kInheritBit); }
  std::uint32_t getConfiguredLevelWord() const noexcept { return configuredLevel_.load(); }
  bool getLevelInfoInherit() const noexcept { return (configuredLevel_.load() & kInheritBit) != 0; }

  // Delivers to this category's handlers and up the tree; a FATAL message
  // then flushes every handler and ends the process unless noAbort.
  void admitMessage(const LogMessage& message, bool noAbort = false) const;
  void processMessage(const LogMessage& message) const;

  void setLevel(LogLevel level, bool inherit = true);
  // The registry's category lock is held.
  void setLevelLocked(LogLevel level, bool inherit);
  void setPropagateLevelMessagesToParent(LogLevel level) noexcept { propagate_.store(level); }
  LogLevel getPropagateLevelMessagesToParentRelaxed() const noexcept { return propagate_.load(); }

  void addHandler(std::shared_ptr<LogHandler> handler);
  void clearHandlers();
  std::vector<std::shared_ptr<LogHandler>> getHandlers() const;
  void replaceHandlers(std::vector<std::shared_ptr<LogHandler>> handlers);
  void updateHandlers(const std::unordered_map<std::shared_ptr<LogHandler>, std::shared_ptr<LogHandler>>& map);

  void registerLogSiteLevel(std::atomic<LogLevel>* cache);

  template <class F>
  void forEachChild(F&& f) const {
    for (auto* c = firstChild_; c; c = c->nextSibling_) f(*c);
  }

 private:
  void updateEffectiveLevel(LogLevel level);
  void parentLevelUpdated(LogLevel parentLevel);

  std::atomic<LogLevel> propagate_{LogLevel::NONE};
  std::atomic<LogLevel> effectiveLevel_;
  std::atomic<std::uint32_t> configuredLevel_;
  LogCategory* parent_ = nullptr;
  std::string name_;
  // Held only to copy, add or swap (a handler is released after it), so
  // a fork takes it.
  Synchronized<std::vector<std::shared_ptr<LogHandler>>, ShortForkAwareSharedMutex> handlers_;
  LoggerRegistry* registry_;
  LogCategory* firstChild_ = nullptr;
  LogCategory* nextSibling_ = nullptr;
  std::vector<std::atomic<LogLevel>*> levelCaches_;
};

}  // namespace drosk
