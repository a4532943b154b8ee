/*
 * Keeps the tree of log categories, the handlers and their factories, and applies configurations
 * to them. Log statements enter through the logSiteInit methods, which find or create a category
 * and fill the statement's cache. Configuration changes run one at a time under configMutex_,
 * which is taken before the lock on the category map or on the handler information; those two are
 * not held together. Handlers are indexed by weak reference, so a handler lives as long as
 * categories or a running update hold it.
 */
#include "drosk/logging/LoggerRegistry.h"

#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drosk/ExceptionHolder.h"
#include "drosk/Singleton.h"
#include "drosk/logging/LogSite.h"
#include "drosk/system/FileUtil.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk {

namespace {

// Null selects the default warning handler. The constant initializer makes it usable before
// dynamic initialization runs.
std::atomic<LoggerRegistry::InternalWarningHandler> gWarningHandler{nullptr};

}  // namespace

LoggerRegistry::LoggerRegistry() {
  auto map = categories_.wlock();
  auto root = std::make_unique<LogCategory>(this);
  // The map takes ownership below; root_ is a plain pointer into it and must be read before the
  // move.
  root_ = root.get();
  map->emplace("", std::move(root));
  root_->setLevelLocked(LogLevel::INFO, false);
}

LoggerRegistry::LoggerRegistry(TestConstructorArg) : LoggerRegistry() {}

LoggerRegistry::~LoggerRegistry() = default;

namespace {
// The process-wide registry as a static instance of the core library: made
// once with the default configuration, never destroyed, so categories and
// the statement caches that point into them stay valid for code that logs
// during exit. A failed default configuration destroys the registry and
// reaches the caller; the next call tries again.
struct ProcessRegistry {
  ProcessRegistry() {
    auto r = std::make_unique<LoggerRegistry>();
    initializeLoggerRegistry(*r);
    registry = r.release();
  }
  LoggerRegistry* registry;
};
}  // namespace

LoggerRegistry& LoggerRegistry::get() {
  static LoggerRegistry* const registry = createGlobal<ProcessRegistry>().registry;
  // At exit the handlers go (writing what they hold); a failure there ends
  // the process.
  struct ExitCleanup {
    LoggerRegistry* registry;
    ~ExitCleanup() noexcept { registry->cleanupHandlers(); }
  };
  // Its destructor empties the registry of handlers but leaves the registry itself in place, so
  // references from earlier calls stay valid.
  static const ExitCleanup cleanup{registry};
  return *registry;
}
DROSK_MAKE_AT_LOAD(LoggerRegistry::get());

// The caller holds the map's write lock. Recursion climbs until it meets an existing category, at
// the latest the root that the constructor added, so parents are made first: with just the root
// present, "a.b.c" creates a, a.b and a.b.c.
LogCategory* LoggerRegistry::getOrCreateCategoryLocked(CategoryMap& map, std::string_view name) {
  if (auto it = map.find(name); it != map.end()) return it->second.get();
  auto* parent = getOrCreateCategoryLocked(map, LogName::getParent(name));
  return createCategoryLocked(map, name, parent);
}

LogCategory* LoggerRegistry::createCategoryLocked(CategoryMap& map, std::string_view name, LogCategory* parent) {
  auto category = std::make_unique<LogCategory>(name, parent);
  auto* raw = category.get();
  // The key is the category's own name, not the caller's spelling. raw stays valid because the
  // move passes on ownership without moving the object.
  map.emplace(raw->getName(), std::move(category));
  return raw;
}

LogCategory* LoggerRegistry::getCategory(std::string_view name) {
  if (auto* c = getCategoryOrNull(name)) return c;
  // Another thread may create the category between the two locks; the lookup is repeated under the
  // write lock, so no second one is made.
  auto map = categories_.wlock();
  return getOrCreateCategoryLocked(*map, name);
}

// The pointer may be used after the lock is gone, because categories are not erased from the map
// while the registry lives.
LogCategory* LoggerRegistry::getCategoryOrNull(std::string_view name) const {
  auto map = categories_.rlock();
  auto it = map->find(name);
  return it == map->end() ? nullptr : it->second.get();
}

void LoggerRegistry::setLevel(std::string_view name, LogLevel level, bool inherit) {
  auto map = categories_.wlock();
  // Creates the category and its missing parents when the name is new.
  getOrCreateCategoryLocked(*map, name)->setLevelLocked(level, inherit);
}

void LoggerRegistry::setLevel(LogCategory* category, LogLevel level, bool inherit) {
  auto map = categories_.wlock();
  category->setLevelLocked(level, inherit);
}

LogLevel LoggerRegistry::logSiteInit(std::string_view categoryName, std::atomic<LogLevel>* cache,
                                     LogCategory** categorySlot) {
  auto map = categories_.wlock();
  // Statements can share one slot. A thread that lost the race finds it filled and must not
  // register the shared cache a second time.
  if (categorySlot && *categorySlot) return (*categorySlot)->getEffectiveLevel();
  auto* category = getOrCreateCategoryLocked(*map, categoryName);
  if (categorySlot) *categorySlot = category;
  // Registering and reading the level under one write lock leaves no gap in which a setLevel could
  // change the level unnoticed.
  category->registerLogSiteLevel(cache);
  return category->getEffectiveLevel();
}

LogCategory* LoggerRegistry::logSiteInitCategory(std::string_view categoryName, LogCategory** categorySlot,
                                                 std::atomic<bool>* initialized) {
  auto map = categories_.wlock();
  // Relaxed is enough here, as the flag is set under this same lock.
  if (initialized->load(std::memory_order_relaxed)) return *categorySlot;
  auto* category = getOrCreateCategoryLocked(*map, categoryName);
  *categorySlot = category;
  // Must follow the write to the slot: a thread that sees true through an acquire load then also
  // sees the category pointer.
  initialized->store(true, std::memory_order_release);
  return category;
}

void LoggerRegistry::registerHandlerFactory(std::unique_ptr<LogHandlerFactory> factory, bool replace) {
  // Copied before factory is moved away below, since the error text and the key need it.
  const std::string type(factory->getType());
  std::lock_guard config(configMutex_);
  // Declared before info, so the old factory is destroyed after that lock is released, but with
  // configMutex_ still held.
  std::unique_ptr<LogHandlerFactory> replaced;  // released after the lock
  auto info = handlerInfo_.wlock();
  auto [it, inserted] = info->factories.try_emplace(type);
  // Throws just when the slot already existed, so a refused call leaves the old factory in place
  // and no null entry behind.
  if (!inserted && !replace)
    throw std::range_error("a LogHandlerFactory for the type \"" + type + "\" already exists");
  replaced = std::exchange(it->second, std::move(factory));
}

void LoggerRegistry::unregisterHandlerFactory(std::string_view type) {
  std::lock_guard config(configMutex_);
  std::unique_ptr<LogHandlerFactory> removed;  // released after the lock
  auto info = handlerInfo_.wlock();
  auto it = info->factories.find(std::string(type));
  if (it == info->factories.end())
    throw std::range_error("no LogHandlerFactory for type \"" + std::string(type) + "\" found");
  // Moved out first, so erase has just a null pointer to destroy under the lock.
  removed = std::move(it->second);
  info->factories.erase(it);
}

// Builds or updates the configured handlers before any category is touched. On return named holds
// a strong reference for each live or new handler, and replacements maps each old handler to the
// different one that takes its place. Throws invalid_argument on a configuration that does not
// fit.
void LoggerRegistry::startConfigUpdate(const LogConfig& config, NamedHandlers& named, Replacements& replacements) {
  {
    auto info = handlerInfo_.rlock();
    // Handlers that have died are left out, so an update that names one without a type fails as
    // unknown.
    for (const auto& [name, weak] : info->handlers)
      if (auto h = weak.lock()) named[name] = std::move(h);
  }
  for (const auto& [name, original] : config.handlerConfigs) {
    LogHandlerConfig handlerConfig = original;
    std::shared_ptr<LogHandler> old;
    if (auto it = named.find(name); it != named.end()) old = it->second;
    // Without a type this is a change to an existing handler: the given options are laid over its
    // current configuration. With a type, the options go to the factory as they stand.
    if (!handlerConfig.type) {
      if (!old)
        throw std::invalid_argument("cannot update unknown log handler \"" + name + "\"");
      auto current = old->getConfig();
      if (!current.type)
        throw std::invalid_argument("existing log handler \"" + name + "\" is missing type information");
      current.update(handlerConfig);
      handlerConfig = std::move(current);
    }
    // The factory stays while the configuration lock is held; it is called
    // without the handler information's lock.
    LogHandlerFactory* factory = nullptr;
    {
      auto info = handlerInfo_.rlock();
      auto found = info->factories.find(*handlerConfig.type);
      if (found != info->factories.end()) factory = found->second.get();
    }
    if (factory == nullptr)
      throw std::invalid_argument("unknown log handler type \"" + *handlerConfig.type + "\"");
    std::shared_ptr<LogHandler> fresh;
    try {
      fresh = old ? factory->updateHandler(old, handlerConfig.options) : factory->createHandler(handlerConfig.options);
    } catch (const std::exception& e) {
      throw std::invalid_argument("error " + std::string(old ? "updating" : "creating") + " log handler \"" +
                                  name + "\": " + describeException(e).toStdString());
    }
    // The factory may hand back the same handler, changed in place; categories then need no swap.
    if (old && old != fresh) replacements[old] = fresh;
    {
      auto info = handlerInfo_.wlock();
      // Noted under the same lock as the index entry, so recoverLostUpdateLocked can tell for each
      // changed name which handler stood there before.
      info->rebuilt.try_emplace(name, HandlerInfo::Rebuilt{old, fresh});
      info->handlers[name] = fresh;
    }
    // Comes last because it empties fresh, which the lines above still need.
    named[name] = std::move(fresh);
  }
  for (const auto& [category, categoryConfig] : config.categoryConfigs) {
    // A category without a handler list has no names to check. An unknown name fails the update
    // here, while the categories are still as they were.
    if (!categoryConfig.handlers) continue;
    for (const auto& h : *categoryConfig.handlers)
      if (!named.count(h))
        throw std::invalid_argument("unknown log handler \"" + h + "\" configured for log category \"" +
                                    category + "\"");
  }
}

void LoggerRegistry::finishConfigUpdate(NamedHandlers& named, Replacements& replacements) {
  // Weak references, taken before the strong ones are dropped, show afterwards which handlers are
  // still in use; the names of dead ones are removed before the index is swapped in.
  std::unordered_map<std::string, std::weak_ptr<LogHandler>> index;
  for (const auto& [name, h] : named) index[name] = h;
  // The handlers no longer used go here, with no lock held.
  named.clear();
  replacements.clear();
  for (auto it = index.begin(); it != index.end();) it = it->second.expired() ? index.erase(it) : std::next(it);
  decltype(HandlerInfo::rebuilt) done;  // released after the lock
  {
    auto info = handlerInfo_.wlock();
    info->handlers.swap(index);
    info->rebuilt.swap(done);
  }
}

// Clears the record of an update when the update ends by any way, a
// failure included (a failed update leaves its index entries as they are).
struct LoggerRegistry::RebuiltRecord {
  LoggerRegistry& registry;
  ~RebuiltRecord() { registry.forgetRebuilt(); }
};

void LoggerRegistry::forgetRebuilt() noexcept {
  // The swap itself does not allocate, and what it takes out is destroyed after the temporary lock
  // has gone.
  decltype(HandlerInfo::rebuilt) done;  // released after the lock
  handlerInfo_.wlock()->rebuilt.swap(done);
}

// Undoes an update whose thread is gone. The caller holds configMutex_, and an update that ends
// clears its record, so a record found here cannot belong to a running one.
void LoggerRegistry::recoverLostUpdateLocked() {
  decltype(HandlerInfo::rebuilt) lost;
  {
    auto info = handlerInfo_.wlock();
    if (info->rebuilt.empty()) return;
    lost.swap(info->rebuilt);
  }
  // The lost thread still holds its new handlers (its stack was copied
  // with their references), so none of them is destroyed here.
  Replacements undo;
  // Maps new handlers back to old ones. A handler that had no predecessor, or was changed in
  // place, has nothing to swap back.
  for (const auto& [name, r] : lost)
    if (r.before && r.after && r.before != r.after) undo[r.after] = r.before;
  if (!undo.empty()) {
    // A read lock will do, as the categories' handler lists change but the map does not.
    auto map = categories_.rlock();
    for (const auto& [name, category] : *map) category->updateHandlers(undo);
  }
  auto info = handlerInfo_.wlock();
  for (const auto& [name, r] : lost)
    if (r.before) info->handlers[name] = r.before;
}

// Keeps the order of the names, and a name given twice puts its handler in twice.
// startConfigUpdate has already checked the names, so the throw guards against a mismatch between
// the two.
std::vector<std::shared_ptr<LogHandler>> LoggerRegistry::buildCategoryHandlerList(
    const NamedHandlers& named, std::string_view category, const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<LogHandler>> list;
  for (const auto& n : names) {
    auto it = named.find(n);
    if (it == named.end())
      throw std::invalid_argument("bug: unknown log handler \"" + n + "\" configured for log category \"" +
                                  std::string(category) + "\"");
    list.push_back(it->second);
  }
  return list;
}

// Merges a configuration into the present state: categories and handlers it does not mention keep
// their settings, apart from handlers that were replaced. The handlers are built first, then
// swapped in all categories, then the named categories are set.
void LoggerRegistry::updateConfig(const LogConfig& config) {
  std::lock_guard lock(configMutex_);
  recoverLostUpdateLocked();
  NamedHandlers named;
  Replacements replacements;
  // Declared last so that it is destroyed first: the record is cleared while configMutex_ is held
  // and before the maps above drop their handlers.
  const RebuiltRecord record{*this};
  startConfigUpdate(config, named, replacements);
  if (!replacements.empty()) {
    // Covers categories the configuration does not name, which may also use a replaced handler.
    auto map = categories_.rlock();
    for (const auto& [name, category] : *map) category->updateHandlers(replacements);
  }
  {
    // The lists replaced go after the category map is free again: their
    // handlers' destructors are not run under it.
    std::vector<std::vector<std::shared_ptr<LogHandler>>> retired;
    auto map = categories_.wlock();
    for (const auto& [name, categoryConfig] : config.categoryConfigs) {
      auto* category = getOrCreateCategoryLocked(*map, name);
      // No list means the category keeps its handlers; an empty list removes them.
      if (categoryConfig.handlers) {
        auto list = buildCategoryHandlerList(named, name, *categoryConfig.handlers);
        retired.push_back(category->getHandlers());
        category->replaceHandlers(std::move(list));
      }
      category->setLevelLocked(categoryConfig.level, categoryConfig.inheritParentLevel);
      category->setPropagateLevelMessagesToParent(categoryConfig.propagateLevelMessagesToParent);
    }
  }
  finishConfigUpdate(named, replacements);
}

// Makes the configuration the whole state: categories it does not name lose their handlers and go
// back to default levels. replacements need not be applied to the categories, because each list is
// either replaced or cleared.
void LoggerRegistry::resetConfig(const LogConfig& config) {
  std::lock_guard lock(configMutex_);
  recoverLostUpdateLocked();
  NamedHandlers named;
  Replacements replacements;
  const RebuiltRecord record{*this};
  startConfigUpdate(config, named, replacements);
  {
    // As in updateConfig: the lists replaced go after the map is free.
    std::vector<std::vector<std::shared_ptr<LogHandler>>> retired;
    auto map = categories_.wlock();
    // Done in a loop of its own, because adding categories during the walk below could invalidate
    // its iterators.
    for (const auto& [name, categoryConfig] : config.categoryConfigs) getOrCreateCategoryLocked(*map, name);
    for (const auto& entry : *map) {
      const auto& name = entry.first;
      const auto& category = entry.second;
      // Compared in canonical form, as the configuration may write "a/b" for the category a.b.
      auto found = std::find_if(config.categoryConfigs.begin(), config.categoryConfigs.end(),
                                [&](const auto& e) { return LogName::cmp(e.first, name) == 0; });
      if (found != config.categoryConfigs.end()) {
        category->setLevelLocked(found->second.level, found->second.inheritParentLevel);
        // Unlike in updateConfig, a missing list here means no handlers.
        auto list = found->second.handlers ? buildCategoryHandlerList(named, name, *found->second.handlers)
                                           : std::vector<std::shared_ptr<LogHandler>>{};
        retired.push_back(category->getHandlers());
        category->replaceHandlers(std::move(list));
      } else {
        retired.push_back(category->getHandlers());
        category->clearHandlers();
        // The root has no parent to inherit from, so it alone gets a level with inheritance off.
        if (category.get() == root_)
          category->setLevelLocked(LogLevel::INFO, false);
        else
          category->setLevelLocked(LogLevel::FATAL, true);
      }
    }
  }
  finishConfigUpdate(named, replacements);
}

LogConfig LoggerRegistry::getConfigImpl(bool includeAll) const {
  // Sees a configuration before or after a change, never half-way.
  std::lock_guard config(configMutex_);
  const_cast<LoggerRegistry*>(this)->recoverLostUpdateLocked();
  LogConfig result;
  // Keyed by address. live and entries hold strong references until the method returns, so no
  // address can be reused by another handler meanwhile.
  std::unordered_map<const LogHandler*, std::string> names;
  std::unordered_set<std::string> registered;
  // Copied out under the locks; the handlers' own code (their
  // configurations, their release) runs without them.
  std::vector<std::pair<std::string, std::shared_ptr<LogHandler>>> live;
  {
    auto info = handlerInfo_.rlock();
    for (const auto& [name, weak] : info->handlers) {
      // Names of dead handlers count as well, so that a made-up name below does not clash with
      // them.
      registered.insert(name);
      if (auto h = weak.lock()) live.emplace_back(name, std::move(h));
    }
  }
  for (const auto& [name, h] : live) {
    names[h.get()] = name;
    result.handlerConfigs[name] = h->getConfig();
  }
  struct Entry {
    std::string name;
    std::uint32_t word;
    std::vector<std::shared_ptr<LogHandler>> handlers;
    LogLevel propagate;
  };
  std::vector<Entry> entries;
  {
    auto map = categories_.rlock();
    for (const auto& [name, category] : *map) {
      // Level and inherit flag come from one read, so the pair belongs together even if the level
      // changes meanwhile.
      const auto word = category->getConfiguredLevelWord();
      auto handlers = category->getHandlers();
      // With no handlers and each bit of the word set, the inherit bit included, a category is
      // reported just when includeAll asks for it.
      if (!includeAll && handlers.empty() && word == 0xFFFFFFFFu) continue;
      entries.push_back(
          Entry{name, word, std::move(handlers), category->getPropagateLevelMessagesToParentRelaxed()});
    }
  }
  unsigned counter = 1;
  for (const auto& entry : entries) {
    std::vector<std::string> list;
    for (const auto& h : entry.handlers) {
      auto it = names.find(h.get());
      // A handler attached to a category but absent from the index gets a made-up name. If
      // "anonymousHandler1" is taken, the loop tries 2, and so on.
      if (it == names.end()) {
        std::string anon;
        do anon = "anonymousHandler" + std::to_string(counter++);
        while (registered.count(anon));
        registered.insert(anon);
        // Remembered, so a second category with the same handler lists the same name.
        it = names.emplace(h.get(), anon).first;
        result.handlerConfigs[anon] = h->getConfig();
      }
      list.push_back(it->second);
    }
    LogCategoryConfig cc(LogLevel(entry.word & ~LogCategory::kInheritBit), (entry.word & LogCategory::kInheritBit) != 0,
                         std::move(list));
    cc.propagateLevelMessagesToParent = entry.propagate;
    result.categoryConfigs[entry.name] = std::move(cc);
  }
  return result;
}

std::size_t LoggerRegistry::flushAllHandlers() {
  // A handler shared by several categories is flushed once.
  std::unordered_set<LogHandler*> seen;
  std::vector<std::shared_ptr<LogHandler>> handlers;
  {
    auto map = categories_.rlock();
    for (const auto& [name, category] : *map)
      for (auto& h : category->getHandlers())
        if (seen.insert(h.get()).second) handlers.push_back(h);
  }
  // Runs on copied references with the category map unlocked. One failing handler does not stop
  // the rest, and it still counts in the result.
  for (auto& h : handlers) {
    try {
      h->flush();
    } catch (...) {
      internalWarning("drosk/logging/LoggerRegistry", __LINE__, "a log handler failed to flush");
    }
  }
  return handlers.size();
}

// Takes handlers and factories out under the lock but lets them go outside it. The plain category
// pointers collected first stay valid because categories are not erased.
void LoggerRegistry::cleanupHandlers() {
  std::vector<LogCategory*> categories;
  {
    auto map = categories_.wlock();
    categories.reserve(map->size());
    for (const auto& entry : *map) categories.push_back(entry.second.get());
  }
  std::lock_guard config(configMutex_);
  recoverLostUpdateLocked();
  decltype(HandlerInfo::factories) factories;
  decltype(HandlerInfo::handlers) handlers;
  {
    auto info = handlerInfo_.wlock();
    factories = std::move(info->factories);
    handlers = std::move(info->handlers);
    // A moved-from map has no specified content, so both are emptied explicitly.
    info->factories.clear();
    info->handlers.clear();
  }
  for (auto* category : categories) category->clearHandlers();
  // The handlers are gone now; their factories go last.
  handlers.clear();
  factories.clear();
}

LoggerRegistry::ContextCallbackList::~ContextCallbackList() { delete callbacks_.load(std::memory_order_acquire); }

// The mutex orders writers among themselves; getContextString reads without it and relies on the
// atomic pointers.
void LoggerRegistry::ContextCallbackList::addCallback(ContextCallback callback) {
  std::lock_guard g(writeMutex_);
  auto* block = callbacks_.load(std::memory_order_acquire);
  if (block == nullptr) {
    block = new CallbacksObj();
    // Published after the block is fully built, so a reader sees either null or a usable block.
    callbacks_.store(block, std::memory_order_release);
  }
  ContextCallback* end = block->end.load(std::memory_order_relaxed);
  // The capacity is fixed because growing would move callbacks that a reader may be running.
  if (end == block->callbacks.data() + CallbacksObj::kMaxCallbacks)
    throw std::length_error("Exceeding limit for the number of pushed context callbacks.");
  *end = std::move(callback);
  // The slot is filled before end moves on. This release store pairs with the acquire load in
  // getContextString, so a reader does not meet a half-written callback.
  block->end.store(end + 1, std::memory_order_release);
}

// Each non-empty piece gets a leading space: "a", "" and "b" give " a b". A callback that throws a
// std::exception leaves an error note in the text instead; other exceptions reach the caller.
std::string LoggerRegistry::ContextCallbackList::getContextString() const {
  std::string out;
  auto* block = callbacks_.load(std::memory_order_acquire);
  if (block == nullptr) return out;
  // Read once, so a callback added during the walk first counts for the next message.
  ContextCallback* const end = block->end.load(std::memory_order_acquire);
  for (ContextCallback* callback = block->callbacks.data(); callback != end; ++callback) {
    try {
      auto piece = (*callback)();
      if (!piece.empty()) {
        out += ' ';
        out += piece;
      }
    } catch (const std::exception& e) {
      out += "[error:" + describeException(e).toStdString() + "]";
    }
  }
  return out;
}

// Passing null brings back the default handler.
void LoggerRegistry::setInternalWarningHandler(InternalWarningHandler handler) noexcept {
  gWarningHandler.exchange(handler);
}

// A failure while warning is dropped, since there is no further place to report it.
void LoggerRegistry::internalWarningImpl(std::string_view file, int line, std::string&& text) noexcept {
  try {
    if (auto h = gWarningHandler.load())
      h(file, line, std::move(text));
    else
      defaultInternalWarningImpl(file, line, std::move(text));
  } catch (...) {
  }
}

void LoggerRegistry::defaultInternalWarningImpl(std::string_view file, int line, std::string&& text) noexcept {
  // At most 10 lines per 5 s, so a failing writer cannot flood the
  // terminal, but no failure passes unseen.
  static logging::IntervalRateLimiter limiter(10, std::chrono::seconds(5));
  if (!limiter.check()) return;
  try {
    // Gives lines such as "[file:12] logging problem: text"; a line number of zero or below is
    // left out.
    std::string out = "[" + std::string(file);
    if (line > 0) out += ":" + std::to_string(line);
    out += "] logging problem: " + text + "\n";
    // Written straight to descriptor 2, not through the logger, whose own handler may be what
    // failed.
    writeFull(2, out.data(), out.size());
  } catch (...) {
  }
}

void initializeLoggerRegistry(LoggerRegistry& registry) {
  // Must come before updateConfig, which would otherwise reject "stream" as an unknown handler
  // type.
  registry.registerHandlerFactory(std::make_unique<StreamLogHandlerFactory>());
  LogConfig config;
  config.handlerConfigs["default"] = LogHandlerConfig("stream", {{"stream", "stderr"}, {"async", "false"}});
  // The empty name is the root category. Its configuration goes through updateConfig, which also
  // creates the "default" handler named here.
  config.categoryConfigs[""] = LogCategoryConfig(LogLevel::INFO, false, {"default"});
  registry.updateConfig(config);
}

}  // namespace drosk
