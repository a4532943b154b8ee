// Shuts down every registered socket of the process from one thread while
// the sockets' owners keep closing and unregistering theirs on their own
// threads. A shut socket is replaced by /dev/null under the same number, so
// the number stays taken (and close-on-exec) until its owner closes it.
//
// One atomic state byte per tracked descriptor is the only coordination;
// no lock is taken. Descriptors at or above the capacity are not tracked:
// add and remove ignore them, close and shutdown act on them directly.
// Broken protocol (adding a registered descriptor, removing or closing a
// free one) ends the process with a "Check failed: " message.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "drosk/net/NetworkSocket.h"
#include "drosk/system/File.h"

namespace drosk {

class ShutdownSocketSet {
 public:
  enum State : std::uint8_t {
    FREE = 0,
    IN_USE = 1,
    SHUTTING_DOWN = 2,
    SHUT = 3,
    MUST_CLOSE = 4,
  };

  // Tracks descriptors 0 … maxFd - 1 (at most 2^31 - 1; the largest size
  // value means none). Opens /dev/null; throws on failure.
  explicit ShutdownSocketSet(std::size_t maxFd = 1 << 18);

  ~ShutdownSocketSet();
  ShutdownSocketSet(const ShutdownSocketSet&) = delete;
  ShutdownSocketSet& operator=(const ShutdownSocketSet&) = delete;

  void add(NetworkSocket fd);
  // Waits out a running shutdown of fd.
  void remove(NetworkSocket fd);
  // The close result, or 0 when a running shutdown will close fd.
  int close(NetworkSocket fd);
  void shutdown(NetworkSocket fd, bool abortive = false);
  void shutdownAll(bool abortive = false);

  State stateOf(NetworkSocket fd) const noexcept;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  int doShutdown(NetworkSocket fd, bool abortive);
  // In a forked child: settles what a thread the child lacks was shutting.
  void settleInForkedChild() noexcept;
  bool tracked(NetworkSocket fd) const noexcept {
    return fd.data >= 0 && std::size_t(fd.data) < capacity_;
  }

  std::size_t capacity_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
  File nullFile_;
};

}  // namespace drosk
