// What the addon singleton shares with the service sessions it creates: the
// adb and service program paths (the application can change the adb path
// while a launch reads it), the client maker, the timings and the two log
// queues. Thread-safe.
#pragma once

#include "TessarineNative/launch/AdbCommand.h"
#include "TessarineNative/service/DeviceServiceClient.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tessarine {

// Pending log lines, oldest first.
class LogQueue {
 public:
  void append(std::string line);
  // Hands every pending line to callback, oldest first, and empties the
  // queue. Lines appended meanwhile wait for the next call. When callback
  // throws, all the lines of this call stay queued (ahead of newer ones) and
  // the exception propagates. The queue is not locked while callback runs,
  // so callback may use the queue.
  void process(const std::function<void(const std::string&)>& callback);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct SessionTiming {
  std::chrono::nanoseconds heartbeatInterval{std::chrono::seconds(1)};
  AdbTiming adb;
};

class SessionEnvironment {
 public:
  SessionEnvironment(std::string adbPath, std::string servicePath, ServiceConnector connector,
                     SessionTiming timing = {});

  std::string adbPath() const;
  std::string servicePath() const;
  void setAdbPath(std::string path);

  const ServiceConnector& connector() const noexcept { return connector_; }
  const SessionTiming& timing() const noexcept { return timing_; }

  LogQueue infoLog;
  LogQueue errorLog;

 private:
  mutable std::mutex mutex_;
  std::string adbPath_;
  const std::string servicePath_;
  const ServiceConnector connector_;
  const SessionTiming timing_;
};

}  // namespace tessarine
