// The non-blocking stream socket bound to one event loop. It connects
// without blocking, delivers incoming bytes to a read callback, queues
// writes it cannot finish at once, and on any failure tells every
// outstanding callback in a fixed order: the failing operation's own
// callback, then the connect callback, the queued writes front to back,
// then the reader. Everything happens on the loop's thread.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drosk/Expected.h"
#include "drosk/ObserverContainer.h"
#include "drosk/SmallVector.h"
#include "drosk/io/SocketOptionMap.h"
#include "drosk/io/async/EventHandler.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoTimeout.h"
#include "drosk/io/async/IoTransport.h"
#include "drosk/io/async/IoUringHandles.h"
#include "drosk/io/async/WriteQueue.h"
#include "drosk/net/NetOpsDispatcher.h"
#include "drosk/net/TcpInfo.h"

namespace drosk {

class ShutdownSocketSet;

class IoSocket;

// What outside code may watch of a socket through its observer container.
class IoSocketObserverInterface {
 public:
  enum class Events : std::uint8_t {};
  virtual ~IoSocketObserverInterface() = default;
  virtual void onClose(IoSocket*) noexcept {}
  virtual void onConnectAttempt(IoSocket*) noexcept {}
  virtual void onConnectSuccess(IoSocket*) noexcept {}
  virtual void onConnectError(IoSocket*, const IoSocketException&) noexcept {}
  virtual void onIoLoopAttach(IoSocket*, IoLoop*) noexcept {}
  virtual void onIoLoopDetach(IoSocket*, IoLoop*) noexcept {}
  virtual void onDescriptorDetach(IoSocket*) noexcept {}
  virtual void onDescriptorAttach(IoSocket*) noexcept {}
};

class IoSocketObserverContainer : public ObserverContainer<IoSocketObserverInterface, IoSocket> {
 public:
  using ObserverContainer::ObserverContainer;
};

// The socket answers the completion calls of a completion ring too, though
// it never submits to one here (no loop runs a ring): a connect's success
// or time-out, a send's progress, end or failure, a receive's bytes, end of
// stream or failure, each handled as the readiness paths handle it.
class IoSocket : public IoSocketTransport,
                 public IoUringConnectCallback,
                 public IoUringSendCallback,
                 public IoUringRecvCallback {
 public:
  using UniquePtr = std::unique_ptr<IoSocket, void (*)(IoSocket*)>;

  enum class StateEnum : std::uint8_t {
    Uninitialized = 0,
    Connecting = 1,
    Established = 2,
    Closed = 3,
    Error = 4,
    FastOpen = 5,
  };

  enum ShutdownFlags : std::uint8_t {
    SHUT_WRITE_PENDING = 0x01,
    SHUT_WRITE = 0x02,
    SHUT_READ = 0x04,
  };

  // Result of one read: a count, or READ_EOF, READ_ERROR, READ_BLOCKING.
  enum ReadResultCode : std::int8_t {
    READ_EOF = 0,
    READ_ERROR = -1,
    READ_BLOCKING = -2,
    READ_NO_ERROR = -3,
    READ_ASYNC = -4,
  };

  static constexpr std::size_t kMaxAncillaryDataSize = 20480;
  static constexpr std::size_t kMaxIovPerSend = ::drosk::kMaxIovPerSend;

  // Identity of one write for its ancillary data: the write's buffer chain
  // (null for plain writes).
  struct WriteRequestTag {
    const IoChunk* buf = nullptr;
    friend bool operator==(const WriteRequestTag& a, const WriteRequestTag& b) noexcept {
      return a.buf == b.buf;
    }
    struct Hash {
      std::size_t operator()(const WriteRequestTag& t) const noexcept {
        return std::hash<const void*>()(t.buf);
      }
    };
  };

  class SendMsgParamsCallback {
   public:
    virtual ~SendMsgParamsCallback() = default;
    virtual void getAncillaryData(WriteFlags /*flags*/, void* /*data*/, WriteRequestTag /*tag*/,
                                  bool /*byteEventsEnabled*/) noexcept {}
    virtual std::uint32_t getAncillaryDataSize(WriteFlags /*flags*/, WriteRequestTag /*tag*/,
                                               bool /*byteEventsEnabled*/) noexcept {
      return 0;
    }
    virtual void wroteBytes(WriteRequestTag /*tag*/) noexcept {}

    int getFlags(WriteFlags flags, bool zeroCopyEnabled) noexcept {
      return getFlagsImpl(flags, getDefaultFlags(flags, zeroCopyEnabled));
    }

   protected:
    virtual int getFlagsImpl(WriteFlags /*flags*/, int defaultFlags) noexcept { return defaultFlags; }
    static int getDefaultFlags(WriteFlags flags, bool zeroCopyEnabled) noexcept;
  };

  class ReadAncillaryDataCallback {
   public:
    virtual ~ReadAncillaryDataCallback() = default;
    // A failure to report; nothing when the data was taken.
    virtual std::optional<IoSocketException> ancillaryData(msghdr& msg) noexcept = 0;
    virtual MutableByteRange getAncillaryDataCtrlBuffer() = 0;
  };

  class ErrMessageCallback {
   public:
    virtual ~ErrMessageCallback() = default;
    virtual void errMessage(const cmsghdr& cmsg) noexcept = 0;
    virtual void errMessageError(const IoSocketException& ex) noexcept = 0;
  };

  // Told about the socket's life; not owned by the socket.
  // What a send is about to write, for observers that asked to see it:
  // the raw byte offsets of its first and last byte, its flags and when.
  struct PrewriteRequest {
    std::uint64_t startOffset;
    std::uint64_t endOffset;
    WriteFlags writeFlags;
    std::chrono::steady_clock::time_point ts;
  };
  // What the observers ask of that send: flags to add, and an earlier raw
  // offset to end it at (the smallest asked wins).
  class PrewriteRequestContainer {
   public:
    void addWriteFlags(WriteFlags flags) noexcept { writeFlagsToAdd_ = writeFlagsToAdd_ | flags; }
    void splitAtOffset(std::uint64_t offset) noexcept {
      if (!splitOffset_ || offset < *splitOffset_) splitOffset_ = offset;
    }
    WriteFlags writeFlagsToAdd() const noexcept { return writeFlagsToAdd_; }
    const std::optional<std::uint64_t>& splitOffset() const noexcept { return splitOffset_; }

   private:
    WriteFlags writeFlagsToAdd_ = WriteFlags::NONE;
    std::optional<std::uint64_t> splitOffset_;
  };

  class BasicLifecycleObserver {
   public:
    struct Config {
      bool byteEvents;
      bool prewrite;
    };
    BasicLifecycleObserver() : config_{false, false} {}
    explicit BasicLifecycleObserver(Config config) : config_(config) {}
    virtual ~BasicLifecycleObserver() = default;
    const Config& getConfig() const noexcept { return config_; }

    virtual void onClose(IoSocket*) noexcept {}
    virtual void onConnectAttempt(IoSocket*) noexcept {}
    virtual void onConnectSuccess(IoSocket*) noexcept {}
    virtual void onConnectError(IoSocket*, const IoSocketException&) noexcept {}
    virtual void onIoLoopAttach(IoSocket*, IoLoop*) noexcept {}
    virtual void onIoLoopDetach(IoSocket*, IoLoop*) noexcept {}
    virtual void onByteEventsEnabled(IoSocket*) noexcept {}
    virtual void onByteEventsUnavailable(IoSocket*, const IoSocketException&) noexcept {}
    virtual void onPrewrite(IoSocket*, const PrewriteRequest&, PrewriteRequestContainer&) noexcept {}
    virtual void onDescriptorDetach(IoSocket*) noexcept {}
    virtual void onDescriptorAttach(IoSocket*) noexcept {}
    virtual void onMove(IoSocket* /*oldSocket*/, IoSocket* /*newSocket*/) noexcept {}
    virtual void onObserverAttach(IoSocket*) noexcept {}
    virtual void onObserverDetach(IoSocket*) noexcept {}
    virtual void onDestroy(IoSocket*) noexcept {}

   private:
    Config config_;
  };

  // The bind argument of connect: an address to bind to, or a descriptor
  // that is already bound.
  using BindArg = std::variant<SocketAddress, NetworkSocket>;

  // One queued write. Released only through destroy().
  class WriteRequest {
   public:
    WriteRequest(IoSocket* socket, WriteCallback* callback) : socket_(socket), callback_(callback) {}
    virtual void start() {}
    virtual void destroy() = 0;
    // A negative count with errno on failure (or with an exception).
    struct WriteResult {
      std::int64_t writeReturn;
      std::unique_ptr<const IoSocketException> exception;
    };
    virtual WriteResult performWrite() = 0;
    virtual void consume() = 0;
    virtual bool isComplete() = 0;

    WriteRequest* getNext() const noexcept { return next_; }
    WriteCallback* getCallback() const noexcept { return callback_; }
    std::uint64_t getTotalBytesWritten() const noexcept { return totalBytesWritten_; }
    void append(WriteRequest* next) noexcept { next_ = next; }
    bool writeStartingReported() const noexcept { return writeStartingReported_; }
    void setWriteStartingReported() noexcept { writeStartingReported_ = true; }

   protected:
    virtual ~WriteRequest() = default;
    IoSocket* socket_;
    WriteRequest* next_ = nullptr;
    WriteCallback* callback_;
    std::uint64_t totalBytesWritten_ = 0;
    bool writeStartingReported_ = false;
  };

  IoSocket();
  explicit IoSocket(IoLoop* loop);
  IoSocket(IoLoop* loop, const SocketAddress& address, std::uint32_t connectTimeout = 0,
           bool useZeroCopy = false);
  IoSocket(IoLoop* loop, const std::string& ip, std::uint16_t port,
           std::uint32_t connectTimeout = 0, bool useZeroCopy = false);
  IoSocket(IoLoop* loop, NetworkSocket fd, std::uint32_t zeroCopyBufId = 0,
           const SocketAddress* peerAddress = nullptr,
           std::optional<std::chrono::steady_clock::time_point> establishedTime = std::nullopt);
  // Takes the other socket's connection; the other ends closed without a
  // descriptor.
  explicit IoSocket(IoSocket* oldSocket);
  explicit IoSocket(UniquePtr oldSocket);

  static UniquePtr newSocket(IoLoop* loop) { return UniquePtr(new IoSocket(loop), destroyer); }
  static UniquePtr newSocket(IoLoop* loop, NetworkSocket fd) {
    return UniquePtr(new IoSocket(loop, fd), destroyer);
  }
  static UniquePtr newSocket(IoLoop* loop, const SocketAddress& address,
                             std::uint32_t connectTimeout = 0) {
    return UniquePtr(new IoSocket(loop, address, connectTimeout), destroyer);
  }
  static void destroyer(IoSocket* s) { s->destroy(); }

  void destroy() override;

  // Connecting.
  virtual void connect(ConnectCallback* callback, const SocketAddress& address, int timeout = 0,
                       const SocketOptionMap& options = emptySocketOptionMap,
                       const BindArg& bindArg = anyAddress(), const std::string& ifName = "");
  void connect(ConnectCallback* callback, const std::string& ip, std::uint16_t port,
               int timeout = 0, const SocketOptionMap& options = emptySocketOptionMap);
  virtual void cancelConnect();

  // Closing.
  void close() override;
  void closeNow() override;
  void closeWithReset() override;
  void shutdownWrite() override;
  void shutdownWriteNow() override;
  virtual NetworkSocket detachNetworkSocket();

  // State.
  bool good() const override;
  bool readable() const override;
  bool writable() const override;
  bool isPending() const override;
  bool connecting() const override { return state_ == StateEnum::Connecting; }
  bool error() const override { return state_ == StateEnum::Error; }
  virtual bool hangup() const { return false; }
  StateEnum getState() const noexcept { return state_; }
  std::uint8_t getShutdownFlags() const noexcept { return shutdownFlags_; }
  virtual bool isClosedByPeer() const;
  virtual bool isClosedBySelf() const;

  // Event loop.
  IoLoop* getIoLoop() const override { return loop_; }
  void attachIoLoop(IoLoop* loop) override;
  void detachIoLoop() override;

  // Told when the socket moves to an event base and when it leaves one.
  class IoLoopChangeCallback {
   public:
    virtual ~IoLoopChangeCallback() = default;
    virtual void ioLoopAttached(IoSocket* socket) = 0;
    virtual void ioLoopDetached(IoSocket* socket) = 0;
  };
  void setIoLoopChangeCallback(std::unique_ptr<IoLoopChangeCallback> callback) {
    ioLoopChangeCallback_ = std::move(callback);
  }

  // Observers of the socket's lifecycle that the socket neither knows nor
  // owns; they move with the socket.
  IoSocketObserverContainer& getObserverContainer() noexcept { return observerContainer_; }
  bool isDetachable() const override;
  void setShutdownSocketSet(const std::weak_ptr<ShutdownSocketSet>& set);

  // Reading.
  void setReadCB(ReadCallback* callback) override;
  ReadCallback* getReadCallback() const override { return readCallback_; }
  virtual void setReadAncillaryDataCB(ReadAncillaryDataCallback* callback);
  ReadAncillaryDataCallback* getReadAncillaryDataCallback() const { return readAncillaryDataCallback_; }
  void setPreReceivedData(std::unique_ptr<IoChunk> data);
  std::unique_ptr<IoChunk> takePreReceivedData() override { return std::move(preReceivedData_); }
  void setMaxReadsPerEvent(std::uint16_t maxReads) noexcept { maxReadsPerEvent_ = maxReads; }
  std::uint16_t getMaxReadsPerEvent() const noexcept { return maxReadsPerEvent_; }

  // Writing.
  void write(WriteCallback* callback, const void* buf, std::size_t bytes,
             WriteFlags flags = WriteFlags::NONE) override;
  void writev(WriteCallback* callback, const iovec* vec, std::size_t count,
              WriteFlags flags = WriteFlags::NONE) override;
  void writeChain(WriteCallback* callback, std::unique_ptr<IoChunk>&& buf,
                  WriteFlags flags = WriteFlags::NONE) override;
  virtual void writeRequest(WriteRequest* req);
  bool hasPendingWrites() const noexcept { return !writeQueue_.empty(); }
  void setSendTimeout(std::uint32_t milliseconds) override;
  std::uint32_t getSendTimeout() const override { return sendTimeout_; }
  void setBufferCallback(BufferCallback* callback) noexcept { bufferCallback_ = callback; }
  virtual void setSendMsgParamCB(SendMsgParamsCallback* callback) { sendMsgParamCallback_ = callback; }
  SendMsgParamsCallback* getSendMsgParamsCB() const noexcept { return sendMsgParamCallback_; }
  virtual void releaseIoChunk(std::unique_ptr<IoChunk> buf, ReleaseIoChunkCallback* callback);

  // Zero-copy, byte events and the error queue are not available here:
  // setZeroCopy answers false, enableByteEvents tells the observers that
  // asked for byte events that they are unavailable (NOT_SUPPORTED), and a
  // new error-message callback is refused as an invalid state (NOT_OPEN,
  // "This platform does not support socket error message notifications";
  // on a Unix-domain socket it is only logged). Fast open is: after
  // enableTFO, connect leaves the socket in FastOpen and the first write
  // carries the connect (MSG_FASTOPEN); when the system refuses that or
  // sends the SYN without the data, the socket falls back to an ordinary
  // connect and the bytes wait in the queue. getTFOSucceeded always
  // answers false (errno EOPNOTSUPP).
  bool setZeroCopy(bool enable) override;
  bool getZeroCopy() const override { return zeroCopyEnabled_; }
  // The rule by which writeChain picks zero-copy by itself for a chain of
  // shared buffers while zero-copy is on (never here, see above).
  void setZeroCopyEnableFunc(ZeroCopyEnableFunc func) override;
  void setZeroCopyEnableThreshold(std::size_t threshold) override;
  bool isZeroCopyWriteInProgress() const noexcept { return false; }
  virtual void enableByteEvents();
  virtual void setErrMessageCB(ErrMessageCallback* callback);
  ErrMessageCallback* getErrMessageCallback() const noexcept { return errMessageCallback_; }
  virtual void enableTFO() { tfoEnabled_ = true; }
  virtual bool getTFOSucceeded() const;
  // Splits an iovec array at byte offsets [startOffset, endOffset].
  static void splitIovecArray(std::size_t startOffset, std::size_t endOffset, const iovec* src,
                              std::size_t srcCount, iovec* dst, std::size_t& dstCount) {
    ::drosk::splitIovecArray(startOffset, endOffset, src, srcCount, dst, dstCount);
  }

  // Addresses.
  void getLocalAddress(SocketAddress* address) const override;
  void getPeerAddress(SocketAddress* address) const override;
  using IoTransport::getLocalAddress;
  using IoTransport::getPeerAddress;
  virtual void cacheAddresses();
  NetworkSocket getNetworkSocket() const noexcept { return fd_; }

  // Options. Each answers 0 or an error number and leaves the state alone.
  int setNoDelay(bool noDelay);
  int setCongestionFlavor(const std::string& cname);
  int setQuickAck(bool quickack);
  int setSendBufSize(std::size_t bufsize);
  int setRecvBufSize(std::size_t bufsize);
  int setTCPProfile(int profd);
  int setSockOpt(int level, int optname, const void* optval, socklen_t optsize);
  virtual int setSockOptVirtual(int level, int optname, const void* optval, socklen_t optlen);
  virtual int getSockOptVirtual(int level, int optname, void* optval, socklen_t* optlen);
  void setTosOrTrafficClass(int tosOrTClass);
  Expected<TcpInfo, int> getTcpInfo(const TcpInfo::LookupOptions& options = {});

  // Counters.
  std::uint64_t getAppBytesWritten() const override { return appBytesWritten_; }
  std::uint64_t getRawBytesWritten() const override { return rawBytesWritten_; }
  std::uint64_t getAppBytesReceived() const override { return appBytesReceived_; }
  std::uint64_t getRawBytesReceived() const override { return appBytesReceived_; }
  std::uint64_t getAppBytesBuffered() const override {
    return totalAppBytesScheduledForWrite_ - appBytesWritten_;
  }
  std::uint64_t getRawBytesBuffered() const override { return getAppBytesBuffered(); }
  std::uint64_t getAllocatedBytesBuffered() const override {
    return std::uint64_t(allocatedBytesBuffered_);
  }

  bool isEorTrackingEnabled() const override { return trackEor_; }
  void setEorTracking(bool track) override { trackEor_ = track; }
  void disableTransparentTls() noexcept { noTransparentTls_ = true; }

  void setOverrideNetOpsDispatcher(std::shared_ptr<netops::Dispatcher> d) {
    netops_ = std::move(d);
  }
  std::shared_ptr<netops::Dispatcher> getOverrideNetOpsDispatcher() const { return netops_; }
  // The connection-information lookup of getTcpInfo; null restores the
  // default.
  void setOverrideTcpInfoDispatcher(std::shared_ptr<TcpInfoDispatcher> d) { tcpInfo_ = std::move(d); }
  std::shared_ptr<TcpInfoDispatcher> getOverrideTcpInfoDispatcher() const { return tcpInfo_; }

  // Lifecycle observers (not owned).
  void addLifecycleObserver(BasicLifecycleObserver* observer);
  bool removeLifecycleObserver(BasicLifecycleObserver* observer);
  std::vector<BasicLifecycleObserver*> getLifecycleObservers() const;

  // The connect times.
  std::chrono::steady_clock::time_point getConnectStartTime() const noexcept { return connectStartTime_; }
  std::chrono::steady_clock::time_point getConnectEndTime() const noexcept { return connectEndTime_; }
  std::chrono::milliseconds getConnectTime() const noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(connectEndTime_ - connectStartTime_);
  }
  std::optional<std::chrono::steady_clock::time_point> getConnectionEstablishedTime() const noexcept {
    return establishedTime_;
  }

  static const IoSocketException& getSocketClosedLocallyEx();
  static const IoSocketException& getSocketShutdownForWritesEx();

  // A failure message as the socket words it: s followed by
  // " (peer=…, local=…)", an address the socket cannot tell shown as
  // "<uninitialized address>".
  std::string withAddr(const std::string& s) const;

 protected:
  friend struct IoSocketTestPeer;
  ~IoSocket() override;

  // What a subclass that adds to the socket's reads and writes reaches:
  // failing a write it refused before queueing (its callback gets writeErr
  // with the bytes given) and failing the read under way (the read callback
  // gets readErr), both followed by telling every other outstanding
  // callback as for any failure.
  void failWrite(const char* fn, WriteCallback* callback, std::uint64_t bytesWritten,
                 const IoSocketException& ex);
  void failRead(const char* fn, const IoSocketException& ex);

  // The completion calls (see the class comment); a ring would call them
  // through its callback interfaces.
  void connectSuccess() noexcept override;
  void connectTimeout() noexcept override;
  void sendPartial(std::uint64_t bytes) noexcept override;
  void sendDone(std::uint64_t bytes) noexcept override;
  void sendErr(int err) noexcept override;
  void releaseIoChunk(std::unique_ptr<IoChunk> buf) noexcept override;
  void recvSuccess(std::unique_ptr<IoChunk> buf) noexcept override;
  void recvEOF() noexcept override;
  void recvErr(int err) noexcept override;

 private:

  class WriteTimeout : public IoTimeout {
   public:
    WriteTimeout(IoSocket* socket, IoLoop* loop) : IoTimeout(loop), socket_(socket) {}
    void timeoutExpired() noexcept override { socket_->timeoutExpired(); }

   private:
    IoSocket* socket_;
  };

  class IoHandler : public EventHandler {
   public:
    IoHandler(IoSocket* socket, IoLoop* loop) : EventHandler(loop, -1), socket_(socket) {}
    IoHandler(IoSocket* socket, IoLoop* loop, NetworkSocket fd)
        : EventHandler(loop, fd.toFd()), socket_(socket) {}
    void handlerReady(std::uint16_t events) noexcept override { socket_->ioReady(events); }

   private:
    IoSocket* socket_;
  };

  class ImmediateReadCB : public IoLoop::LoopCallback {
   public:
    explicit ImmediateReadCB(IoSocket* socket) : socket_(socket) {}
    void runLoopCallback() noexcept override {
      DestructorGuard dg(socket_);
      socket_->checkForImmediateRead();
    }

   private:
    IoSocket* socket_;
  };

  class BytesWriteRequest;

  netops::Dispatcher* netops() const noexcept {
    return netops_ ? netops_.get() : netops::Dispatcher::getDefaultInstance();
  }

  void init();

  // Readiness and connect. Every readiness first handles the error
  // queue's messages; one that moved no byte drains the queue.
  void ioReady(std::uint16_t events) noexcept;
  // The error queue. This platform has none and nothing can ask for its
  // messages (no error-message callback is accepted, zero-copy and byte
  // events never turn on), so both only log (levels 5 and 7):
  // handleErrMessages answers that it handled no message and
  // drainErrorQueue reads nothing.
  virtual std::size_t handleErrMessages() noexcept;
  void drainErrorQueue() noexcept;
  bool byteEventsEnabled() const noexcept { return false; }
  void timeoutExpired() noexcept;
  bool updateEventRegistration();
  bool updateEventRegistration(std::uint16_t enable, std::uint16_t disable);
  void registerForConnectEvents();
  virtual void scheduleConnectTimeout();
  int socketConnect(const sockaddr* address, socklen_t len);
  virtual void handleConnect() noexcept;
  virtual void handleInitialReadWrite() noexcept;
  void scheduleInitialReadWrite() noexcept;
  virtual void handleNetworkSocketAttached();
  void setCloseOnExec();
  void applyOptions(const SocketOptionMap& options, SocketOptionKey::ApplyPos pos);
  virtual void invokeConnectAttempt();
  virtual void invokeConnectSuccess();
  virtual void invokeConnectErr(const IoSocketException& ex);

  // Reading.
  struct ReadResult {
    std::int64_t readReturn;
    std::unique_ptr<const IoSocketException> exception;
  };
  virtual void handleRead() noexcept;
  enum class ReadPass { Continue = 1, Done = 2 };
  ReadPass processNormalRead() noexcept;
  virtual void prepareReadBuffer(void** buf, std::size_t* buflen);
  virtual void prepareReadBuffers(std::vector<iovec>& iovs);
  virtual ReadResult performReadMsg(msghdr& msg, ReadCallback::ReadMode mode);
  virtual void checkForImmediateRead() noexcept;
  void scheduleImmediateRead() noexcept;
  virtual void recvErr(int err, std::unique_ptr<const IoSocketException> ex) noexcept;

  // Writing.
  void writeImpl(WriteCallback* callback, const iovec* vec, std::size_t count,
                 std::unique_ptr<IoChunk>&& buf, std::size_t totalBytes, WriteFlags flags);
  virtual WriteRequest::WriteResult performWrite(const iovec* vec, std::uint32_t count,
                                                 WriteFlags flags, std::uint32_t* countWritten,
                                                 std::uint32_t* partialWritten,
                                                 WriteRequestTag tag);
  virtual WriteRequest::WriteResult sendSocketMessage(const iovec* vec, std::size_t count,
                                                      WriteFlags flags, WriteRequestTag tag);
  virtual WriteRequest::WriteResult sendSocketMessage(NetworkSocket fd, msghdr* msg, int msgFlags);
  virtual void handleWrite() noexcept;
  bool zeroCopySelects(const std::unique_ptr<IoChunk>& buf) const;

  void failWrite(const char* fn, const IoSocketException& ex);
  void failAllWrites(const IoSocketException& ex);

  // Failure and close.
  void startFail();
  void invokeAllErrors(const IoSocketException& ex);
  void finishFail();
  void finishFail(const IoSocketException& ex);
  void fail(const char* fn, const IoSocketException& ex);
  void failConnect(const char* fn, const IoSocketException& ex);
  void failErrMessageRead(const char* fn, const IoSocketException& ex);
  template <class Tell>
  void reportInvalidState(const IoSocketException& ex, Tell&& tell);
  void invalidState(ConnectCallback* callback);
  void invalidState(ReadCallback* callback);
  void invalidState(WriteCallback* callback);
  void invalidState(ErrMessageCallback* callback);
  void doClose();
  // Points the handler at no descriptor.
  void detachHandlerFd();

  StateEnum state_ = StateEnum::Uninitialized;
  std::uint8_t shutdownFlags_ = 0;
  std::uint16_t eventFlags_ = 0;
  NetworkSocket fd_;
  mutable SocketAddress addr_;
  mutable SocketAddress localAddr_;
  std::uint32_t sendTimeout_ = 0;
  std::uint16_t maxReadsPerEvent_ = 16;
  ReadResultCode readResultCode_ = READ_NO_ERROR;
  IoLoop* loop_ = nullptr;
  WriteTimeout writeTimeout_;
  IoHandler ioHandler_;
  ImmediateReadCB immediateReadHandler_;

  ConnectCallback* connectCallback_ = nullptr;
  ErrMessageCallback* errMessageCallback_ = nullptr;
  ReadAncillaryDataCallback* readAncillaryDataCallback_ = nullptr;
  SendMsgParamsCallback* sendMsgParamCallback_ = nullptr;
  ReadCallback* readCallback_ = nullptr;
  WriteQueue<WriteRequest> writeQueue_;
  std::weak_ptr<ShutdownSocketSet> wShutdownSocketSet_;

  std::uint64_t appBytesReceived_ = 0;
  std::uint64_t appBytesWritten_ = 0;
  std::uint64_t rawBytesWritten_ = 0;
  std::uint64_t totalAppBytesScheduledForWrite_ = 0;
  std::int64_t allocatedBytesBuffered_ = 0;

  small_vector<BasicLifecycleObserver*, 2> lifecycleObservers_;
  std::unique_ptr<IoChunk> preReceivedData_;

  std::chrono::steady_clock::time_point connectStartTime_;
  std::chrono::steady_clock::time_point connectEndTime_;
  std::optional<std::chrono::steady_clock::time_point> establishedTime_;
  std::int64_t connectTimeout_ = 0;

  BufferCallback* bufferCallback_ = nullptr;
  bool tfoAttempted_ = false;
  bool tfoEnabled_ = false;
  bool tfoFinished_ = false;
  bool noTransparentTls_ = false;
  bool trackEor_ = false;
  std::optional<int> tosOrTrafficClass_;
  // Byte events: the failure that made them unavailable, once tried.
  std::optional<IoSocketException> byteEventsUnavailable_;
  bool zeroCopyEnabled_ = false;
  // The enable rule: the predicate when set, else the threshold (0: none).
  ZeroCopyEnableFunc zeroCopyEnableFunc_;
  std::size_t zeroCopyEnableThreshold_ = 0;
  std::uint32_t zeroCopyBufId_ = 0;
  std::shared_ptr<netops::Dispatcher> netops_;
  std::unique_ptr<IoLoopChangeCallback> ioLoopChangeCallback_;
  IoSocketObserverContainer observerContainer_{this};

  // Tells an event both kinds of observer hear (the names and arguments
  // are shared): the lifecycle observers first, in the order they were
  // added, then the observer container's. `event(observer, socket)` is
  // called once per observer with either interface's pointer.
  template <class Event>
  void tellObservers(Event&& event) {
    for (auto* observer : lifecycleObservers_) event(observer, this);
    observerContainer_.invokeInterfaceMethodAllObservers(
        [&](IoSocketObserverInterface* o, IoSocket* s) { event(o, s); });
  }
  std::shared_ptr<TcpInfoDispatcher> tcpInfo_;
  // Last, so that the callbacks run on a socket whose members all exist.
  ConstructorCallbackList<IoSocket, 4> constructorCallbacks_{this};
};

std::ostream& operator<<(std::ostream& os, IoSocket::StateEnum state);

namespace detail {
// Fast open over the system's own interface: a send that carries the
// connect. Answers as sendmsg does.
ssize_t tfo_sendmsg(NetworkSocket sockfd, const msghdr* msg, int flags);
int tfo_enable(NetworkSocket sockfd, std::size_t maxQueueSize);
bool tfo_succeeded(NetworkSocket sockfd);
}  // namespace detail

}  // namespace drosk
