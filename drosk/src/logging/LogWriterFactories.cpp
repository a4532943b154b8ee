/*
 * Turns textual handler options into writer and formatter settings, writes messages straight to a
 * file, and supports log statements with category names derived from paths, per-thread counters
 * and a rate limiter. An option method returns true when it took the option, false when the name
 * is not its own, and throws on a bad value.
 */
#include "drosk/logging/LogWriterFactories.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "drosk/Conv.h"
#include "drosk/Diagnostics.h"
#include "drosk/String.h"
#include "drosk/logging/LogSite.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/system/FileUtil.h"

namespace drosk {

bool FileWriterFactory::processOption(std::string_view name, std::string_view value) {
  const StringPiece text(value.data(), value.size());
  if (name == "async") {
    async = to<bool>(text);
    return true;
  }
  if (name == "max_buffer_size") {
    const auto size = to<std::size_t>(text);
    if (size == 0) throw std::invalid_argument("must be a positive integer");
    maxBufferSize = size;
    return true;
  }
  return false;
}

// Must run after the last option is in: max_buffer_size may come before async, so processOption
// cannot judge the pair.
void FileWriterFactory::checkOptions() const {
  if (!async && maxBufferSize)
    throw std::invalid_argument("the \"max_buffer_size\" option is only valid for async file handlers");
}

bool StreamHandlerFactory::WriterFactory::processOption(std::string_view name, std::string_view value) {
  if (name == "stream") {
    stream = std::string(value);
    return true;
  }
  // Names not known here go on to the file options; false then means that neither knows the name.
  return fileWriterFactory.processOption(name, value);
}

File StreamHandlerFactory::WriterFactory::openStream() const {
  if (stream == "stderr") return File(STDERR_FILENO, false);
  if (stream == "stdout") return File(STDOUT_FILENO, false);
  // Reached when the stream option was not given or was given empty, hence a message apart from
  // the one for a wrong name.
  if (stream.empty()) throw std::invalid_argument("no stream name specified for stream handler");
  throw std::invalid_argument("unknown stream \"" + stream + "\": expected one of stdout or stderr");
}

bool GlogFormatterFactory::processOption(std::string_view name, std::string_view value) {
  if (name != "log_thread_name") return false;
  const auto parsed = tryTo<bool>(StringPiece(value.data(), value.size()));
  if (!parsed) {
    throw std::invalid_argument("unknown log_thread_name type \"" + std::string(value) +
                                "\". Needs to be true/false or 1/0");
  }
  logThreadName = *parsed;
  return true;
}

// O_APPEND puts each write at the current end of the file, even with several writers. O_NOFOLLOW
// makes the open fail when the last part of the path is a symbolic link.
ImmediateFileWriter::ImmediateFileWriter(const std::string& path)
    : file_(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644) {}

ImmediateFileWriter::ImmediateFileWriter(File&& file) noexcept : file_(std::move(file)) {}

void ImmediateFileWriter::writeMessage(std::string_view text, std::uint32_t) {
  if (writeFull(file_.fd(), text.data(), text.size()) >= 0) return;
  // Through the registry, which limits how often such failures reach
  // standard error; the message is lost.
  const int err = errno;
  LoggerRegistry::internalWarning("drosk/logging/ImmediateFileWriter", __LINE__, "error writing to log file ",
                                  file_.fd(), ": ", errnoStr(err));
}

bool ImmediateFileWriter::ttyOutput() const { return isatty(file_.fd()) == 1; }

void logDisabledHelper(bool) { std::abort(); }

// Cuts generated paths down to the part after the headers directory:
// "bld-out/gen/x/bld-headers/a/b.h" gives "a/b.h". Other names come back unchanged. The result is
// a view into name.
std::string_view getLogSiteCategoryNameForFile(std::string_view name) noexcept {
  constexpr std::string_view kPrefix = "bld-out/gen/";
  if (name.size() < kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return name;
  // A "/bld-" that starts some other directory is passed over and the search goes on one byte
  // later.
  for (auto pos = name.find("/bld-"); pos != std::string_view::npos; pos = name.find("/bld-", pos + 1)) {
    const auto rest = name.substr(pos + 5);
    if (rest.substr(0, 8) == "headers/") return rest.substr(8);
    if (rest.substr(0, 16) == "private-headers/") return rest.substr(16);
  }
  return name;
}

std::uint64_t& logSiteEveryNThreadEntry(const void* key) {
  // One map per thread, so no lock is needed. A new key starts at 0, and the returned reference
  // survives later insertions because unordered_map does not move its elements.
  thread_local std::unordered_map<const void*, std::uint64_t> counters;
  return counters[key];
}

namespace logging {

// Tries to open a new interval. It fails while the current one lasts, and of several threads that
// arrive after its end one wins the exchange; the others are refused.
bool IntervalRateLimiter::checkSlow() {
  auto ts = timestamp_.load();
  const auto now = clock::now().time_since_epoch().count();
  if (now < ts + interval_.count()) return false;
  if (!timestamp_.compare_exchange_strong(ts, now)) return false;
  // A successful exchange leaves ts at the old value, so it still tells whether this is the first
  // interval.
  if (ts == std::numeric_limits<clock::rep>::min()) {
    // The very first interval: other threads may have counted already.
    const auto previous = count_.fetch_add(1);
    // With a maximum of 10, a previous count of 9 passes and 10 is refused.
    return previous < maxPerInterval_;
  }
  // The new count starts at 1, not 0, because this call uses up the first place.
  count_.store(1);
  return true;
}

}  // namespace logging
}  // namespace drosk
