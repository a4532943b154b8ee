#include "drosk/logging/LogStreamProcessor.h"

#include <cstdlib>

#include "drosk/memory/CoreAllocator.h"

namespace drosk {

LogStreamBuffer::int_type LogStreamBuffer::overflow(int_type c) {
  const std::size_t n = str_.size();
  try {
    str_.resize(n == 0 ? 256 : n + n / 4);
  } catch (...) {
    return traits_type::eof();
  }
  char* base = str_.data();
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    setp(base + n, base + str_.size());
    return 'x';
  }
  base[n] = traits_type::to_char_type(c);
  setp(base + n + 1, base + str_.size());
  return c;
}

LogCategory* LogStreamProcessor::resolve(LogSiteCategoryInfo<true>* info, std::string_view name,
                                         bool isNameExplicit) noexcept {
  if (info->isInitialized()) return info->getCategory();
  return info->init(name, isNameExplicit);
}

std::string LogStreamProcessor::extractMessageString(LogStream& stream) noexcept {
  if (stream.empty()) return std::move(message_);
  auto streamed = stream.extractString();
  if (message_.empty()) return streamed;
  message_.append(streamed);
  return std::move(message_);
}

void LogStreamProcessor::logNow() noexcept {
  // A failure to build or deliver the message ends the process (noexcept).
  category_->admitMessage(
      LogMessage(category_, level_, filename_, lineNumber_, functionName_, extractMessageString(stream_)));
}

void LogStreamVoidify<true>::operator&(std::ostream& stream) noexcept {
  static_cast<LogStream&>(stream).getProcessor()->logNow();
  std::abort();
}

LogLevel LogSiteLevelInfo<true>::initLevel(std::string_view categoryName, bool isNameExplicit) {
  const auto name = isNameExplicit ? categoryName : getLogSiteCategoryNameForFile(categoryName);
  return LoggerRegistry::get().logSiteInit(name, &level_, nullptr);
}

LogLevel LogSiteLevelInfo<false>::initLevel(std::string_view categoryName, bool isNameExplicit,
                                            LogSiteFileScopeInfo* fileScopeInfo) {
  const auto name = isNameExplicit ? categoryName : getLogSiteCategoryNameForFile(categoryName);
  return LoggerRegistry::get().logSiteInit(name, &fileScopeInfo->level, &fileScopeInfo->category);
}

LogCategory* LogSiteCategoryInfo<true>::init(std::string_view categoryName, bool isNameExplicit) {
  const auto name = isNameExplicit ? categoryName : getLogSiteCategoryNameForFile(categoryName);
  return LoggerRegistry::get().logSiteInitCategory(name, &category_, &initialized_);
}

namespace logging {
void fatalStatementDisabled() noexcept { std::abort(); }
}  // namespace logging

namespace {

// The core allocator sits below the logger, so the logger writes its misuse
// records: a FATAL statement of the allocator's file and line, ended as
// DROSK_LOG(FATAL) ends it. One statement site, for the allocator's file is
// its only caller.
void writeGuardMisuseRecord(const char* file, unsigned line, const char* function, const char* text) noexcept {
  try {
    static logging::LogStatementSite site;
    if (!site.level.check(LogLevel::FATAL, file, false, nullptr)) logging::fatalStatementDisabled();
    LogStreamVoidify<true>{} & LogStreamProcessor(&site.category, LogLevel::FATAL, file, false, file, line, function,
                                                  LogStreamProcessor::AppendType())
                                       .stream()
                                   << text;
  } catch (...) {
  }
}

const bool gGuardMisuseReporterSet = (detail::setGuardMisuseReporter(&writeGuardMisuseRecord), true);

}  // namespace

// Named by every program that links the logger, so the allocator's misuse
// records go through it.
extern "C" void drosk_link_guard_misuse_records() { static_cast<void>(gGuardMisuseReporterSet); }

}  // namespace drosk
