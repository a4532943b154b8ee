#include "drosk/logging/AsyncLogWriter.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/uio.h>
#include <new>
#include <typeinfo>
#include <unistd.h>

#include <utility>

#include "io/SystemSeam.h"
#include "drosk/Demangle.h"
#include "drosk/SystemError.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/system/AtFork.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk {

namespace {

ShortForkAwareMutex discardMutex;  // held over a copy or a swap of the callback; a fork takes it
std::function<void(std::size_t)>& discardCallback() {
  static auto* cb = new std::function<void(std::size_t)>;
  return *cb;
}
DROSK_MAKE_AT_LOAD(discardCallback());

// Stream handlers configured as asynchronous write through these writers.
std::shared_ptr<LogWriter> makeAsyncWriter(File&& file, std::optional<std::size_t> maxBufferSize) {
  auto writer = std::make_shared<AsyncFileWriter>(std::move(file));
  if (maxBufferSize) writer->setMaxBufferSize(*maxBufferSize);
  return writer;
}
[[maybe_unused]] const bool gAsyncWriterMakerInstalled = (setAsyncWriterMaker(&makeAsyncWriter), true);

// All of [p, p + n) or -1, retrying short writes and EINTR.
ssize_t writeFull(int fd, const char* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += std::size_t(w);
  }
  return ssize_t(done);
}

ssize_t writevFull(int fd, iovec* iov, int count) {
  ssize_t total = 0;
  while (count > 0) {
    ssize_t w = ::writev(fd, iov, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    total += w;
    while (count > 0 && std::size_t(w) >= iov->iov_len) {
      w -= ssize_t(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + w;
      iov->iov_len -= std::size_t(w);
    }
  }
  return total;
}

}  // namespace

AsyncLogWriter::AsyncLogWriter() {
  io_detail::registerForkHandler(
      this, [this] { return preFork(); }, [this] { postForkParent(); }, [this] { postForkChild(); });
  std::unique_lock lock(mutex_);
  flags_ |= kStarted;
  try {
    startIoThread();
  } catch (...) {
    lock.unlock();
    io_detail::unregisterForkHandler(this);
    throw;
  }
}

AsyncLogWriter::~AsyncLogWriter() {
  {
    std::unique_lock lock(mutex_);
    if ((flags_ & kDestroying) == 0) {
      LoggerRegistry::internalWarning("drosk/logging/AsyncLogWriter", 0, "cleanup() is not called before destroying");
      stopIoThread(lock, kDestroying);
    }
  }
  io_detail::unregisterForkHandler(this);
}

void AsyncLogWriter::startIoThread() {
  try {
    ioThread_ = std::thread([this] { ioThread(); });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

void AsyncLogWriter::writeMessage(std::string_view buffer, std::uint32_t flags) {
  writeMessage(std::string(buffer), flags);
}

void AsyncLogWriter::writeMessage(std::string&& buffer, std::uint32_t flags) {
  std::unique_lock lock(mutex_);
  if ((flags & kNeverDiscard) != 0 || bufferedBytes_ < maxBufferSize_) {
    bufferedBytes_ += buffer.size();
    std::vector<std::string>& queue = currentQueue();
    queue.push_back(std::move(buffer));
    // Only the I/O thread waits for messages, and only on an empty queue:
    // the push that filled it has woken it already.
    if (queue.size() == 1) messageReady_.notify_one();
  } else {
    ++discardedCount_;
  }
}

void AsyncLogWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t start = swapCount_;
  // Two swaps: the first only shows the I/O thread took a queue, the
  // second that it finished writing the one taken before it.
  while (swapCount_ < start + 2 && (flags_ & kStopped) == 0) {
    currentQueue().emplace_back();
    messageReady_.notify_one();
    ioDone_.wait(lock);
  }
}

void AsyncLogWriter::setMaxBufferSize(std::size_t size) {
  std::lock_guard lock(mutex_);
  maxBufferSize_ = size;
}

std::size_t AsyncLogWriter::getMaxBufferSize() const {
  std::lock_guard lock(mutex_);
  return maxBufferSize_;
}

void AsyncLogWriter::setDiscardCallback(std::function<void(std::size_t)> callback) {
  {
    std::lock_guard lock(discardMutex);
    discardCallback().swap(callback);
  }
  // The one it replaced goes with no lock held.
}

void AsyncLogWriter::invokeDiscardCallback(std::size_t n) {
  std::function<void(std::size_t)> cb;
  {
    std::lock_guard lock(discardMutex);
    cb = discardCallback();
  }
  if (cb) cb(n);
}

void AsyncLogWriter::ioThread() {
  io_detail::setCurrentThreadName("log_writer");
  std::unique_lock lock(mutex_);
  for (;;) {
    messageReady_.wait(lock, [this] { return !currentQueue().empty() || (flags_ & kStop) != 0; });
    if ((flags_ & kStop) != 0) {
      flags_ |= kStopped;
      lock.unlock();
      ioDone_.notify_all();
      return;
    }
    std::vector<std::string>& taken = currentQueue();
    ++swapCount_;
    const std::size_t discarded = std::exchange(discardedCount_, 0);
    bufferedBytes_ = 0;
    lock.unlock();
    ioDone_.notify_all();

    performIO(taken, discarded);
    if (discarded != 0) invokeDiscardCallback(discarded);
    lock.lock();
    taken.clear();  // keeps its storage for the next round
  }
}

void AsyncLogWriter::stopIoThread(std::unique_lock<std::mutex>& lock, std::uint32_t extraFlags) {
  flags_ |= kStop | extraFlags;
  messageReady_.notify_one();
  ioDone_.wait(lock, [this] { return (flags_ & kStopped) != 0; });
  if ((flags_ & kJoined) == 0) {
    std::thread thread = std::move(ioThread_);
    lock.unlock();
    thread.join();
    lock.lock();
    flags_ |= kJoined;
  }
}

void AsyncLogWriter::cleanup() {
  std::vector<std::string> leftover;
  std::size_t discarded;
  {
    std::unique_lock lock(mutex_);
    stopIoThread(lock, kDestroying);
    discarded = std::exchange(discardedCount_, 0);
    leftover.swap(currentQueue());
  }
  if (discarded != 0) invokeDiscardCallback(discarded);
  if (!leftover.empty()) performIO(leftover, discarded);
}

// A fork never stops the I/O thread nor waits for it: the thread may be
// inside a write that does not end (a pipe nobody reads). The queues'
// lock is taken for the fork, waiting up to the fork's bound, so that no
// other thread is half-way through a queue when the child copies it; past
// the bound (a thread stopped inside it) the fork goes on without it, and
// the child leaves the queues as they are and makes the lock anew. The
// parent's I/O thread goes on as if nothing happened; the child starts an
// I/O thread of its own, unless the fork runs on the I/O thread itself,
// which goes on through the fork on both sides.
bool AsyncLogWriter::preFork() {
  forkLockHeld_ = ForkHooks::tryLockForFork(mutex_);
  forkOnIoThread_ = (flags_ & kStarted) != 0 && (flags_ & kJoined) == 0 &&
                    ioThread_.get_id() == std::this_thread::get_id();
  return true;
}

void AsyncLogWriter::postForkParent() {
  forkOnIoThread_ = false;
  if (std::exchange(forkLockHeld_, false)) mutex_.unlock();
}

namespace {
// What a thread the child lacks may be waiting on or half-way through is
// left where it is, never used or freed again, and a new object takes its
// place.
template <class T>
void renewInForkedChild(T& object) {
  new (&object) T();
}
}  // namespace

void AsyncLogWriter::postForkChild() {
  const bool held = std::exchange(forkLockHeld_, false);
  const bool onIoThread = std::exchange(forkOnIoThread_, false);
  if (!held) {
    renewInForkedChild(mutex_);
    renewInForkedChild(queues_[0]);
    renewInForkedChild(queues_[1]);
  } else {
    mutex_.unlock();
  }
  // The parent's waiters (its I/O thread, a flush) never leave them.
  renewInForkedChild(messageReady_);
  renewInForkedChild(ioDone_);
  std::lock_guard lock(mutex_);
  // What the parent had queued, the parent writes. A batch the forking I/O
  // thread is writing is its own, and in use.
  currentQueue().clear();
  if (!onIoThread) queues_[(swapCount_ + 1) & 1].clear();
  bufferedBytes_ = 0;
  discardedCount_ = 0;
  if (onIoThread || (flags_ & kStarted) == 0 || (flags_ & kJoined) != 0) return;
  // The parent's I/O thread is not here: its handle names no thread of
  // this process, and is never joined.
  renewInForkedChild(ioThread_);
  if ((flags_ & kStop) != 0) {
    // It was being stopped (a destruction on a thread the child lacks).
    flags_ |= kStopped | kJoined;
    return;
  }
  try {
    startIoThread();
  } catch (...) {
    // No I/O thread: what the child queues is written when the writer is
    // cleaned up, on the thread that cleans it up.
    flags_ |= kStop | kStopped | kJoined;
  }
}

// ---------------------------------------------------------------- file writer

namespace {
int openLogFile(const std::string& path) {
  // 0644 rather than world-writable, and never through a link someone
  // planted at the path.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  const mode_t mode = 0644;
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "\", %#o, 0%#o) failed", unsigned(flags), unsigned(mode));
    throwSystemError("open(\"", path.c_str(), text);
  }
  return fd;
}
}  // namespace

AsyncFileWriter::AsyncFileWriter(const std::string& path) : AsyncFileWriter(File(openLogFile(path), true)) {}

AsyncFileWriter::AsyncFileWriter(File&& file) : file_(std::move(file)) {}

AsyncFileWriter::~AsyncFileWriter() {
  // The I/O thread writes to the file until it stops; the file closes after.
  cleanup();
}

bool AsyncFileWriter::ttyOutput() const { return ::isatty(file_.fd()) == 1; }

std::string AsyncFileWriter::getNumDiscardedMsg(std::size_t n) {
  return std::to_string(n) + " log messages discarded: logging faster than we can write\n";
}

void AsyncFileWriter::performIO(const std::vector<std::string>& messages, std::size_t numDiscarded) {
  try {
    writeToFile(messages, numDiscarded);
  } catch (const std::exception& e) {
    LoggerRegistry::internalWarning("drosk/logging/AsyncFileWriter", 0, "error writing to log file ", file_.fd(),
                                    " in AsyncFileWriter: ", demangle(typeid(e).name()), ": ", e.what());
  }
}

void AsyncFileWriter::writeToFile(const std::vector<std::string>& messages, std::size_t numDiscarded) {
  constexpr std::size_t kMaxIovecs = 64;
  iovec iov[kMaxIovecs];
  std::size_t i = 0;
  while (i < messages.size()) {
    int count = 0;
    for (; i < messages.size() && std::size_t(count) < kMaxIovecs; ++i) {
      if (messages[i].empty()) continue;
      iov[count].iov_base = const_cast<char*>(messages[i].data());
      iov[count].iov_len = messages[i].size();
      ++count;
    }
    if (count > 0 && writevFull(file_.fd(), iov, count) < 0) throwSystemError("writevFull() failed");
  }
  if (numDiscarded != 0) {
    const std::string msg = getNumDiscardedMsg(numDiscarded);
    (void)writeFull(file_.fd(), msg.data(), msg.size());
  }
}

}  // namespace drosk

// Named at link time by every program that links the I/O layer (see its
// build file), so that the writer maker above is always installed.
extern "C" void drosk_link_async_log_writers() {}
