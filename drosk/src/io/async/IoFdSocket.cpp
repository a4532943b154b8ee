/*
 * Sends and receives file descriptors alongside the bytes of a socket, using SCM_RIGHTS control
 * messages. On the way out, a bundle gets a sequence number, is handed in with a data buffer, and
 * waits in a map keyed by that buffer's address until the base socket asks for its control data
 * and then reports bytes written. On the way in, descriptors from each read are numbered by the
 * same rule and queued with the byte range of that read, so that a message can later claim its
 * own. Numbers must be allocated first and bundles written in that same order, or the write fails.
 */
#include "drosk/io/async/IoFdSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "io/SystemSeam.h"
#include "drosk/Format.h"
#include "drosk/logging/LogStreamProcessor.h"

namespace drosk {

// ---- bundles ---------------------------------------------------------------

std::size_t FdBundle::size() const noexcept {
  if (!ptr_) return 0;
  return std::visit([](const auto& p) { return p.fds.size(); }, *ptr_);
}

// The bundle must hold received descriptors: an empty one and one made for sending both end in the
// fatal log. The bundle is empty afterwards.
FdBundle::ReceivedFds FdBundle::releaseReceived() {
  auto* received = ptr_ ? std::get_if<ReceivedPair>(ptr_.get()) : nullptr;
  if (received == nullptr) io_detail::logFatalText("'std::get_if<ReceivedPair>(ptr_.get())' Must be non NULL");
  ReceivedFds fds = std::move(received->fds);
  ptr_.reset();
  return fds;
}

// Empties the bundle whatever it held. The caller gets nullopt both for an empty bundle and for a
// received one, so it has to test empty() first if it needs to tell them apart.
std::optional<std::pair<FdBundle::ToSendFds, std::int64_t>> FdBundle::releaseToSendAndSeqNum() {
  if (!ptr_) return std::nullopt;
  auto* toSend = std::get_if<ToSendPair>(ptr_.get());
  std::optional<std::pair<ToSendFds, std::int64_t>> result;
  if (toSend != nullptr)
    result.emplace(std::move(toSend->fds), toSend->seqNum);
  else
    DROSK_LOG(WARN) << "releaseToSendAndSeqNum discarded received FDs";
  ptr_.reset();  // a received bundle's descriptors close here
  return result;
}

void FdBundle::cloneToSendFromOrDfatal(const FdBundle& other) {
  // Whatever this bundle held is dropped before other is looked at, so it ends up empty when other
  // is empty or holds received descriptors. A successful clone carries the sequence number of
  // other as well.
  ptr_.reset();
  if (!other.ptr_) return;
  if (auto* toSend = std::get_if<ToSendPair>(other.ptr_.get()))
    ptr_ = std::make_unique<State>(*toSend);
  else
    DROSK_LOG(ERR) << "FdBundle was in 'received' state, not cloning";
}

bool FdBundle::setFdSocketSeqNumOnce(std::int64_t seqNum) noexcept {
  if (!ptr_) {
    DROSK_LOG(ERR) << "Cannot set sequence number on empty FdBundle";
    return false;
  }
  // Writes the number in either state and replaces an earlier one; returnSocketSeqNumOfUnsentFds
  // relies on that to put kNoSeqNum back.
  std::visit([seqNum](auto& p) { p.seqNum = seqNum; }, *ptr_);
  return true;
}

std::int64_t FdBundle::getFdSocketSeqNum() const noexcept {
  if (!ptr_) {
    DROSK_LOG(ERR) << "Cannot query sequence number of empty FdBundle";
    return kNoSeqNum;
  }
  const std::int64_t n = std::visit([](const auto& p) { return p.seqNum; }, *ptr_);
  if (n < kNoSeqNum) {
    DROSK_LOG(ERR) << "Sequence number in invalid state: " << n;
    return kNoSeqNum;
  }
  return n;
}

namespace detail {

std::int64_t addFdBundleSeqNum(std::int64_t a, std::int64_t b) noexcept {
  if (a < 0 || b < 0) {
    DROSK_LOG(ERR) << "Inputs must be nonnegative, got " << a << " + " << b;
    return FdBundle::kNoSeqNum;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Numbers wrap from the largest int64 to 0 and so stay nonnegative. With a = kMax and b = 1, a
  // is above kMax - 1, and the result is kMax - (kMax - 1) - 1 = 0; with b = 3 it is 2.
  if (a > kMax - b) return a - (kMax - b) - 1;  // a + b - 2^63 without overflow
  return a + b;
}

}  // namespace detail

// ---- the socket ------------------------------------------------------------

IoFdSocket::IoFdSocket(IoLoop* loop) : IoSocket(loop) { setUpCallbacks(); }

IoFdSocket::IoFdSocket(IoLoop* loop, const SocketAddress& address, std::uint32_t connectTimeout)
    : IoSocket(loop) {
  // Registered before connecting, so the descriptor callbacks are in place before the connection
  // can carry any data.
  setUpCallbacks();
  connect(nullptr, address, int(connectTimeout), emptySocketOptionMap, anyAddress(), "");
}

IoFdSocket::IoFdSocket(IoLoop* loop, NetworkSocket fd, const SocketAddress* peerAddress)
    : IoSocket(loop, fd, 0, peerAddress) {
  setUpCallbacks();
}

// What is taken over goes through the base class. The descriptor queue and the counters of this
// object start fresh, even if the given socket was itself an IoFdSocket; swapFdReadStateWith is
// the way to carry the receive side over.
IoFdSocket::IoFdSocket(DoesNotMoveFdSocketState, IoSocket* socket) : IoSocket(socket) {
  setUpCallbacks();
}

IoFdSocket::IoFdSocket(DoesNotMoveFdSocketState, IoSocket::UniquePtr socket)
    : IoSocket(std::move(socket)) {
  setUpCallbacks();
}

IoFdSocket::~IoFdSocket() = default;

void IoFdSocket::setUpCallbacks() noexcept {
  // The calls name the base class because this class overrides both setters to refuse; an
  // unqualified call would only log an error and register nothing.
  IoSocket::setSendMsgParamCB(&sendMsgCob_);
  IoSocket::setReadAncillaryDataCB(&readAncillaryDataCob_);
}

// The socket's own callbacks carry the descriptors; replacing them would
// lose every descriptor in flight.
void IoFdSocket::setReadAncillaryDataCB(ReadAncillaryDataCallback*) {
  DROSK_LOG(ERR) << "IoFdSocket::setReadAncillaryDataCB is forbidden";
}
void IoFdSocket::setSendMsgParamCB(SendMsgParamsCallback*) {
  DROSK_LOG(ERR) << "IoFdSocket::setSendMsgParamCB is forbidden";
}

// Reserves one number per descriptor: with the counter at 5, a bundle of 3 gets number 5 and the
// counter moves to 8. The write itself checks against a second counter, sendFdsSeqNum_, which
// moves only in writeChainWithFds.
std::int64_t IoFdSocket::injectSocketSeqNumIntoFdsToSend(FdBundle* fds) {
  if (fds->empty()) {
    DROSK_LOG(ERR) << "Cannot inject sequence number into empty SocketFDs";
    return FdBundle::kNoSeqNum;
  }
  const std::int64_t seqNum = allocatedToSendFdsSeqNum_;
  fds->setFdSocketSeqNumOnce(seqNum);
  allocatedToSendFdsSeqNum_ = detail::addFdBundleSeqNum(allocatedToSendFdsSeqNum_, std::int64_t(fds->size()));
  return seqNum;
}

bool IoFdSocket::returnSocketSeqNumOfUnsentFds(FdBundle* fds) {
  if (fds == nullptr || fds->empty()) return false;
  const std::int64_t seqNum = fds->getFdSocketSeqNum();
  if (seqNum == FdBundle::kNoSeqNum) return false;
  // Only the bundle numbered last can give its numbers back. A bundle of 3 numbered 5 fits while
  // the counter is 8, and the counter returns to 5; if 2 more were numbered since, the counter is
  // 10 and the return is refused, as it would hand out numbers 8 and 9 twice.
  if (detail::addFdBundleSeqNum(seqNum, std::int64_t(fds->size())) != allocatedToSendFdsSeqNum_) {
    DROSK_LOG(ERR) << "Cannot return sequence number " << seqNum << " of " << fds->size()
                   << " FDs: the socket numbered FDs up to " << allocatedToSendFdsSeqNum_ << " since";
    return false;
  }
  allocatedToSendFdsSeqNum_ = seqNum;
  // Without a number, writeChainWithFds refuses the bundle until it is numbered again.
  fds->setFdSocketSeqNumOnce(FdBundle::kNoSeqNum);
  return true;
}

void IoFdSocket::failWriteWithFds(const std::string& message, WriteCallback* callback) {
  // Keeps the socket alive until failWrite is done, as the write callback may destroy it.
  DestructorGuard dg(this);
  failWrite("writeChainWithFds", callback, 0,
            IoSocketException(IoSocketException::BAD_ARGS, withAddr(message)));
}

void IoFdSocket::writeChainWithFds(WriteCallback* callback, std::unique_ptr<IoChunk> buf,
                                   FdBundle fds, WriteFlags flags) {
  if (fds.empty()) {
    writeChain(callback, std::move(buf), flags);
    return;
  }
  // Control data needs at least one byte of ordinary data to travel with on a stream socket, so a
  // missing or zero-length chain is refused before the bundle is opened.
  if (!buf || buf->computeChainDataLength() == 0) {
    failWriteWithFds("Cannot send FDs without at least 1 data byte", callback);
    return;
  }
  auto toSend = fds.releaseToSendAndSeqNum();
  // Empty bundles took the plain path above, so nullopt here means the bundle held received
  // descriptors, which are closed by now.
  if (!toSend) {
    failWriteWithFds("Cannot send `FdBundle` that is in `Received` state", callback);
    return;
  }
  const std::int64_t seqNum = toSend->second;
  if (seqNum == FdBundle::kNoSeqNum) {
    failWriteWithFds("Sequence number must be set to send FDs", callback);
    return;
  }
  // Bundles have to be written in the order they were numbered, since the receiver counts them in
  // arrival order. If bundles 5 and 8 were numbered and 8 is written first, it meets a counter of
  // 5 and fails.
  if (seqNum != sendFdsSeqNum_) {
    failWriteWithFds(formatToString("SeqNum of FDs did not match that of socket: {} vs {}",
                                    seqNum, sendFdsSeqNum_),
                     callback);
    return;
  }
  sendFdsSeqNum_ = detail::addFdBundleSeqNum(seqNum, std::int64_t(toSend->first.size()));
  // The tag is the address of the chain's first buffer, so it is taken before buf is moved into
  // writeChain. Registration comes first because the socket looks the descriptors up by that tag
  // when it sends.
  if (!sendMsgCob_.registerFdsForWriteTag(WriteRequestTag{buf.get()}, std::move(toSend->first))) {
    failWriteWithFds("Buffer was already owned by this socket", callback);
    return;
  }
  writeChain(callback, std::move(buf), flags);
}

FdBundle IoFdSocket::popNextReceivedFds() {
  if (fdsQueue_.empty()) return FdBundle();
  FdBundle next = std::move(fdsQueue_.front().fds);
  fdsQueue_.pop_front();
  // The count must follow the queue exactly, since the limit on unclaimed descriptors is checked
  // against it.
  queuedFdCount_ -= next.size();
  return next;
}

void IoFdSocket::setUnclaimedFdLimit(std::size_t limit, std::string name) {
  // Applies to descriptors that arrive from now on; those already queued stay even if they exceed
  // the new limit. The name is used in the error text.
  unclaimedFdLimit_ = limit;
  unclaimedFdLimitName_ = std::move(name);
}

FdBundle IoFdSocket::popReceivedFdsOfMessageAt(std::uint64_t offset, std::int64_t seqNum) {
  // Bundles whose read began after the message's first byte came with later
  // messages.
  auto candidatesEnd = fdsQueue_.begin();
  while (candidatesEnd != fdsQueue_.end() && candidatesEnd->readStart <= offset) ++candidatesEnd;
  // From here on candidatesEnd also stands for "nothing chosen", even when later bundles follow it
  // in the queue.
  auto chosen = candidatesEnd;
  // An exact sequence number wins over position. If none matches, the last candidate is taken,
  // provided its read reached past the offset: with reads 0 to 100 and 100 to 180, offset 120
  // picks the second bundle, while offset 190 picks none.
  for (auto it = fdsQueue_.begin(); it != candidatesEnd; ++it) {
    if (it->fds.getFdSocketSeqNum() == seqNum) {
      chosen = it;
      break;
    }
  }
  if (chosen != candidatesEnd) {
    // The bundles written before this one went with messages that began
    // before this message.
    for (auto it = fdsQueue_.begin(); it != chosen; ++it) it->windowEnd = std::min(it->windowEnd, offset);
  } else if (candidatesEnd != fdsQueue_.begin() && std::prev(candidatesEnd)->readEnd > offset) {
    chosen = std::prev(candidatesEnd);
  }
  if (chosen == candidatesEnd) return FdBundle();
  FdBundle taken = std::move(chosen->fds);
  fdsQueue_.erase(chosen);
  queuedFdCount_ -= taken.size();
  return taken;
}

// The bundles keep the positions they arrived at on the socket they came
// from.
void IoFdSocket::swapFdReadStateWith(IoFdSocket* other) {
  // Queue, count and next number belong together and move as one. lastReadEnd_ stays, because it
  // is compared with each socket's own received byte counter, and so does the limit.
  std::swap(fdsQueue_, other->fdsQueue_);
  std::swap(queuedFdCount_, other->queuedFdCount_);
  std::swap(receiveFdsSeqNum_, other->receiveFdsSeqNum_);
}

void IoFdSocket::releaseIoChunk(std::unique_ptr<IoChunk> buf, ReleaseIoChunkCallback* callback) {
  // Done while buf still gives its address. An entry left behind would hold its descriptors open
  // and make registration fail for a later buffer allocated at the same address.
  if (buf) sendMsgCob_.destroyFdsForWriteTag(WriteRequestTag{buf.get()});
  IoSocket::releaseIoChunk(std::move(buf), callback);
}

// ---- sending the descriptors ----------------------------------------------

std::uint32_t IoFdSocket::FdSendMsgParamsCallback::getAncillaryDataSize(WriteFlags, WriteRequestTag tag,
                                                                        bool) noexcept {
  auto it = writeTagToFds_.find(tag);
  if (it == writeTagToFds_.end()) return 0;
  // Covers header, data and trailing padding. On 64-bit Linux, 3 descriptors are 12 bytes of data
  // and take 32 bytes here.
  return std::uint32_t(CMSG_SPACE(sizeof(int) * it->second.size()));
}

void IoFdSocket::FdSendMsgParamsCallback::getAncillaryData(WriteFlags, void* data, WriteRequestTag tag,
                                                           bool) noexcept {
  // The socket asks only for tags whose size it was told was not 0.
  auto it = writeTagToFds_.find(tag);
  // Has to give the same size as getAncillaryDataSize, which told the socket how much room to
  // provide. The entry stays in the map, so the descriptors can be asked for again if nothing was
  // sent.
  const std::size_t cmsgSpace = it == writeTagToFds_.end() ? 0 : CMSG_SPACE(sizeof(int) * it->second.size());
  if (cmsgSpace == 0) io_detail::checkFailed("0 != cmsgSpace ");
  const auto& fds = it->second;
  msghdr msg{};
  msg.msg_control = data;
  msg.msg_controllen = cmsgSpace;
  cmsghdr* cmsg = data != nullptr ? CMSG_FIRSTHDR(&msg) : nullptr;
  if (cmsg == nullptr) io_detail::logFatalText("'cmsg' Must be non NULL");
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  // The length without trailing padding, as the receiver derives the count from it. For 3
  // descriptors on 64-bit Linux it is 28; the padded 32 would read as 4 descriptors.
  cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  auto* out = reinterpret_cast<unsigned char*>(CMSG_DATA(cmsg));
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const int fd = fds[i]->fd();
    // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for an int.
    std::memcpy(out + i * sizeof(int), &fd, sizeof(int));
  }
  DROSK_VLOG(4) << "this=" << this << ", getAncillaryData() sending " << fds.size() << " FDs";
}

void IoFdSocket::FdSendMsgParamsCallback::wroteBytes(WriteRequestTag tag) noexcept {
  // The descriptors went with these bytes; the references go now.
  auto it = writeTagToFds_.find(tag);
  if (it == writeTagToFds_.end()) {
    DROSK_LOG(ERR) << "wroteBytes without a matching `getAncillaryData`?";
    return;
  }
  DROSK_VLOG(5) << "this=" << this << ", FdSendMsgParamsCallback::wroteBytes() on " << it->second.size()
                << " FDs for tag " << tag.buf;
  // With the entry gone, the rest of a partly written buffer reports size 0, so the descriptors
  // are not sent a second time.
  writeTagToFds_.erase(it);
}

bool IoFdSocket::FdSendMsgParamsCallback::registerFdsForWriteTag(WriteRequestTag tag,
                                                                 FdBundle::ToSendFds&& fds) {
  if (tag.buf == nullptr) return false;
  const std::size_t n = fds.size();
  // Fails when the buffer already has descriptors waiting. The caller must not use fds afterwards
  // either way, as they may have been moved from.
  if (!writeTagToFds_.emplace(tag, std::move(fds)).second) return false;
  DROSK_VLOG(5) << "this=" << this << ", registerFdsForWriteTag() on " << n << " FDs for tag " << tag.buf;
  return true;
}

void IoFdSocket::FdSendMsgParamsCallback::destroyFdsForWriteTag(WriteRequestTag tag) noexcept {
  auto it = writeTagToFds_.find(tag);
  if (it == writeTagToFds_.end()) return;
  DROSK_VLOG(5) << "this=" << this << ", destroyFdsForWriteTag() on " << it->second.size() << " FDs for tag "
                << tag.buf;
  writeTagToFds_.erase(it);
}

// ---- receiving the descriptors --------------------------------------------

std::optional<IoSocketException> IoFdSocket::FdReadAncillaryDataCallback::ancillaryData(
    msghdr& msg) noexcept {
  // Failures are reported through failRead inside this call, not through the return value.
  socket_->enqueueFdsFromAncillaryData(msg);
  return std::nullopt;
}

void IoFdSocket::enqueueFdsFromAncillaryData(msghdr& msg) noexcept {
  // Called after each read that returned data, once its bytes are counted:
  // the read's bytes are those counted since the previous call.
  const std::uint64_t readStart = std::min(lastReadEnd_, getRawBytesReceived());
  const std::uint64_t readEnd = getRawBytesReceived();
  // Moves on for reads without descriptors too, so the next range covers just the next read: a
  // counter going from 100 to 180 gives 100 to 180.
  lastReadEnd_ = readEnd;
  // Every descriptor the kernel placed in the control buffer is owned from
  // here on, so that none stays open when the message is refused.
  FdBundle::ReceivedFds fds;
  bool malformed = false;
  if (msg.msg_control != nullptr && msg.msg_controllen >= sizeof(cmsghdr)) {
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
      if (cmsg->cmsg_level != SOL_SOCKET) {
        DROSK_LOG(ERR) << "Unexpected cmsg_level=" << cmsg->cmsg_level;
        malformed = true;
        // The walk goes on after a bad header, so descriptors in later headers are still taken
        // over and then closed.
        continue;
      }
      if (cmsg->cmsg_type != SCM_RIGHTS) {
        DROSK_LOG(ERR) << "Unexpected cmsg_type=" << cmsg->cmsg_type;
        malformed = true;
        continue;
      }
      if (cmsg->cmsg_len < CMSG_LEN(sizeof(int))) {
        DROSK_LOG(ERR) << "Got truncated SCM_RIGHTS message: length=" << cmsg->cmsg_len;
        malformed = true;
        continue;
      }
      // CMSG_LEN(0) is the header alone: on 64-bit Linux a cmsg_len of 28 leaves 12 bytes, or 3
      // descriptors.
      const std::size_t payload = cmsg->cmsg_len - CMSG_LEN(0);
      if (payload % sizeof(int) != 0) {
        DROSK_LOG(ERR) << "Non-integer number of file descriptors: size=" << payload;
        // No skip here: the whole ints are still taken, so 14 bytes yield 3 descriptors, which are
        // closed when the message is refused below.
        malformed = true;
      }
      // A length past the buffer's end (a truncated message) is cut to it.
      const auto* data = reinterpret_cast<const unsigned char*>(CMSG_DATA(cmsg));
      const auto* end = static_cast<const unsigned char*>(msg.msg_control) + msg.msg_controllen;
      std::size_t count = std::min<std::size_t>(payload, std::size_t(end - data)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
        if (fd >= 0) fds.emplace_back(fd, true);
      }
    }
  }

  // Tested before malformed, because truncation can itself leave a damaged header and this error
  // tells the cause more exactly.
  if (msg.msg_flags & MSG_CTRUNC) {
    // The kernel fills the control space unless it cannot place a
    // descriptor in this process's table: fewer than fit means the table
    // is full, not that the space was short.
    const std::size_t taken = fds.size();
    fds.clear();
    const std::string text =
        taken < kMaxFdsPerMessage
            ? formatToString("Got MSG_CTRUNC because this process's descriptor table is full: the peer passed more "
                             "descriptors than could be opened ({} opened, all closed)",
                             taken)
            : std::string("Got MSG_CTRUNC because the `IoFdSocket` buffer was too small");
    failRead("enqueueFdsFromAncillaryData", IoSocketException(IoSocketException::INTERNAL_ERROR, text));
    return;
  }
  if (malformed) {
    fds.clear();
    failRead("enqueueFdsFromAncillaryData",
             IoSocketException(IoSocketException::INTERNAL_ERROR,
                               "Failed to read FDs from msghdr.msg_control"));
    return;
  }
  if (fds.empty()) return;
  const std::size_t count = fds.size();
  // The first test keeps the subtraction from wrapping below zero, and subtracting avoids an
  // overflowing sum. With a limit of 10 and 8 held, 2 more pass (8 is not above 8) and 3 are
  // refused (8 is above 7).
  if (count > unclaimedFdLimit_ || queuedFdCount_ > unclaimedFdLimit_ - count) {
    fds.clear();
    failRead("enqueueFdsFromAncillaryData",
             IoSocketException(IoSocketException::INTERNAL_ERROR,
                               formatToString("The peer passed more descriptors than anything claimed: {} held "
                                              "unclaimed and {} more would pass the limit of {} ({})",
                                              queuedFdCount_, count, unclaimedFdLimit_, unclaimedFdLimitName_)));
    return;
  }
  FdBundle bundle(std::move(fds));
  // Advances by the descriptor count just as injectSocketSeqNumIntoFdsToSend does on the sending
  // side, which is what lets a number named by the peer find its bundle here.
  const std::int64_t seqNum = receiveFdsSeqNum_;
  bundle.setFdSocketSeqNumOnce(seqNum);
  receiveFdsSeqNum_ = detail::addFdBundleSeqNum(receiveFdsSeqNum_, std::int64_t(count));
  DROSK_VLOG(4) << "this=" << this << ", enqueueFdsFromAncillaryData() got " << count << " FDs with seq num "
                << seqNum << ", prev queue size " << fdsQueue_.size();
  // The previous bundle's write ended before this one's began.
  if (!fdsQueue_.empty()) fdsQueue_.back().windowEnd = std::min(fdsQueue_.back().windowEnd, readEnd);
  // Appending keeps the queue in read order, which popReceivedFdsOfMessageAt needs to stop at the
  // first bundle that began too late.
  fdsQueue_.push_back(Received{std::move(bundle), readStart, readEnd});
  queuedFdCount_ += count;
}

}  // namespace drosk
