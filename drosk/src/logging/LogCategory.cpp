/*
 * Delivers log messages to the handlers of a category and its ancestors, and keeps the levels of
 * the category tree consistent. A message climbs parent links in admitMessage, while a level
 * change travels down through the child lists, with updateEffectiveLevel and parentLevelUpdated
 * calling each other. Each category stores its configured level, with an inherit flag in the same
 * word, apart from the effective level derived from it. The level and child-list code takes no
 * lock of its own, so callers must serialize changes.
 */
#include "drosk/logging/LogCategory.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "drosk/ExceptionHolder.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/system/FileUtil.h"

namespace drosk {

LogCategory::LogCategory(LoggerRegistry* registry)
    : effectiveLevel_(LogLevel::ERR), configuredLevel_(std::uint32_t(LogLevel::ERR)), registry_(registry) {}

LogCategory::LogCategory(std::string_view name, LogCategory* parent)
    : effectiveLevel_(parent->getEffectiveLevel()),
      configuredLevel_(0xFFFFFFFFu),
      parent_(parent),
      name_(LogName::canonicalize(name)),
      registry_(parent->registry_),
      nextSibling_(parent->firstChild_) {
  // Puts the new category at the head of the parent's child list, whose old head became
  // nextSibling_ above.
  parent->firstChild_ = this;
}

void LogCategory::processMessage(const LogMessage& message) const {
  // The handlers are copied out under the lock and called without it; up to
  // five copies sit on the stack, so delivery to a usual category allocates
  // nothing.
  constexpr std::size_t kOnStack = 5;
  std::array<std::shared_ptr<LogHandler>, kOnStack> few;
  std::vector<std::shared_ptr<LogHandler>> many;
  std::size_t count = 0;
  {
    auto list = handlers_.rlock();
    count = list->size();
    if (count <= kOnStack)
      std::copy(list->begin(), list->end(), few.begin());
    else
      many = *list;
  }
  // Uses the count read under the lock, since handlers_ may have changed by now. Five handlers use
  // the array, six the vector. The shared pointers keep removed handlers alive until the loop
  // ends.
  const std::shared_ptr<LogHandler>* const handlers = count <= kOnStack ? few.data() : many.data();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& h = handlers[i];
    // A throwing handler is reported and the loop goes on, so it cannot keep the message from the
    // others.
    try {
      h->handleMessage(message, this);
    } catch (const std::exception& e) {
      LoggerRegistry::internalWarning("drosk/logging/LogCategory", __LINE__, "log handler for category \"", name_,
                                      "\" threw an error: ", describeException(e));
    } catch (...) {
      LoggerRegistry::internalWarning("drosk/logging/LogCategory", __LINE__, "log handler for category \"", name_,
                                      "\" threw an error: an exception not derived from std::exception");
    }
  }
}

void LogCategory::admitMessage(const LogMessage& message, bool noAbort) const {
  for (const LogCategory* c = this;;) {
    c->processMessage(message);
    // The gate belongs to the category being left, so each step up can have a different threshold.
    if (!c->parent_ || message.getLevel() < c->getPropagateLevelMessagesToParentRelaxed()) break;
    c = c->parent_;
  }
  if (message.getLevel() < LogLevel::FATAL) return;
  // Flushing comes before the abort, which runs no destructors and would lose buffered text. If
  // the count is 0, the message goes straight to standard error.
  if (registry_->flushAllHandlers() == 0) {
    const std::string line = "FATAL:" + std::string(message.getFileName()) + ":" +
                             std::to_string(message.getLineNumber()) + ": " + message.getMessage() + "\n";
    writeFull(2, line.data(), line.size());
  }
  if (!noAbort) std::abort();
}

void LogCategory::setLevel(LogLevel level, bool inherit) { registry_->setLevel(name_, level, inherit); }

void LogCategory::setLevelLocked(LogLevel level, bool inherit) {
  auto v = std::uint32_t(level);
  if (v == 0) v = 1;
  // A level that overlaps the flag bit would be read back as inheriting, so it becomes FATAL.
  if (v & kInheritBit) v = std::uint32_t(LogLevel::FATAL);
  inherit = inherit && parent_ != nullptr;
  const std::uint32_t configured = v | (inherit ? kInheritBit : 0);
  if (configuredLevel_.exchange(configured) == configured) return;
  auto effective = LogLevel(v);
  // The lower level wins: WARN under an INFO parent takes effect as INFO if it inherits, and as
  // WARN if not.
  if (inherit && parent_->getEffectiveLevel() < effective) effective = parent_->getEffectiveLevel();
  updateEffectiveLevel(effective);
}

void LogCategory::updateEffectiveLevel(LogLevel level) {
  // Children depend on this value alone, so an unchanged level ends the walk for the whole
  // subtree.
  if (effectiveLevel_.exchange(level) == level) return;
  for (auto* cache : levelCaches_) cache->store(level, std::memory_order_relaxed);
  for (auto* c = firstChild_; c; c = c->nextSibling_) c->parentLevelUpdated(level);
}

void LogCategory::parentLevelUpdated(LogLevel parentLevel) {
  const auto configured = configuredLevel_.load();
  if ((configured & kInheritBit) == 0) return;
  auto own = LogLevel(configured & ~kInheritBit);
  updateEffectiveLevel(parentLevel < own ? parentLevel : own);
}

void LogCategory::addHandler(std::shared_ptr<LogHandler> handler) { handlers_.wlock()->push_back(std::move(handler)); }

void LogCategory::clearHandlers() {
  std::vector<std::shared_ptr<LogHandler>> old;
  // The old handlers are released when the local vector goes, after the swap has given up the
  // lock.
  handlers_.swap(old);
}

std::vector<std::shared_ptr<LogHandler>> LogCategory::getHandlers() const { return handlers_.copy(); }

void LogCategory::replaceHandlers(std::vector<std::shared_ptr<LogHandler>> handlers) { handlers_.swap(handlers); }

void LogCategory::updateHandlers(
    const std::unordered_map<std::shared_ptr<LogHandler>, std::shared_ptr<LogHandler>>& map) {
  auto list = handlers_.wlock();
  for (auto& h : *list)
    if (auto it = map.find(h); it != map.end()) h = it->second;
}

void LogCategory::registerLogSiteLevel(std::atomic<LogLevel>* cache) {
  // Later level changes write through this raw pointer, so the atomic must outlive them.
  levelCaches_.push_back(cache);
  cache->store(getEffectiveLevel(), std::memory_order_release);
}

}  // namespace drosk
