// The registry of the logging framework: it owns every category, the
// handler factories and the index of named handlers, applies
// configurations and reports its own problems.
//
// Problems of the logging machinery itself (a failed write, a throwing
// handler) are internal warnings; unless a handler for them is installed
// they go to standard error, at most 10 lines per 5 seconds.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drosk/Conv.h"
#include "drosk/Function.h"
#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LogConfig.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/synchronization/SharedMutex.h"

namespace drosk {

class LoggerRegistry {
 public:
  // Selects the constructor meant for tests; it builds the same registry.
  struct TestConstructorArg {};

  LoggerRegistry();
  explicit LoggerRegistry(TestConstructorArg);
  // Destroys the context callbacks, then the factories and the handler
  // names, then the categories.
  ~LoggerRegistry();
  LoggerRegistry(const LoggerRegistry&) = delete;
  LoggerRegistry& operator=(const LoggerRegistry&) = delete;

  // The process-wide registry, with the default configuration: one
  // synchronous handler "default" on standard error, the root at INFO.
  static LoggerRegistry& get();

  LogCategory* getCategory(std::string_view name);
  LogCategory* getCategoryOrNull(std::string_view name) const;
  // Creates the category (and its missing ancestors) when needed.
  void setLevel(std::string_view name, LogLevel level, bool inherit = true);
  void setLevel(LogCategory* category, LogLevel level, bool inherit = true);
  // Finds or creates the category and registers a statement's level cache;
  // with a category slot, stores the category there too (a slot that
  // already holds one only reports its level).
  LogLevel logSiteInit(std::string_view categoryName, std::atomic<LogLevel>* cache,
                       LogCategory** categorySlot = nullptr);
  // Finds or creates a statement's category, stores it in the slot and then
  // sets the flag; once the flag is set, returns the slot's category.
  LogCategory* logSiteInitCategory(std::string_view categoryName, LogCategory** categorySlot,
                                   std::atomic<bool>* initialized);

  // std::range_error when the type is taken (unless replace) or missing.
  void registerHandlerFactory(std::unique_ptr<LogHandlerFactory> factory, bool replace = false);
  void unregisterHandlerFactory(std::string_view type);

  // std::invalid_argument with the offending handler or category named.
  void updateConfig(const LogConfig& config);
  void resetConfig(const LogConfig& config);
  LogConfig getConfig() const { return getConfigImpl(false); }
  LogConfig getFullConfig() const { return getConfigImpl(true); }

  // The number of distinct handlers flushed.
  std::size_t flushAllHandlers();
  // Detaches every handler from every category and drops the factories and
  // the handler names (the factories after the handlers). The categories
  // and their levels stay: messages are still filtered, and go nowhere.
  // The process-wide registry runs this at exit.
  void cleanupHandlers();

  // Appended to every message, each non-empty result after a blank; at
  // most 16 (a seventeenth throws std::length_error). Callbacks cannot be
  // removed; they are called without a lock from any logging thread.
  using ContextCallback = Function<std::string()>;
  void addContextCallback(ContextCallback callback) { contextCallbacks_.addCallback(std::move(callback)); }
  std::string getContextString() const { return contextCallbacks_.getContextString(); }

  // Problems of the logging machinery itself. The pieces are joined into
  // one text; a failure to join them ends the process.
  template <class... Pieces>
  static void internalWarning(std::string_view file, int line, const Pieces&... pieces) noexcept {
    internalWarningImpl(file, line, to<std::string>(pieces...));
  }
  // To the installed handler, else to the default (standard error, at most
  // 10 lines per 5 seconds). A handler that throws is ignored.
  static void internalWarningImpl(std::string_view file, int line, std::string&& text) noexcept;
  static void defaultInternalWarningImpl(std::string_view file, int line, std::string&& text) noexcept;
  using InternalWarningHandler = void (*)(std::string_view file, int line, std::string&& text);
  static void setInternalWarningHandler(InternalWarningHandler handler) noexcept;

 private:
  // The context callbacks: a fixed block of 16 slots, made on the first
  // registration and never moved, so that readers need no lock. A slot is
  // filled before the end pointer passes it.
  class ContextCallbackList {
   public:
    ContextCallbackList() = default;
    ContextCallbackList(const ContextCallbackList&) = delete;
    ContextCallbackList& operator=(const ContextCallbackList&) = delete;
    ~ContextCallbackList();
    void addCallback(ContextCallback callback);
    std::string getContextString() const;

   private:
    struct CallbacksObj {
      static constexpr std::size_t kMaxCallbacks = 16;
      std::array<ContextCallback, kMaxCallbacks> callbacks;
      std::atomic<ContextCallback*> end{callbacks.data()};
    };
    std::atomic<CallbacksObj*> callbacks_{nullptr};
    ShortForkAwareMutex writeMutex_;  // held over one slot's filling
  };

  using CategoryMap = std::unordered_map<std::string, std::unique_ptr<LogCategory>, LogName::Hash, LogName::Equals>;
  // Both with the category map locked exclusively by the caller.
  LogCategory* getOrCreateCategoryLocked(CategoryMap& map, std::string_view name);
  LogCategory* createCategoryLocked(CategoryMap& map, std::string_view name, LogCategory* parent);
  struct HandlerInfo {
    std::unordered_map<std::string, std::unique_ptr<LogHandlerFactory>> factories;
    std::unordered_map<std::string, std::weak_ptr<LogHandler>> handlers;
    // The handlers the update under way has built so far: each name with
    // the handler it had (null for a new name) and its new one. Empty
    // between updates, so a forked child finds it filled only when the
    // thread that was updating is gone (see recoverLostUpdateLocked).
    struct Rebuilt {
      std::shared_ptr<LogHandler> before;
      std::shared_ptr<LogHandler> after;
    };
    std::unordered_map<std::string, Rebuilt> rebuilt;
  };
  using NamedHandlers = std::unordered_map<std::string, std::shared_ptr<LogHandler>>;
  using Replacements = std::unordered_map<std::shared_ptr<LogHandler>, std::shared_ptr<LogHandler>>;
  // With the configuration lock held; each takes the handler information
  // for its own short steps only.
  void startConfigUpdate(const LogConfig& config, NamedHandlers& named, Replacements& replacements);
  void finishConfigUpdate(NamedHandlers& named, Replacements& replacements);
  // With the configuration lock held, first thing: undoes what an update
  // that a thread lost in a fork left half-done had changed (its new
  // handlers go back to the ones they were replacing, in the categories and
  // under their names), so the child's own update starts from the last
  // finished configuration. Does nothing otherwise.
  void recoverLostUpdateLocked();
  // Forgets the record of the update under way (it ended, or failed).
  void forgetRebuilt() noexcept;
  struct RebuiltRecord;
  static std::vector<std::shared_ptr<LogHandler>> buildCategoryHandlerList(
      const NamedHandlers& named, std::string_view category, const std::vector<std::string>& names);
  LogConfig getConfigImpl(bool includeAll) const;

  // Lock order: the configuration lock, the handler information, the
  // category map. All fork-aware: another thread may be logging or
  // configuring at a fork. The configuration lock orders the changes of
  // configuration and of factories; it is held across the factories' and
  // handlers' own code, so a fork only resets it. What it orders is kept
  // under the other two, which are held only over their own steps (a
  // category made and linked to its parent, levels set, handler lists
  // swapped, a handler or factory entered or removed; nothing is released
  // or called under them), so a fork takes them and a child finds the map,
  // the category tree and the handler information whole.
  Synchronized<CategoryMap, ShortForkAwareSharedMutex> categories_;
  Synchronized<HandlerInfo, ShortForkAwareSharedMutex> handlerInfo_;
  mutable ForkAwareMutex configMutex_;
  ContextCallbackList contextCallbacks_;
  LogCategory* root_ = nullptr;
};

// The default configuration: "default" = stream to stderr, synchronous;
// the root at INFO with that handler.
void initializeLoggerRegistry(LoggerRegistry& registry);

}  // namespace drosk
