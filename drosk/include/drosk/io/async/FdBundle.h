// The descriptors that travel with one message over a descriptor-passing
// socket, tagged with a sequence number so that both ends can match them
// to the message that announces them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "drosk/system/File.h"

namespace drosk {

class FdBundle {
 public:
  static constexpr std::int64_t kNoSeqNum = -1;

  using ReceivedFds = std::vector<File>;
  using ToSendFds = std::vector<std::shared_ptr<const File>>;
  struct ReceivedPair {
    ReceivedFds fds;
    std::int64_t seqNum = kNoSeqNum;
  };
  struct ToSendPair {
    ToSendFds fds;
    std::int64_t seqNum = kNoSeqNum;
  };

  FdBundle() noexcept = default;
  explicit FdBundle(ReceivedFds fds) {
    if (!fds.empty()) ptr_ = std::make_unique<State>(ReceivedPair{std::move(fds), kNoSeqNum});
  }
  explicit FdBundle(ToSendFds fds) {
    if (!fds.empty()) ptr_ = std::make_unique<State>(ToSendPair{std::move(fds), kNoSeqNum});
  }
  FdBundle(FdBundle&&) noexcept = default;
  FdBundle& operator=(FdBundle&&) noexcept = default;
  FdBundle(const FdBundle&) = delete;
  FdBundle& operator=(const FdBundle&) = delete;

  std::size_t size() const noexcept;
  bool empty() const noexcept { return ptr_ == nullptr; }

  // The received descriptors; throws std::logic_error unless received.
  ReceivedFds releaseReceived();
  // The descriptors to send and their number; a received bundle is
  // discarded (its descriptors closed) and gives nothing.
  std::optional<std::pair<ToSendFds, std::int64_t>> releaseToSendAndSeqNum();
  // Makes this a copy sharing the other's files to send; a received
  // bundle is not copied and this one ends empty.
  void cloneToSendFromOrDfatal(const FdBundle& other);

  // Sets the number of a non-empty bundle; false (nothing set) when empty.
  bool setFdSocketSeqNumOnce(std::int64_t seqNum) noexcept;
  // kNoSeqNum when empty or not set.
  std::int64_t getFdSocketSeqNum() const noexcept;

 private:
  using State = std::variant<ReceivedPair, ToSendPair>;
  std::unique_ptr<State> ptr_;
};

namespace detail {
// a + b for sequence numbers in [0, 2^63): wraps past the top; -1 when
// either is negative.
std::int64_t addFdBundleSeqNum(std::int64_t a, std::int64_t b) noexcept;
}  // namespace detail

}  // namespace drosk
