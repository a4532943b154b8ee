// Log writers that keep file I/O off the logging threads.
//
// Logging threads only move a message into an in-memory queue under a
// short lock; one I/O thread ("log_writer") takes the queue and writes it
// in batches while the other half of a double buffer fills. Past a byte
// budget (1 MiB by default) messages are dropped and counted, unless they
// carry kNeverDiscard; the count is reported with the next batch. A fork
// neither stops the I/O thread nor waits for it: the parent keeps its
// thread, and a child starts one of its own (a fork from the I/O thread
// itself keeps it running on both sides); a child does not write what the
// parent had queued.
//
// A subclass implements performIO and must call cleanup() from its
// destructor, before its own members go (the I/O thread calls performIO).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drosk/logging/LogWriter.h"
#include "drosk/system/File.h"

namespace drosk {

class AsyncLogWriter : public LogWriter {
 public:
  static constexpr std::size_t kDefaultMaxBufferSize = 1024 * 1024;

  // Throws std::system_error "thread constructor failed" when the I/O
  // thread cannot start.
  AsyncLogWriter();
  ~AsyncLogWriter() override;

  void writeMessage(std::string_view buffer, std::uint32_t flags = 0) override;
  void writeMessage(std::string&& buffer, std::uint32_t flags = 0) override;
  void flush() override;

  void setMaxBufferSize(std::size_t size);
  std::size_t getMaxBufferSize() const;

  // Process-wide: called with the number of dropped messages after each
  // batch that had any. Set it before logging starts.
  static void setDiscardCallback(std::function<void(std::size_t)> callback);
  // Calls it with n (nothing when none is set).
  static void invokeDiscardCallback(std::size_t n);

 protected:
  // Writes one batch (in order); numDiscarded messages were dropped before
  // it. Runs on the I/O thread, or in cleanup() on the calling thread.
  virtual void performIO(const std::vector<std::string>& messages, std::size_t numDiscarded) = 0;
  // Stops the I/O thread and writes what is left on the calling thread.
  void cleanup();

 private:
  enum : std::uint32_t { kStarted = 0x01, kDestroying = 0x02, kStop = 0x04, kStopped = 0x08, kJoined = 0x10 };

  void ioThread();
  void startIoThread();
  // Called with lock held on mutex_.
  void stopIoThread(std::unique_lock<std::mutex>& lock, std::uint32_t extraFlags);
  std::vector<std::string>& currentQueue() { return queues_[swapCount_ & 1]; }
  bool preFork();
  void postForkParent();
  void postForkChild();

  mutable std::mutex mutex_;
  std::vector<std::string> queues_[2];
  std::uint32_t flags_ = 0;
  std::uint64_t swapCount_ = 0;
  std::size_t maxBufferSize_ = kDefaultMaxBufferSize;
  std::size_t bufferedBytes_ = 0;
  std::size_t discardedCount_ = 0;
  std::thread ioThread_;
  std::condition_variable messageReady_;
  std::condition_variable ioDone_;
  bool forkLockHeld_ = false;    // the fork under way holds mutex_
  bool forkOnIoThread_ = false;  // the fork under way runs on the I/O thread
};

// Writes to a file descriptor. Files it opens itself are created 0644 and
// never through a symbolic link.
class AsyncFileWriter : public AsyncLogWriter {
 public:
  // Opens path for appending; std::system_error when that fails.
  explicit AsyncFileWriter(const std::string& path);
  // Adopts an open file (closed with the writer when the file owns it).
  explicit AsyncFileWriter(File&& file);
  ~AsyncFileWriter() override;

  bool ttyOutput() const override;
  int getFd() const noexcept { return file_.fd(); }
  static std::string getNumDiscardedMsg(std::size_t n);

 protected:
  void performIO(const std::vector<std::string>& messages, std::size_t numDiscarded) override;

 private:
  void writeToFile(const std::vector<std::string>& messages, std::size_t numDiscarded);
  File file_;
};

}  // namespace drosk
