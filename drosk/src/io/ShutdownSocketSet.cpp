#include "drosk/io/ShutdownSocketSet.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "drosk/net/NetOpsDispatcher.h"
#include "SystemSeam.h"

namespace drosk {

namespace {

[[noreturn]] void badState(const char* check, int fd, std::uint8_t state) {
  io_detail::logError("Check failed: ", check, " Invalid prev state for fd ", fd, ": ",
                      int(state));
  std::abort();
}

std::size_t capacityFor(std::size_t maxFd) {
  if (maxFd == std::numeric_limits<std::size_t>::max()) return 0;
  return std::min<std::size_t>(maxFd, std::numeric_limits<std::int32_t>::max());
}

}  // namespace

ShutdownSocketSet::ShutdownSocketSet(std::size_t maxFd)
    : capacity_(capacityFor(maxFd)),
      states_(new std::atomic<std::uint8_t>[capacity_]()),
      // Close-on-exec, so the replacement of a shut socket is as private
      // to this process as the socket was.
      nullFile_("/dev/null", O_RDWR | O_CLOEXEC) {
  io_detail::registerForkHandler(
      this, [] { return true; }, [] {}, [this] { settleInForkedChild(); });
}

ShutdownSocketSet::~ShutdownSocketSet() { io_detail::unregisterForkHandler(this); }

// A shutdown under way at the fork ran on a thread the child lacks: its
// steps on the socket (shared with the parent) ran or are the parent's
// to finish, and the child's copy of the descriptor is its own. It is
// taken as shut, so that the owner's remove() or close() in the child goes
// through; one its owner closed meanwhile is closed here, as the shutter
// would have.
void ShutdownSocketSet::settleInForkedChild() noexcept {
  for (std::size_t i = 0; i < capacity_; ++i) {
    auto& sref = states_[i];
    const std::uint8_t state = sref.load(std::memory_order_relaxed);
    if (state == SHUTTING_DOWN) {
      sref.store(SHUT, std::memory_order_release);
    } else if (state == MUST_CLOSE) {
      sref.store(FREE, std::memory_order_release);
      closeNoInt(NetworkSocket(int(i)));
    }
  }
}

ShutdownSocketSet::State ShutdownSocketSet::stateOf(NetworkSocket fd) const noexcept {
  if (!tracked(fd)) return FREE;
  return State(states_[std::size_t(fd.data)].load(std::memory_order_acquire));
}

void ShutdownSocketSet::add(NetworkSocket fd) {
  if (!tracked(fd)) return;
  auto& sref = states_[std::size_t(fd.data)];
  std::uint8_t prev = FREE;
  if (!sref.compare_exchange_strong(prev, IN_USE)) {
    badState("sref.compare_exchange_strong(prevState, IN_USE)", fd.data, prev);
  }
}

void ShutdownSocketSet::remove(NetworkSocket fd) {
  if (!tracked(fd)) return;
  auto& sref = states_[std::size_t(fd.data)];
  std::uint8_t prev = sref.load();
  do {
    while (prev == SHUTTING_DOWN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      prev = sref.load();
    }
    if (prev == FREE) badState("prevState != FREE", fd.data, prev);
  } while (!sref.compare_exchange_weak(prev, FREE));
}

int ShutdownSocketSet::close(NetworkSocket fd) {
  if (!tracked(fd)) return closeNoInt(fd);
  auto& sref = states_[std::size_t(fd.data)];
  std::uint8_t prev = sref.load();
  std::uint8_t next;
  do {
    switch (prev) {
      case IN_USE:
      case SHUT: next = FREE; break;
      case SHUTTING_DOWN: next = MUST_CLOSE; break;
      default: badState("false", fd.data, prev);
    }
  } while (!sref.compare_exchange_weak(prev, next));
  return next == FREE ? closeNoInt(fd) : 0;
}

void ShutdownSocketSet::shutdown(NetworkSocket fd, bool abortive) {
  if (!tracked(fd)) {
    doShutdown(fd, abortive);
    return;
  }
  auto& sref = states_[std::size_t(fd.data)];
  std::uint8_t prev = IN_USE;
  if (!sref.compare_exchange_strong(prev, SHUTTING_DOWN)) return;
  doShutdown(fd, abortive);
  prev = SHUTTING_DOWN;
  if (sref.compare_exchange_strong(prev, SHUT)) return;
  if (prev != MUST_CLOSE) badState("prevState == MUST_CLOSE", fd.data, prev);
  // The state is freed before the number is: once closed, the number may
  // be handed to a new socket at once, whose add must find it FREE.
  prev = MUST_CLOSE;
  if (!sref.compare_exchange_strong(prev, FREE)) {
    badState("sref.compare_exchange_strong(prevState, FREE)", fd.data, prev);
  }
  closeNoInt(fd);
}

void ShutdownSocketSet::shutdownAll(bool abortive) {
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (states_[i].load() == IN_USE) {
      shutdown(NetworkSocket(int(i)), abortive);
    }
  }
}

int ShutdownSocketSet::doShutdown(NetworkSocket fd, bool abortive) {
  shutdownNoInt(fd, SHUT_RDWR);
  if (abortive) {
    linger l{1, 0};
    const int r = netops::Dispatcher::getDefaultInstance()->setsockopt(fd, SOL_SOCKET, SO_LINGER,
                                                                       &l, sizeof l);
    if (r != 0) return r;
  }
  // dup3 keeps the number close-on-exec; plain dup2 would clear the flag.
  int r;
  do {
    r = ::dup3(nullFile_.fd(), fd.data, O_CLOEXEC);
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace drosk
