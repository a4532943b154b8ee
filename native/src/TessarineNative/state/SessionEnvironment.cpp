/*
 * Keeps the log queues and program paths that the application's thread and the event-base thread
 * share, holding a mutex for short reads and changes but not while a callback runs.
 */
#include "TessarineNative/state/SessionEnvironment.h"

#include <iterator>
#include <utility>

namespace tessarine {

void LogQueue::append(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

void LogQueue::process(const std::function<void(const std::string&)>& callback) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines.swap(lines_);
  }
  try {
    for (const std::string& line : lines) callback(line);
  } catch (...) {
    std::lock_guard lock(mutex_);
    // With A and B pending, a callback that appends C and then throws on B leaves A, B, C, so A is
    // delivered again next time.
    lines.insert(lines.end(), std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_ = std::move(lines);
    throw;
  }
}

std::size_t LogQueue::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

SessionEnvironment::SessionEnvironment(std::string adbPath, std::string servicePath, ServiceConnector connector,
                                       SessionTiming timing)
    : adbPath_(std::move(adbPath)),
      servicePath_(std::move(servicePath)),
      connector_(std::move(connector)),
      timing_(timing) {}

std::string SessionEnvironment::adbPath() const {
  std::lock_guard lock(mutex_);
  return adbPath_;
}

// Needs no lock because the member is const, unlike adbPath_, which has to be copied under the
// mutex.
std::string SessionEnvironment::servicePath() const { return servicePath_; }

void SessionEnvironment::setAdbPath(std::string path) {
  std::lock_guard lock(mutex_);
  adbPath_ = std::move(path);
}

}  // namespace tessarine
