// A stream socket over a Unix-domain connection that also carries open
// descriptors: each write may take one bundle along as SCM_RIGHTS data,
// and every received message's descriptors are queued as one bundle,
// together with where in the received byte stream it arrived. Bundle
// numbers count descriptors, so sender and receiver agree on them without
// sending them through this socket.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <unordered_map>

#include "drosk/io/async/FdBundle.h"
#include "drosk/io/async/IoSocket.h"

namespace drosk {

class IoFdSocket : public IoSocket {
 public:
  struct DoesNotMoveFdSocketState {};

  explicit IoFdSocket(IoLoop* loop);
  IoFdSocket(IoLoop* loop, const SocketAddress& address, std::uint32_t connectTimeout = 0);
  IoFdSocket(IoLoop* loop, NetworkSocket fd, const SocketAddress* peerAddress = nullptr);
  IoFdSocket(DoesNotMoveFdSocketState, IoSocket* socket);
  IoFdSocket(DoesNotMoveFdSocketState, IoSocket::UniquePtr socket);

  using UniquePtr = std::unique_ptr<IoFdSocket, void (*)(IoFdSocket*)>;
  static UniquePtr newSocket(IoLoop* loop, NetworkSocket fd) {
    return UniquePtr(new IoFdSocket(loop, fd), [](IoFdSocket* s) { s->destroy(); });
  }

  // Gives the bundle the next number and returns it; -1 for an empty one.
  std::int64_t injectSocketSeqNumIntoFdsToSend(FdBundle* fds);
  // Takes back the number of a bundle that will never be written, so the
  // next bundle numbered gets it and the written sequence has no gap. Only
  // the last bundle numbered can give its number back (a later one already
  // carries the numbers after it); true when it did, and the bundle is then
  // unnumbered.
  bool returnSocketSeqNumOfUnsentFds(FdBundle* fds);
  // Writes buf with the bundle's descriptors; a bundle must carry the
  // number the socket expects next and at least one data byte.
  virtual void writeChainWithFds(WriteCallback* callback, std::unique_ptr<IoChunk> buf,
                                 FdBundle fds, WriteFlags flags = WriteFlags::NONE);
  // The oldest received bundle, or an empty one.
  FdBundle popNextReceivedFds();
  // The bundle that came with the message whose first byte is at `offset`
  // in the received byte stream (counted as getRawBytesReceived counts),
  // which the message announces as numbered `seqNum`. A sender passes a
  // message's descriptors with the message's own bytes, or with an earlier
  // part of the same write, so they came with a read that began at or
  // before `offset`: of those bundles, the one numbered `seqNum`. When none
  // is, the bundle that came with the read holding byte `offset` (which the
  // caller then finds does not match), else an empty one. So a bundle that
  // arrived after the message began is never handed to it, nor an earlier
  // message's bundle under another number, whatever order the messages'
  // announcements are read in.
  // A bundle claimed under its number also tells that the bundles before
  // it can be claimed only by messages that began before this one (a sender
  // numbers its bundles in the order it writes them).
  FdBundle popReceivedFdsOfMessageAt(std::uint64_t offset, std::int64_t seqNum);
  void swapFdReadStateWith(IoFdSocket* other);

  // Closes the received bundles no message can claim any more. By the
  // rule above, a bundle can go only to a message that began in
  // [its read's start, its window's end): the window ends where the next
  // bundle's read ends (the bundle's write ended before the next one began)
  // or where a message that claimed a later-numbered bundle began. Once
  // every message beginning before `parsedEnd` has been seen, a bundle
  // whose window ends there is closed unless `mayClaim(start, end)` says
  // a message that began in that range has not yet settled what it
  // announces. Returns how many descriptors it closed.
  template <class MayClaim>
  std::size_t closeUnclaimableFds(std::uint64_t parsedEnd, MayClaim&& mayClaim) {
    std::size_t closed = 0;
    for (auto it = fdsQueue_.begin(); it != fdsQueue_.end();) {
      if (it->windowEnd <= parsedEnd && !mayClaim(it->readStart, it->windowEnd)) {
        closed += it->fds.size();
        queuedFdCount_ -= it->fds.size();
        it = fdsQueue_.erase(it);
      } else {
        ++it;
      }
    }
    return closed;
  }

  // The most descriptors the socket keeps received and not yet taken; a
  // read that would pass it fails (its descriptors closed) with an error
  // that names `name`, the setting it comes from. Unbounded by default.
  void setUnclaimedFdLimit(std::size_t limit, std::string name);

  std::size_t receivedBundleCount() const noexcept { return fdsQueue_.size(); }
  // Descriptors received and not yet taken.
  std::size_t receivedFdCount() const noexcept { return queuedFdCount_; }
  std::int64_t getSendSeqNum() const noexcept { return sendFdsSeqNum_; }

  // This socket's own callbacks stay installed: both are refused.
  void setReadAncillaryDataCB(ReadAncillaryDataCallback* callback) override;
  void setSendMsgParamCB(SendMsgParamsCallback* callback) override;
  using IoSocket::releaseIoChunk;
  void releaseIoChunk(std::unique_ptr<IoChunk> buf, ReleaseIoChunkCallback* callback) override;

  // Control space for the descriptors of one received message; a message
  // with more than fit arrives truncated and fails the read.
  static constexpr std::size_t kCtrlBufferSize = 1024;
  // How many descriptors that space holds.
  static constexpr std::size_t kMaxFdsPerMessage = (kCtrlBufferSize - sizeof(cmsghdr)) / sizeof(int);

 protected:
  ~IoFdSocket() override;

 private:
  class FdSendMsgParamsCallback : public SendMsgParamsCallback {
   public:
    void getAncillaryData(WriteFlags flags, void* data, WriteRequestTag tag,
                          bool byteEventsEnabled) noexcept override;
    std::uint32_t getAncillaryDataSize(WriteFlags flags, WriteRequestTag tag,
                                       bool byteEventsEnabled) noexcept override;
    void wroteBytes(WriteRequestTag tag) noexcept override;
    bool registerFdsForWriteTag(WriteRequestTag tag, FdBundle::ToSendFds&& fds);
    void destroyFdsForWriteTag(WriteRequestTag tag) noexcept;

   private:
    std::unordered_map<WriteRequestTag, FdBundle::ToSendFds, WriteRequestTag::Hash> writeTagToFds_;
  };

  class FdReadAncillaryDataCallback : public ReadAncillaryDataCallback {
   public:
    explicit FdReadAncillaryDataCallback(IoFdSocket* socket) : socket_(socket) {}
    std::optional<IoSocketException> ancillaryData(msghdr& msg) noexcept override;
    MutableByteRange getAncillaryDataCtrlBuffer() override {
      return MutableByteRange(ancillaryDataCtrlBuffer_, sizeof(ancillaryDataCtrlBuffer_));
    }

   private:
    IoFdSocket* socket_;
    alignas(cmsghdr) std::uint8_t ancillaryDataCtrlBuffer_[kCtrlBufferSize];
  };

  void setUpCallbacks() noexcept;
  void enqueueFdsFromAncillaryData(msghdr& msg) noexcept;
  void failWriteWithFds(const std::string& message, WriteCallback* callback);

  // A received bundle and the bytes of the read it came with: [readStart,
  // readEnd) in the received byte stream.
  struct Received {
    FdBundle fds;
    std::uint64_t readStart = 0;
    std::uint64_t readEnd = 0;
    // Messages that begin here or later cannot claim it.
    std::uint64_t windowEnd = std::numeric_limits<std::uint64_t>::max();
  };

  FdSendMsgParamsCallback sendMsgCob_;
  // In arrival order, so readStart and readEnd only grow.
  std::deque<Received> fdsQueue_;
  std::size_t queuedFdCount_ = 0;
  std::size_t unclaimedFdLimit_ = std::numeric_limits<std::size_t>::max();
  std::string unclaimedFdLimitName_;
  // The received byte count when the previous read was handled.
  std::uint64_t lastReadEnd_ = 0;
  FdReadAncillaryDataCallback readAncillaryDataCob_{this};
  std::int64_t allocatedToSendFdsSeqNum_ = 0;
  std::int64_t sendFdsSeqNum_ = 0;
  std::int64_t receiveFdsSeqNum_ = 0;
};

}  // namespace drosk
