#include "drosk/logging/LoggerRegistry.h"

#include <stdexcept>
#include <unordered_set>

#include "drosk/ExceptionHolder.h"
#include "drosk/Singleton.h"
#include "drosk/logging/LogSite.h"
#include "drosk/system/FileUtil.h"

namespace drosk {

namespace {

std::atomic<LoggerRegistry::InternalWarningHandler> gWarningHandler{nullptr};

}  // namespace

LoggerRegistry::LoggerRegistry() {
  auto map = categories_.wlock();
  auto root = std::make_unique<LogCategory>(this);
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
  static const ExitCleanup cleanup{registry};
  return *registry;
}

LogCategory* LoggerRegistry::getOrCreateCategoryLocked(CategoryMap& map, std::string_view name) {
  if (auto it = map.find(name); it != map.end()) return it->second.get();
  auto* parent = getOrCreateCategoryLocked(map, LogName::getParent(name));
  return createCategoryLocked(map, name, parent);
}

LogCategory* LoggerRegistry::createCategoryLocked(CategoryMap& map, std::string_view name, LogCategory* parent) {
  auto category = std::make_unique<LogCategory>(name, parent);
  auto* raw = category.get();
  map.emplace(raw->getName(), std::move(category));
  return raw;
}

LogCategory* LoggerRegistry::getCategory(std::string_view name) {
  if (auto* c = getCategoryOrNull(name)) return c;
  auto map = categories_.wlock();
  return getOrCreateCategoryLocked(*map, name);
}

LogCategory* LoggerRegistry::getCategoryOrNull(std::string_view name) const {
  auto map = categories_.rlock();
  auto it = map->find(name);
  return it == map->end() ? nullptr : it->second.get();
}

void LoggerRegistry::setLevel(std::string_view name, LogLevel level, bool inherit) {
  auto map = categories_.wlock();
  getOrCreateCategoryLocked(*map, name)->setLevelLocked(level, inherit);
}

void LoggerRegistry::setLevel(LogCategory* category, LogLevel level, bool inherit) {
  auto map = categories_.wlock();
  category->setLevelLocked(level, inherit);
}

LogLevel LoggerRegistry::logSiteInit(std::string_view categoryName, std::atomic<LogLevel>* cache,
                                     LogCategory** categorySlot) {
  auto map = categories_.wlock();
  if (categorySlot && *categorySlot) return (*categorySlot)->getEffectiveLevel();
  auto* category = getOrCreateCategoryLocked(*map, categoryName);
  if (categorySlot) *categorySlot = category;
  category->registerLogSiteLevel(cache);
  return category->getEffectiveLevel();
}

LogCategory* LoggerRegistry::logSiteInitCategory(std::string_view categoryName, LogCategory** categorySlot,
                                                 std::atomic<bool>* initialized) {
  auto map = categories_.wlock();
  if (initialized->load(std::memory_order_relaxed)) return *categorySlot;
  auto* category = getOrCreateCategoryLocked(*map, categoryName);
  *categorySlot = category;
  initialized->store(true, std::memory_order_release);
  return category;
}

void LoggerRegistry::registerHandlerFactory(std::unique_ptr<LogHandlerFactory> factory, bool replace) {
  const std::string type(factory->getType());
  auto info = handlerInfo_.wlock();
  auto [it, inserted] = info->factories.try_emplace(type);
  if (!inserted && !replace)
    throw std::range_error("a LogHandlerFactory for the type \"" + type + "\" already exists");
  it->second = std::move(factory);
}

void LoggerRegistry::unregisterHandlerFactory(std::string_view type) {
  auto info = handlerInfo_.wlock();
  if (info->factories.erase(std::string(type)) == 0)
    throw std::range_error("no LogHandlerFactory for type \"" + std::string(type) + "\" found");
}

void LoggerRegistry::startConfigUpdate(HandlerInfo& info, const LogConfig& config, NamedHandlers& named,
                                       Replacements& replacements) {
  for (const auto& [name, weak] : info.handlers)
    if (auto h = weak.lock()) named[name] = std::move(h);
  for (const auto& [name, original] : config.handlerConfigs) {
    LogHandlerConfig handlerConfig = original;
    std::shared_ptr<LogHandler> old;
    if (auto it = named.find(name); it != named.end()) old = it->second;
    if (!handlerConfig.type) {
      if (!old)
        throw std::invalid_argument("cannot update unknown log handler \"" + name + "\"");
      auto current = old->getConfig();
      if (!current.type)
        throw std::invalid_argument("existing log handler \"" + name + "\" is missing type information");
      current.update(handlerConfig);
      handlerConfig = std::move(current);
    }
    auto factory = info.factories.find(*handlerConfig.type);
    if (factory == info.factories.end())
      throw std::invalid_argument("unknown log handler type \"" + *handlerConfig.type + "\"");
    std::shared_ptr<LogHandler> fresh;
    try {
      fresh = old ? factory->second->updateHandler(old, handlerConfig.options)
                  : factory->second->createHandler(handlerConfig.options);
    } catch (const std::exception& e) {
      throw std::invalid_argument("error " + std::string(old ? "updating" : "creating") + " log handler \"" +
                                  name + "\": " + describeException(e).toStdString());
    }
    if (old && old != fresh) replacements[old] = fresh;
    info.handlers[name] = fresh;
    named[name] = std::move(fresh);
  }
  for (const auto& [category, categoryConfig] : config.categoryConfigs) {
    if (!categoryConfig.handlers) continue;
    for (const auto& h : *categoryConfig.handlers)
      if (!named.count(h))
        throw std::invalid_argument("unknown log handler \"" + h + "\" configured for log category \"" +
                                    category + "\"");
  }
}

void LoggerRegistry::finishConfigUpdate(HandlerInfo& info, NamedHandlers& named, Replacements& replacements) {
  std::unordered_map<std::string, std::weak_ptr<LogHandler>> index;
  for (const auto& [name, h] : named) index[name] = h;
  named.clear();
  replacements.clear();
  info.handlers.clear();
  for (auto it = index.begin(); it != index.end();) it = it->second.expired() ? index.erase(it) : std::next(it);
  info.handlers = std::move(index);
}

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

void LoggerRegistry::updateConfig(const LogConfig& config) {
  auto info = handlerInfo_.wlock();
  NamedHandlers named;
  Replacements replacements;
  startConfigUpdate(*info, config, named, replacements);
  if (!replacements.empty()) {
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
      if (categoryConfig.handlers) {
        auto list = buildCategoryHandlerList(named, name, *categoryConfig.handlers);
        retired.push_back(category->getHandlers());
        category->replaceHandlers(std::move(list));
      }
      category->setLevelLocked(categoryConfig.level, categoryConfig.inheritParentLevel);
      category->setPropagateLevelMessagesToParent(categoryConfig.propagateLevelMessagesToParent);
    }
  }
  finishConfigUpdate(*info, named, replacements);
}

void LoggerRegistry::resetConfig(const LogConfig& config) {
  auto info = handlerInfo_.wlock();
  NamedHandlers named;
  Replacements replacements;
  startConfigUpdate(*info, config, named, replacements);
  {
    // As in updateConfig: the lists replaced go after the map is free.
    std::vector<std::vector<std::shared_ptr<LogHandler>>> retired;
    auto map = categories_.wlock();
    for (const auto& [name, categoryConfig] : config.categoryConfigs) getOrCreateCategoryLocked(*map, name);
    for (const auto& entry : *map) {
      const auto& name = entry.first;
      const auto& category = entry.second;
      auto found = std::find_if(config.categoryConfigs.begin(), config.categoryConfigs.end(),
                                [&](const auto& e) { return LogName::cmp(e.first, name) == 0; });
      if (found != config.categoryConfigs.end()) {
        category->setLevelLocked(found->second.level, found->second.inheritParentLevel);
        auto list = found->second.handlers ? buildCategoryHandlerList(named, name, *found->second.handlers)
                                           : std::vector<std::shared_ptr<LogHandler>>{};
        retired.push_back(category->getHandlers());
        category->replaceHandlers(std::move(list));
      } else {
        retired.push_back(category->getHandlers());
        category->clearHandlers();
        if (category.get() == root_)
          category->setLevelLocked(LogLevel::INFO, false);
        else
          category->setLevelLocked(LogLevel::FATAL, true);
      }
    }
  }
  finishConfigUpdate(*info, named, replacements);
}

LogConfig LoggerRegistry::getConfigImpl(bool includeAll) const {
  LogConfig result;
  std::unordered_map<const LogHandler*, std::string> names;
  std::unordered_set<std::string> registered;
  {
    auto info = handlerInfo_.rlock();
    for (const auto& [name, weak] : info->handlers) {
      registered.insert(name);
      if (auto h = weak.lock()) {
        names[h.get()] = name;
        result.handlerConfigs[name] = h->getConfig();
      }
    }
  }
  auto map = categories_.rlock();
  unsigned counter = 1;
  for (const auto& [name, category] : *map) {
    const auto word = category->getConfiguredLevelWord();
    const auto handlers = category->getHandlers();
    if (!includeAll && handlers.empty() && word == 0xFFFFFFFFu) continue;
    std::vector<std::string> list;
    for (const auto& h : handlers) {
      auto it = names.find(h.get());
      if (it == names.end()) {
        std::string anon;
        do anon = "anonymousHandler" + std::to_string(counter++);
        while (registered.count(anon));
        registered.insert(anon);
        it = names.emplace(h.get(), anon).first;
        result.handlerConfigs[anon] = h->getConfig();
      }
      list.push_back(it->second);
    }
    LogCategoryConfig cc(LogLevel(word & ~LogCategory::kInheritBit), (word & LogCategory::kInheritBit) != 0,
                         std::move(list));
    cc.propagateLevelMessagesToParent = category->getPropagateLevelMessagesToParentRelaxed();
    result.categoryConfigs[name] = std::move(cc);
  }
  return result;
}

std::size_t LoggerRegistry::flushAllHandlers() {
  std::unordered_set<LogHandler*> seen;
  std::vector<std::shared_ptr<LogHandler>> handlers;
  {
    auto map = categories_.rlock();
    for (const auto& [name, category] : *map)
      for (auto& h : category->getHandlers())
        if (seen.insert(h.get()).second) handlers.push_back(h);
  }
  for (auto& h : handlers) {
    try {
      h->flush();
    } catch (...) {
      internalWarning("drosk/logging/LoggerRegistry", __LINE__, "a log handler failed to flush");
    }
  }
  return handlers.size();
}

void LoggerRegistry::cleanupHandlers() {
  std::vector<LogCategory*> categories;
  {
    auto map = categories_.wlock();
    categories.reserve(map->size());
    for (const auto& entry : *map) categories.push_back(entry.second.get());
  }
  decltype(HandlerInfo::factories) factories;
  decltype(HandlerInfo::handlers) handlers;
  {
    auto info = handlerInfo_.wlock();
    factories = std::move(info->factories);
    handlers = std::move(info->handlers);
    info->factories.clear();
    info->handlers.clear();
  }
  for (auto* category : categories) category->clearHandlers();
  // The handlers are gone now; their factories go last.
  handlers.clear();
  factories.clear();
}

LoggerRegistry::ContextCallbackList::~ContextCallbackList() { delete callbacks_.load(std::memory_order_acquire); }

void LoggerRegistry::ContextCallbackList::addCallback(ContextCallback callback) {
  std::lock_guard g(writeMutex_);
  auto* block = callbacks_.load(std::memory_order_acquire);
  if (block == nullptr) {
    block = new CallbacksObj();
    callbacks_.store(block, std::memory_order_release);
  }
  ContextCallback* end = block->end.load(std::memory_order_relaxed);
  if (end == block->callbacks.data() + CallbacksObj::kMaxCallbacks)
    throw std::length_error("Exceeding limit for the number of pushed context callbacks.");
  *end = std::move(callback);
  block->end.store(end + 1, std::memory_order_release);
}

std::string LoggerRegistry::ContextCallbackList::getContextString() const {
  std::string out;
  auto* block = callbacks_.load(std::memory_order_acquire);
  if (block == nullptr) return out;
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

void LoggerRegistry::setInternalWarningHandler(InternalWarningHandler handler) noexcept {
  gWarningHandler.exchange(handler);
}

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
    std::string out = "[" + std::string(file);
    if (line > 0) out += ":" + std::to_string(line);
    out += "] logging problem: " + text + "\n";
    writeFull(2, out.data(), out.size());
  } catch (...) {
  }
}

void initializeLoggerRegistry(LoggerRegistry& registry) {
  registry.registerHandlerFactory(std::make_unique<StreamLogHandlerFactory>());
  LogConfig config;
  config.handlerConfigs["default"] = LogHandlerConfig("stream", {{"stream", "stderr"}, {"async", "false"}});
  config.categoryConfigs[""] = LogCategoryConfig(LogLevel::INFO, false, {"default"});
  registry.updateConfig(config);
}

}  // namespace drosk
