#include "drosk/logging/LogStreamProcessor.h"

#include <mutex>

namespace drosk {

void LogStreamProcessor::logNow() noexcept {
  try {
    auto streamed = stream_.str();
    std::string text = text_.empty() ? std::move(streamed) : text_ + streamed;
    category_->admitMessage(LogMessage(category_, level_, filename_, line_, functionName_, std::move(text)));
  } catch (...) {
    LoggerRegistry::internalWarning("drosk/logging/LogStreamProcessor", __LINE__, "a log statement failed");
  }
}

namespace logging {

LogLevel LogSiteLevel::loadFull(std::string_view file) {
  static std::mutex m;
  std::lock_guard g(m);
  if (!ready.load(std::memory_order_relaxed)) {
    auto& registry = LoggerRegistry::get();
    const auto name = getLogSiteCategoryNameForFile(file);
    registry.logSiteInit(name, &level);
    category = registry.getCategory(name);
    ready.store(true, std::memory_order_release);
  }
  return level.load(std::memory_order_relaxed);
}

}  // namespace logging
}  // namespace drosk
