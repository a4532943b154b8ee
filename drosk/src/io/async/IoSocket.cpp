/*
 * Drives one non-blocking stream socket from an event loop: it connects, reads into buffers that
 * the read callback supplies, sends or queues writes, and reports the outcome through callbacks.
 * Readiness arrives in ioReady(), which passes it to handleRead() or handleWrite(); in state
 * Connecting a write event finishes the connect instead. A write is sent at once when nothing is
 * queued, and what the kernel does not take becomes a request that later write events drain. These
 * paths share state_, shutdownFlags_, eventFlags_ and the descriptor. Failures run in two steps:
 * startFail() closes the descriptor, then the callbacks are told. Callbacks may close the socket
 * or move it to another loop, which is why guards are held and loop_ is compared after calling
 * out.
 */
#include "drosk/io/async/IoSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <ostream>
#include <system_error>
#include <type_traits>
#include <typeinfo>

#include "io/SystemSeam.h"
#include "drosk/Format.h"
#include "drosk/String.h"
#include "drosk/io/ShutdownSocketSet.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk {

namespace {

constexpr std::uint16_t kRead = kEventRead;
constexpr std::uint16_t kWrite = kEventWrite;

using Clock = std::chrono::steady_clock;

// A function-local static, so it is built on first use whatever the order of other static
// initialisers. init() points each new socket at this one instance, so it must keep no state that
// belongs to a single socket.
IoSocket::SendMsgParamsCallback& defaultSendMsgParamsCallback() {
  static IoSocket::SendMsgParamsCallback instance;
  return instance;
}
DROSK_MAKE_AT_LOAD(defaultSendMsgParamsCallback());

// POSIX allows the two names to be different values, so both are tested; on Linux they are the
// same number.
bool isEagain(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Event and shutdown flags in the log lines.
struct Hex {
  unsigned value;
};
// std::hex stays set on a stream, so the old flags are put back; otherwise the numbers logged
// afterwards would turn hexadecimal too. A value of 18 prints as 12, and an 18 written after it
// still prints as 18.
std::ostream& operator<<(std::ostream& os, Hex h) {
  const auto flags = os.flags();
  os << std::hex << h.value;
  os.flags(flags);
  return os;
}

}  // namespace

// ---- the exception ---------------------------------------------------------

const char* IoSocketException::getExceptionTypeString(std::uint32_t type) noexcept {
  // Takes a plain integer, so values outside the enumeration can arrive and get the default text.
  // The results are string literals that nobody has to free.
  switch (type) {
    case UNKNOWN: return "Unknown async socket exception";
    case NOT_OPEN: return "Socket not open";
    case ALREADY_OPEN: return "Socket already open";
    case TIMED_OUT: return "Timed out";
    case END_OF_FILE: return "End of file";
    case INTERRUPTED: return "Interrupted";
    case BAD_ARGS: return "Invalid arguments";
    case CORRUPTED_DATA: return "Corrupted Data";
    case INTERNAL_ERROR: return "Internal error";
    case NOT_SUPPORTED: return "Not supported";
    case INVALID_STATE: return "Invalid state";
    case SSL_ERROR: return "SSL error";
    case COULD_NOT_BIND: return "Could not bind";
    case NETWORK_ERROR: return "Network error";
    case EARLY_DATA_REJECTED: return "Early data rejected";
    case CANCELED: return "IO operation was canceled";
    default: return "(Invalid exception type)";
  }
}

// An errnoCopy of 0 means that no system error belongs to the failure, and the errno part is left
// out. "connect failed" with NOT_OPEN and 111 starts "Socket error: connect failed (kind Socket
// not open, errno 111: ".
std::string IoSocketException::getMessage(IoSocketExceptionType type, const std::string& message,
                                          int errnoCopy) {
  const std::string kind = getExceptionTypeString(type);
  if (errnoCopy != 0) {
    return formatToString("Socket error: {} (kind {}, errno {}: {})", message, kind, errnoCopy,
                          errnoStr(errnoCopy));
  }
  return formatToString("Socket error: {} (kind {})", message, kind);
}

// Also serves as the mark for "no local address wanted": connect() compares its bind argument with
// this value and skips bind() when they are equal.
const SocketAddress& IoSocketTransport::anyAddress() {
  static const SocketAddress any("0.0.0.0", 0);
  return any;
}
DROSK_MAKE_AT_LOAD(IoSocketTransport::anyAddress());

// MSG_DONTWAIT keeps a send from blocking even on a descriptor that is in blocking mode, and
// MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end the
// process. Zero-copy needs both the socket's switch and the flag on the write. CORK is not handled
// here; sendSocketMessage() adds it.
int IoSocket::SendMsgParamsCallback::getDefaultFlags(WriteFlags flags, bool zeroCopyEnabled) noexcept {
  int msgFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
  if (isSet(flags, WriteFlags::EOR)) msgFlags |= MSG_EOR;
  if (zeroCopyEnabled && isSet(flags, WriteFlags::WRITE_MSG_ZEROCOPY)) msgFlags |= MSG_ZEROCOPY;
  return msgFlags;
}

std::ostream& operator<<(std::ostream& os, IoSocket::StateEnum state) {
  return os << int(state);
}

// One object for the life of the program, handed out by reference, so closeNow() can give the same
// exception to the connect callback and to all queued writes without building it each time.
const IoSocketException& IoSocket::getSocketClosedLocallyEx() {
  static const IoSocketException ex(IoSocketException::END_OF_FILE, "socket closed locally");
  return ex;
}
DROSK_MAKE_AT_LOAD(IoSocket::getSocketClosedLocallyEx());

const IoSocketException& IoSocket::getSocketShutdownForWritesEx() {
  static const IoSocketException ex(IoSocketException::END_OF_FILE, "socket shutdown for writes");
  return ex;
}
DROSK_MAKE_AT_LOAD(IoSocket::getSocketShutdownForWritesEx());

// ---- the queued write the socket builds itself -----------------------------

class IoSocket::BytesWriteRequest : public WriteRequest {
 public:
  // The new request looks as if a send had just ended: partialWritten bytes of its first entry are
  // gone and opsWritten_ is 0. The caller must therefore run consume() once before the first
  // performWrite(), or those bytes would be sent twice.
  static BytesWriteRequest* newRequest(IoSocket* socket, WriteCallback* callback,
                                       bool writeStartingReported, const iovec* ops,
                                       std::uint32_t opCount, std::uint32_t partialWritten,
                                       std::uint64_t bytesWritten, std::unique_ptr<IoChunk>&& data,
                                       WriteFlags flags) {
    auto* req = new BytesWriteRequest(socket, callback, ops, opCount, std::move(data), flags);
    // Carries over that writeImpl() has already called writeStarting(), so handleWrite() does not
    // call it again for the same write.
    if (writeStartingReported) req->setWriteStartingReported();
    req->partialBytes_ = partialWritten;
    req->bytesWritten_ = bytesWritten;
    return req;
  }

  // The buffers go back through releaseIoChunk(), which lowers the count of buffered bytes and
  // feeds the release callback; a bare delete would skip both. The object deletes itself, so a
  // caller must fetch the callback beforehand, as handleWrite() does.
  void destroy() override {
    if (data_) socket_->releaseIoChunk(std::move(data_), releaseCallback_);
    delete this;
  }

  WriteResult performWrite() override {
    WriteFlags flags = flags_;
    // With another request waiting behind this one, CORK tells the kernel that more follows, so
    // the end of this request and the start of the next can share a segment.
    if (getNext() != nullptr) flags = flags | WriteFlags::CORK;
    if (!socket_->zeroCopyEnabled_) flags = unSet(flags, WriteFlags::WRITE_MSG_ZEROCOPY);
    auto result = socket_->performWrite(ops_.data() + opIndex_, opCount() - opIndex_, flags,
                                        &opsWritten_, &partialBytes_, WriteRequestTag{data_.get()});
    // A negative result becomes 0, since cast to an unsigned type it would turn into a huge byte
    // count.
    bytesWritten_ = result.writeReturn > 0 ? std::uint64_t(result.writeReturn) : 0;
    return result;
  }

  // Compares what the last send finished with what was left before it, so it has to be asked
  // before consume() moves opIndex_. With 5 entries, opIndex_ at 2 and 3 entries sent, 3 equals 5
  // - 2 and the request is complete.
  bool isComplete() override { return opsWritten_ == opCount() - opIndex_; }

  // Books the last send: finished entries are skipped and the entry cut in the middle is moved
  // forward. It must run exactly once after an incomplete send, since a second run would skip
  // unsent bytes. With entries of 100, 200 and 300 bytes and 150 sent, opsWritten_ is 1 and
  // partialBytes_ 50, so opIndex_ becomes 1 and that entry now starts at byte 50 with 150 left.
  void consume() override {
    opIndex_ += opsWritten_;
    // Every fully sent entry gives its buffer back; empty buffers carry no
    // entry and go with the next one.
    auto dropFront = [this] {
      // The rest of the chain is cut off first, so that just the head buffer is released;
      // otherwise the unsent buffers behind it would go too.
      auto rest = data_->pop();
      socket_->releaseIoChunk(std::move(data_), releaseCallback_);
      data_ = std::move(rest);
    };
    // Requests made by write() and writev() carry no chain, so data_ is null and the loop does
    // nothing for them.
    for (std::uint32_t i = 0; i < opsWritten_ && data_; ++i) {
      while (data_ && data_->length() == 0) dropFront();
      if (data_) dropFront();
    }
    // When opIndex_ has reached the end, no entry is left to move forward, and indexing would run
    // past the vector.
    if (opIndex_ < ops_.size()) {
      iovec& cur = ops_[opIndex_];
      cur.iov_base = static_cast<std::uint8_t*>(cur.iov_base) + partialBytes_;
      cur.iov_len -= partialBytes_;
    }
    totalBytesWritten_ += bytesWritten_;
  }

 private:
  BytesWriteRequest(IoSocket* socket, WriteCallback* callback, const iovec* ops,
                    std::uint32_t opCount, std::unique_ptr<IoChunk>&& data, WriteFlags flags)
      : WriteRequest(socket, callback), ops_(ops, ops + opCount), flags_(flags),
        data_(std::move(data)) {
    // Fetched while the write callback is known to exist and kept as its own pointer, so that
    // releasing buffers later needs no further call on the write callback.
    releaseCallback_ = callback ? callback->getReleaseIoChunkCallback() : nullptr;
  }

  std::uint32_t opCount() const noexcept { return std::uint32_t(ops_.size()); }

  ReleaseIoChunkCallback* releaseCallback_ = nullptr;
  // A copy of the entries, because the array passed in may live on the caller's stack, as in
  // writeChain(), and is gone when the loop sends again. Only the addresses and lengths are
  // copied, not the bytes they point to.
  std::vector<iovec> ops_;
  // The first entry that is not wholly sent; the entries before it are done.
  std::uint32_t opIndex_ = 0;
  WriteFlags flags_;
  std::unique_ptr<IoChunk> data_;
  // The result of the last send alone, counted from opIndex_ and not from the start of ops_.
  std::uint32_t opsWritten_ = 0;
  // Bytes sent of the entry that follows the finished ones. It is an offset into that entry as it
  // stood before consume() moved it.
  std::uint32_t partialBytes_ = 0;
  std::uint64_t bytesWritten_ = 0;
};

// ---- construction ----------------------------------------------------------

IoSocket::IoSocket()
    : writeTimeout_(this, nullptr), ioHandler_(this, nullptr), immediateReadHandler_(this) {
  DROSK_VLOG(5) << "new IoSocket()";
  init();
}

IoSocket::IoSocket(IoLoop* loop)
    : loop_(loop), writeTimeout_(this, loop), ioHandler_(this, loop), immediateReadHandler_(this) {
  DROSK_VLOG(5) << "new IoSocket(" << this << ", evb=" << loop << ")";
  init();
}

IoSocket::IoSocket(IoLoop* loop, const SocketAddress& address, std::uint32_t connectTimeout,
                   bool useZeroCopy)
    : IoSocket(loop) {
  setZeroCopy(useZeroCopy);
  // The connect starts inside the constructor and without a connect callback, so its outcome shows
  // in the socket's state and in the callbacks of reads and writes set up meanwhile.
  connect(nullptr, address, int(connectTimeout), emptySocketOptionMap, anyAddress(), "");
}

IoSocket::IoSocket(IoLoop* loop, const std::string& ip, std::uint16_t port,
                   std::uint32_t connectTimeout, bool useZeroCopy)
    : IoSocket(loop) {
  setZeroCopy(useZeroCopy);
  connect(nullptr, ip, port, int(connectTimeout), emptySocketOptionMap);
}

// Adopts a connected descriptor: the state starts at Established, so writes go out without a
// connect(). Blocking mode is not changed here; receives and the default send flags use
// MSG_DONTWAIT instead. Without a peer address, addr_ stays empty until getPeerAddress() asks the
// descriptor.
IoSocket::IoSocket(IoLoop* loop, NetworkSocket fd, std::uint32_t zeroCopyBufId,
                   const SocketAddress* peerAddress,
                   std::optional<Clock::time_point> establishedTime)
    : state_(StateEnum::Established),
      fd_(fd),
      loop_(loop),
      writeTimeout_(this, loop),
      ioHandler_(this, loop, fd),
      immediateReadHandler_(this),
      establishedTime_(establishedTime) {
  zeroCopyBufId_ = zeroCopyBufId;
  if (peerAddress) addr_ = *peerAddress;
  DROSK_VLOG(5) << "new IoSocket(" << this << ", evb=" << loop << ", fd=" << fd << ", zeroCopyBufId=" << zeroCopyBufId
                << ")";
  init();
  setCloseOnExec();
}

// Takes over the descriptor, the written counters, the connect times and the pre-received bytes.
// The read callback and queued writes are not carried over: on an open socket, detaching the
// descriptor closes the old object, which fails its queued writes and gives its read callback an
// end of file.
IoSocket::IoSocket(IoSocket* oldSocket)
    : state_(oldSocket->state_),
      fd_(oldSocket->getNetworkSocket()),
      addr_(oldSocket->addr_),
      loop_(oldSocket->getIoLoop()),
      writeTimeout_(this, oldSocket->getIoLoop()),
      ioHandler_(this, oldSocket->getIoLoop(), oldSocket->getNetworkSocket()),
      immediateReadHandler_(this),
      appBytesWritten_(oldSocket->appBytesWritten_),
      rawBytesWritten_(oldSocket->rawBytesWritten_),
      preReceivedData_(std::move(oldSocket->preReceivedData_)),
      connectStartTime_(oldSocket->connectStartTime_),
      connectEndTime_(oldSocket->connectEndTime_),
      establishedTime_(oldSocket->establishedTime_),
      tfoAttempted_(oldSocket->tfoAttempted_),
      tfoEnabled_(oldSocket->tfoEnabled_),
      tfoFinished_(oldSocket->tfoFinished_),
      byteEventsUnavailable_(oldSocket->byteEventsUnavailable_),
      observerContainer_(this, std::move(oldSocket->observerContainer_)) {
  zeroCopyBufId_ = oldSocket->zeroCopyBufId_;
  // Has to come after the initialisers above, because it clears the old socket's descriptor and
  // changes its state, both of which they read.
  oldSocket->detachNetworkSocket();
  DROSK_VLOG(5) << "move IoSocket(" << oldSocket << "->" << this << ", evb=" << loop_ << ", fd=" << fd_
                << ", zeroCopyBufId=" << zeroCopyBufId_ << ")";
  init();
  // The written counters were taken over; a new queue starts even.
  totalAppBytesScheduledForWrite_ = appBytesWritten_;
  setCloseOnExec();
  // The observer list is not copied to this socket; its members are just told to which object the
  // connection went.
  for (auto* observer : oldSocket->lifecycleObservers_) observer->onMove(oldSocket, this);
}

// The parameter owns the old socket until the delegated constructor has emptied it, and lets it go
// when the call ends.
IoSocket::IoSocket(UniquePtr oldSocket) : IoSocket(oldSocket.get()) {}

// Sets the members that start alike in all constructors. It leaves state_, fd_, addr_ and loop_
// alone, since some constructors fill them first. What it does reset must be set after this call,
// as the move constructor does with its count of scheduled bytes.
void IoSocket::init() {
  eventFlags_ = 0;
  sendTimeout_ = 0;
  // The number of reads that handleRead() does in one go before it lets the loop run other work; 0
  // would mean no limit.
  maxReadsPerEvent_ = 16;
  connectCallback_ = nullptr;
  errMessageCallback_ = nullptr;
  readAncillaryDataCallback_ = nullptr;
  readCallback_ = nullptr;
  wShutdownSocketSet_.reset();
  appBytesReceived_ = 0;
  totalAppBytesScheduledForWrite_ = 0;
  sendMsgParamCallback_ = &defaultSendMsgParamsCallback();
}

IoSocket::~IoSocket() {
  DROSK_VLOG(7) << "actual destruction of IoSocket(this=" << this << ", evb=" << loop_ << ", fd=" << fd_
                << ", state=" << int(state_) << ")";
  for (auto* observer : lifecycleObservers_) observer->onDestroy(this);
}

// Closing comes first, so pending callbacks hear of the end and the descriptor is gone right away.
// Freeing the object is left to GuardedDestruction, since a caller further up the stack may still
// hold a DestructorGuard.
void IoSocket::destroy() {
  DROSK_VLOG(5) << "IoSocket::destroy(this=" << this << ", evb=" << loop_ << ", fd=" << fd_
                << ", state=" << int(state_);
  closeNow();
  GuardedDestruction::destroy();
}

// Runs while error texts are being built, so a failed address lookup must not replace the error
// being reported. Each lookup has its own try block: if the peer is unknown, the local address
// still appears.
std::string IoSocket::withAddr(const std::string& s) const {
  SocketAddress peer;
  SocketAddress local;
  try {
    getPeerAddress(&peer);
  } catch (const std::exception&) {
    peer = SocketAddress();
  }
  try {
    getLocalAddress(&local);
  } catch (const std::exception&) {
    local = SocketAddress();
  }
  return s + " (peer=" + peer.describe() + ", local=" + local.describe() + ")";
}

// ---- connecting ------------------------------------------------------------

void IoSocket::connect(ConnectCallback* callback, const std::string& ip, std::uint16_t port,
                       int timeout, const SocketOptionMap& options) {
  DestructorGuard dg(this);
  // Stored before the text is parsed, so that failConnect() can reach the callback when ip is not
  // a valid address.
  connectCallback_ = callback;
  try {
    SocketAddress address(ip, port);
    connect(callback, address, timeout, options, anyAddress(), "");
  } catch (const IoSocketException&) {
    throw;
  } catch (const std::exception& ex) {
    failConnect("connect",
                IoSocketException(IoSocketException::INTERNAL_ERROR, ex.what()));
  }
}

// Ends in one of three ways: connected at once, in progress with a write event and perhaps a timer
// armed, or failed through failConnect(). bindArg holds either a local address to bind to or a
// ready descriptor; such a descriptor belongs to this method from the call on and is closed even
// when the connect is refused.
void IoSocket::connect(ConnectCallback* callback, const SocketAddress& address, int timeout,
                       const SocketOptionMap& options, const BindArg& bindArg,
                       const std::string& /*ifName*/) {
  DestructorGuard dg(this);
  addr_ = address;

  if (state_ != StateEnum::Uninitialized) {
    if (auto* boundFd = std::get_if<NetworkSocket>(&bindArg)) netops()->close(*boundFd);
    invalidState(callback);
    return;
  }

  connectTimeout_ = timeout;
  connectStartTime_ = Clock::now();
  // Start and end are equal until the attempt is over, so a connect time computed in between is
  // zero and not a difference against some old value.
  connectEndTime_ = connectStartTime_;
  state_ = StateEnum::Connecting;
  connectCallback_ = callback;
  invokeConnectAttempt();

  sockaddr_storage addrStorage;
  try {
    if (auto* boundFd = std::get_if<NetworkSocket>(&bindArg)) {
      sockaddr_storage peer;
      socklen_t peerLen = sizeof(peer);
      // Success means that the descriptor already has a peer, and connecting it again cannot work.
      if (netops()->getpeername(*boundFd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) {
        // fd_ is not set yet, so the failure path below would find nothing to close; the
        // descriptor has to be closed here.
        netops()->close(*boundFd);
        throw IoSocketException(IoSocketException::INVALID_STATE,
                                withAddr("boundFd is already connected"));
      }
      fd_ = *boundFd;
    } else {
      // Close-on-exec and non-blocking from the start: no window in which a
      // fork and exec elsewhere in the process inherits the descriptor.
      int fd = netops()->socket(address.getFamily(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd == -1) {
        // Copied at once, because withAddr() may make system calls of its own that overwrite
        // errno. The other copies of errno in this code are taken early for the same kind of
        // reason.
        int errnoCopy = errno;
        throw IoSocketException(IoSocketException::INTERNAL_ERROR,
                                withAddr("failed to create socket"), errnoCopy);
      }
      fd_ = NetworkSocket::fromFd(fd);
    }
    // Gives ioHandler_ the descriptor, which it must have before socketConnect() can register for
    // events.
    handleNetworkSocketAttached();
    setCloseOnExec();
    // Needed for a descriptor that came in through bindArg and may be in blocking mode, where
    // connect() would hold up the whole loop. The one created above has the flag already.
    if (netops()->set_socket_non_blocking(fd_) != 0) {
      int errnoCopy = errno;
      throw IoSocketException(IoSocketException::INTERNAL_ERROR,
                              withAddr("failed to put socket in non-blocking mode"), errnoCopy);
    }
    // A value given before there was a descriptor was only stored. Applying it ahead of the
    // connect lets the handshake packets carry it too.
    if (tosOrTrafficClass_) setTosOrTrafficClass(*tosOrTrafficClass_);
    // These are TCP matters and mean nothing on a Unix-domain socket. Turning off the Nagle delay
    // sends small writes at once instead of holding them back for an acknowledgement.
    if (address.getFamily() != AF_UNIX) {
      setNoDelay(true);
      setZeroCopy(false);
    }
    // The options are applied in two passes around bind(), because some count only when they are
    // set before it. Each pass takes the entries marked for its position.
    applyOptions(options, SocketOptionKey::ApplyPos::BEFORE_BIND);
    DROSK_VLOG(5) << "IoSocket::connect(this=" << this << ", evb=" << loop_ << ", fd=" << fd_
                  << ", host=" << address.describe();

    if (auto* bindAddr = std::get_if<SocketAddress>(&bindArg)) {
      if (!(*bindAddr == anyAddress())) {
        int one = 1;
        // Lets bind() take a fixed local port again while older connections on it are still in
        // TIME_WAIT.
        if (netops()->setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
          int errnoCopy = errno;
          doClose();
          throw IoSocketException(
              IoSocketException::NOT_OPEN,
              "failed to setsockopt SO_REUSEADDR prior to bind on " + bindAddr->describe(),
              errnoCopy);
        }
        bindAddr->getAddress(&addrStorage);
        if (netops()->bind(fd_, reinterpret_cast<sockaddr*>(&addrStorage),
                           bindAddr->getActualSize()) != 0) {
          int errnoCopy = errno;
          doClose();
          throw IoSocketException(IoSocketException::NOT_OPEN,
                                  "failed to bind to async socket: " + bindAddr->describe(),
                                  errnoCopy);
        }
      }
    }
    applyOptions(options, SocketOptionKey::ApplyPos::AFTER_BIND);

    // Called with the options set and the address bound but before the handshake, so the callback
    // can still change what has to be in place by then.
    if (connectCallback_) connectCallback_->beforeConnect(fd_);

    // Fast open makes no connect call here. The connect callback hears of success right away, and
    // the handshake happens with the first write, in sendSocketMessage().
    if (tfoEnabled_) {
      state_ = StateEnum::FastOpen;
      tfoAttempted_ = true;
    } else {
      address.getAddress(&addrStorage);
      if (socketConnect(reinterpret_cast<sockaddr*>(&addrStorage), address.getActualSize()) != 0) {
        return;  // in progress
      }
    }
  } catch (const IoSocketException& ex) {
    failConnect("connect", ex);
    return;
  } catch (const std::exception& ex) {
    DROSK_VLOG(4) << "IoSocket::connect(this=" << this << ", fd=" << fd_ << "): unexpected " << typeid(ex).name()
                  << " exception: " << ex.what();
    failConnect("connect", IoSocketException(IoSocketException::INTERNAL_ERROR,
                                             withAddr(std::string("unexpected exception: ") + ex.what())));
    return;
  }

  DROSK_VLOG(8) << "IoSocket::connect succeeded immediately; this=" << this;
  // FastOpen must be kept, because it is what sends the first write down the fast-open path;
  // Established would make it a plain send on an unconnected socket.
  if (state_ != StateEnum::FastOpen) state_ = StateEnum::Established;
  invokeConnectSuccess();
}

// 0 when connected at once, 1 when in progress; throws on refusal.
int IoSocket::socketConnect(const sockaddr* address, socklen_t len) {
  int rv = netops()->connect(fd_, address, len);
  if (rv < 0) {
    int errnoCopy = errno;
    // The normal answer on a non-blocking socket. The handshake goes on in the kernel, and the
    // write event or the timer will end the attempt.
    if (errnoCopy == EINPROGRESS) {
      scheduleConnectTimeout();
      registerForConnectEvents();
      return 1;
    }
    throw IoSocketException(IoSocketException::NOT_OPEN, "connect failed (immediately)", errnoCopy);
  }
  return 0;
}

// A timeout of 0 or less starts no timer, which leaves the end of a hanging attempt to the kernel.
void IoSocket::scheduleConnectTimeout() {
  if (connectTimeout_ > 0) {
    if (!writeTimeout_.scheduleTimeout(std::uint32_t(connectTimeout_), RequestContext::saveContext())) {
      throw IoSocketException(IoSocketException::INTERNAL_ERROR,
                              withAddr("failed to schedule IoSocket connect timeout"));
    }
  }
}

// The socket becomes writable when the handshake ends, whether well or badly, so the write event
// alone is enough. It is registered without kEventPersist and so fires once, which is why
// handleConnect() can just set eventFlags_ to 0.
void IoSocket::registerForConnectEvents() {
  eventFlags_ = kWrite;
  if (!ioHandler_.registerHandler(eventFlags_)) {
    throw IoSocketException(IoSocketException::INTERNAL_ERROR,
                            withAddr("failed to register IoSocket connect handler"));
  }
}

// The callback is dropped first, so that the close does not report a failed connect to the caller
// who cancelled it. A socket that is already established stays open.
void IoSocket::cancelConnect() {
  connectCallback_ = nullptr;
  if (state_ == StateEnum::Connecting || state_ == StateEnum::FastOpen) closeNow();
}

void IoSocket::handleNetworkSocketAttached() {
  DROSK_VLOG(6) << "IoSocket::attachFd(this=" << this << ", fd=" << fd_ << ", evb=" << loop_ << " , state="
                << int(state_) << ", events=" << Hex{eventFlags_} << ")";
  tellObservers([](auto* o, IoSocket* s) { o->onDescriptorAttach(s); });
  // A descriptor put into the set has to leave it again, through doClose() or
  // detachNetworkSocket(). Otherwise the set would hold a number that the kernel may give to
  // another file.
  if (auto set = wShutdownSocketSet_.lock()) set->add(fd_);
  ioHandler_.changeHandlerFD(fd_.toFd());
}

void IoSocket::setCloseOnExec() {
  if (netops()->set_socket_close_on_exec(fd_) != 0) {
    int errnoCopy = errno;
    throw IoSocketException(IoSocketException::INTERNAL_ERROR,
                            withAddr("failed to set close-on-exec flag"), errnoCopy);
  }
}

void IoSocket::applyOptions(const SocketOptionMap& options, SocketOptionKey::ApplyPos pos) {
  // The error number is the return value itself, so rv and not errno goes into the exception.
  int rv = applySocketOptions(fd_, options, pos);
  if (rv != 0) {
    throw IoSocketException(IoSocketException::INTERNAL_ERROR,
                            withAddr("failed to set socket option"), rv);
  }
}

// No connect is submitted to a completion ring here, so there is no
// submission to drop or cancel.
void IoSocket::connectSuccess() noexcept { handleConnect(); }

void IoSocket::connectTimeout() noexcept {}

// Ends an attempt that was in progress. Being writable says only that the handshake is over;
// SO_ERROR says how. 0 means connected, and a value such as ECONNREFUSED becomes the errno of the
// exception.
void IoSocket::handleConnect() noexcept {
  DROSK_VLOG(5) << "IoSocket::handleConnect() this=" << this << ", fd=" << fd_ << ", state=" << int(state_);
  // The same timer serves connects and writes, so the connect deadline must not run on into the
  // time after the connect.
  writeTimeout_.cancelTimeout();
  eventFlags_ = 0;

  int error = 0;
  socklen_t len = sizeof(error);
  if (netops()->getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
    int errnoCopy = errno;
    IoSocketException ex(IoSocketException::INTERNAL_ERROR, withAddr("error calling getsockopt() after connect"),
                         errnoCopy);
    DROSK_VLOG(4) << "IoSocket::handleConnect(this=" << this << ", fd=" << fd_ << " host=" << addr_.describe()
                  << ") exception:" << ex.what();
    failConnect("handleConnect", ex);
    return;
  }
  if (error != 0) {
    IoSocketException ex(IoSocketException::NOT_OPEN, "connect failed", error);
    DROSK_VLOG(2) << "IoSocket::handleConnect(this=" << this << ", fd=" << fd_ << " host=" << addr_.describe()
                  << ") exception: " << ex.what();
    failConnect("handleConnect", ex);
    return;
  }

  state_ = StateEnum::Established;
  // shutdownWrite() during the connect could only leave the pending flag. With nothing queued it
  // is carried out now; with writes waiting, sendDone() does it after the last of them.
  if ((shutdownFlags_ & SHUT_WRITE_PENDING) && writeQueue_.empty()) {
    shutdownNoInt(fd_, SHUT_WR);
    shutdownFlags_ |= SHUT_WRITE;
  }
  DROSK_VLOG(7) << "IoSocket " << this << ": fd " << fd_ << "successfully connected; state=" << int(state_);

  IoLoop* originalLoop = loop_;
  invokeConnectSuccess();
  // connectSucceeded() may have detached the socket or moved it to another loop, whose thread may
  // be using it by now. Going on here would touch it from two threads.
  if (loop_ != originalLoop) return;
  handleInitialReadWrite();
}

// Catches up on what was asked for during the connect: until then setReadCB() just stores the
// callback and writeImpl() just queues. It returns early when the registration fails, since the
// socket has been failed as a whole by then.
void IoSocket::handleInitialReadWrite() noexcept {
  DestructorGuard dg(this);
  if (readCallback_ == nullptr) {
    eventFlags_ &= std::uint16_t(~kRead);
  } else if (!(eventFlags_ & kRead)) {
    if (!updateEventRegistration(kRead, 0)) return;
    checkForImmediateRead();
  }
  if (!writeQueue_.empty() && !(eventFlags_ & kWrite)) {
    // Sends at once instead of waiting for a write event. If the kernel does not take everything,
    // sendPartial() registers for the event.
    handleWrite();
  } else if (writeQueue_.empty()) {
    updateEventRegistration(0, kWrite);
  }
}

// The work waits for the loop because the caller is in the middle of a send whose result is not
// yet booked, and running callbacks there would be too early. The captured guard keeps the socket
// alive until the lambda has run.
void IoSocket::scheduleInitialReadWrite() noexcept {
  if (!good()) return;
  DestructorGuard dg(this);
  loop_->runInLoop([this, guard = std::make_shared<DestructorGuard>(this)]() {
    handleInitialReadWrite();
  });
}

void IoSocket::invokeConnectAttempt() {
  DROSK_VLOG(5) << "IoSocket(this=" << this << ", fd=" << fd_ << "): connect attempt";
  tellObservers([](auto* o, IoSocket* s) { o->onConnectAttempt(s); });
}

void IoSocket::invokeConnectSuccess() {
  DROSK_VLOG(5) << "IoSocket(this=" << this << ", fd=" << fd_ << "): connect success invoked";
  // Both times are set before anyone is told, so observers and the callback can already work out
  // how long the connect took.
  connectEndTime_ = Clock::now();
  establishedTime_ = connectEndTime_;
  bool byteEvents = false;
  tellObservers([&byteEvents](auto* o, IoSocket* s) {
    o->onConnectSuccess(s);
    // Only observers of this type are asked about byte events here; the answer is collected across
    // the loop, so enabling is tried once, after all of them have heard of the success.
    if constexpr (std::is_same_v<decltype(o), BasicLifecycleObserver*>) {
      byteEvents = byteEvents || o->getConfig().byteEvents;
    }
  });
  if (byteEvents) enableByteEvents();
  if (connectCallback_) {
    ConnectCallback* callback = connectCallback_;
    // Cleared before the call, since the callback may close the socket, and the failure paths
    // would otherwise find it here and tell it a second time. The read callback is handled the
    // same way.
    connectCallback_ = nullptr;
    callback->connectSucceeded();
  }
}

// Also runs for failures long after the connect, because invokeAllErrors() begins with it. By then
// connectCallback_ is normally null and the last part does nothing.
void IoSocket::invokeConnectErr(const IoSocketException& ex) {
  DROSK_VLOG(5) << "IoSocket(this=" << this << ", fd=" << fd_ << "): connect err invoked with ex: " << ex.what();
  connectEndTime_ = Clock::now();
  // closeNow() arrives here with state Closed, so a local close reaches the callback below but not
  // the observers.
  if (state_ == StateEnum::Connecting || state_ == StateEnum::Error) {
    // The container's observers hear of a copy, as they always have.
    tellObservers([&ex, copy = ex](auto* o, IoSocket* s) {
      if constexpr (std::is_same_v<decltype(o), BasicLifecycleObserver*>) {
        o->onConnectError(s, ex);
      } else {
        o->onConnectError(s, copy);
      }
    });
  }
  if (connectCallback_) {
    ConnectCallback* callback = connectCallback_;
    connectCallback_ = nullptr;
    callback->connectFailed(ex);
  }
}

// ---- readiness -------------------------------------------------------------

bool IoSocket::updateEventRegistration() {
  DROSK_VLOG(5) << "IoSocket::updateEventRegistration(this=" << this << ", fd=" << fd_ << ", evb=" << loop_
                << ", state=" << int(state_) << ", events=" << Hex{eventFlags_} << ")";
  if (eventFlags_ == 0) {
    ioHandler_.unregisterHandler();
    return true;
  }
  // kEventPersist keeps the registration alive after each event, so it need not be renewed until
  // eventFlags_ changes.
  if (!ioHandler_.registerHandler(std::uint16_t(eventFlags_ | kEventPersist))) {
    // Nothing is registered now, and with flags of 0 startFail() does not try to undo a
    // registration. A result of false means that the socket has already been failed and callbacks
    // have run, so callers must return without further work.
    eventFlags_ = 0;
    fail("updateEventRegistration",
         IoSocketException(IoSocketException::INTERNAL_ERROR,
                           withAddr("failed to update IoSocket event registration")));
    return false;
  }
  return true;
}

// A bit that is in both masks ends up off, because disable is applied last. If the result equals
// the old flags, the handler is not touched: asking for kRead when it is already set costs
// nothing.
bool IoSocket::updateEventRegistration(std::uint16_t enable, std::uint16_t disable) {
  std::uint16_t old = eventFlags_;
  eventFlags_ = std::uint16_t((eventFlags_ | enable) & ~disable);
  if (eventFlags_ == old) return true;
  return updateEventRegistration();
}

void IoSocket::ioReady(std::uint16_t events) noexcept {
  DROSK_VLOG(7) << "IoSocket::ioRead() this=" << this << ", fd=" << fd_ << ", events=" << Hex{events}
                << ", state=" << int(state_);
  DestructorGuard dg(this);
  IoLoop* originalLoop = loop_;
  handleErrMessages();
  // From here on each step that can run callbacks is followed by this test, since a callback may
  // hand the socket to another loop.
  if (loop_ != originalLoop) return;
  // Taken before the handlers run, to see afterwards whether this event moved any bytes at all.
  const std::uint64_t rawReceived = getRawBytesReceived();
  const std::uint64_t appReceived = getAppBytesReceived();
  const std::uint64_t rawWritten = getRawBytesWritten();
  std::uint16_t relevant = events & (kRead | kWrite);
  if (relevant == kRead) {
    handleRead();
  } else if (relevant == kWrite) {
    handleWrite();
  } else if (relevant == (kRead | kWrite)) {
    // Writing goes first, since in state Connecting it is the write event that completes the
    // connect, and before that there is nothing to read.
    handleWrite();
    if (loop_ != originalLoop) return;
    // The write callbacks or the end of the connect may have removed the read callback.
    if (readCallback_ != nullptr) handleRead();
  } else {
    DROSK_VLOG(4) << "IoSocket::ioRead() called with unexpected events " << Hex{events} << "(this=" << this << ")";
    // eventFlags_ asks the loop for nothing but reads and writes, so an event with neither breaks
    // the agreement with the loop.
    std::abort();
  }
  // A readiness that moved nothing may come from the error queue alone.
  if (rawReceived == getRawBytesReceived() && appReceived == getAppBytesReceived() &&
      rawWritten == getRawBytesWritten() && eventFlags_ != 0 && eventFlags_ == events &&
      (localAddr_.getFamily() == AF_INET || localAddr_.getFamily() == AF_INET6)) {
    drainErrorQueue();
  }
}

std::size_t IoSocket::handleErrMessages() noexcept {
  DROSK_VLOG(5) << "IoSocket::handleErrMessages() this=" << this << ", fd=" << fd_ << ", state=" << int(state_);
  if (errMessageCallback_ == nullptr && !isZeroCopyWriteInProgress() && !byteEventsEnabled()) {
    DROSK_VLOG(7) << "IoSocket::handleErrMessages(): "
                  << "no err message callback installed and "
                  << "ByteEvents not enabled - exiting.";
  }
  // The platform has no error queue: nothing to handle.
  return 0;
}

void IoSocket::drainErrorQueue() noexcept {
  DROSK_VLOG(5) << "IoSocket::drainErrorQueue() this=" << this << ", fd=" << fd_ << ", state=" << int(state_);
  if (errMessageCallback_ != nullptr || byteEventsEnabled()) {
    DROSK_VLOG(7) << "IoSocket::drainErrorQueue(): "
                  << "err message callback installed or "
                  << "ByteEvents enabled - exiting.";
  }
  // The platform has no error queue: nothing to read from it.
}

// One timer with two meanings, told apart by state_. During a connect, the connect callback is
// told if there is one; otherwise the failure goes to the queued writes. In other states the timer
// means that a write stalled for sendTimeout_ milliseconds.
void IoSocket::timeoutExpired() noexcept {
  DROSK_VLOG(7) << "IoSocket " << this << ", fd " << fd_ << ": timeout expired: "
                << "state=" << int(state_) << ", events=" << Hex{eventFlags_};
  DestructorGuard dg(this);
  if (state_ == StateEnum::Connecting) {
    if (connectCallback_) {
      failConnect("timeoutExpired",
                  IoSocketException(IoSocketException::TIMED_OUT,
                                    formatToString("connect timed out after {}ms", connectTimeout_)));
    } else {
      failWrite("timeoutExpired", IoSocketException(IoSocketException::TIMED_OUT,
                                                    "write timed out during connection"));
    }
  } else {
    failWrite("timeoutExpired",
              IoSocketException(IoSocketException::TIMED_OUT,
                                formatToString("write timed out after {}ms", sendTimeout_)));
  }
}

// ---- event loop attachment ------------------------------------------------

void IoSocket::attachIoLoop(IoLoop* loop) {
  DROSK_VLOG(5) << "IoSocket::attachIoLoop(this=" << this << ", fd=" << fd_ << ", old evb=" << loop_
                << ", new evb=" << loop << ", state=" << int(state_) << ", events=" << Hex{eventFlags_} << ")";
  loop_ = loop;
  ioHandler_.attachIoLoop(loop);
  // eventFlags_ has survived the detach, so this registers on the new loop what was registered on
  // the old one.
  updateEventRegistration();
  writeTimeout_.attachIoLoop(loop);
  // Kernel data wakes the new loop through the registration; bytes handed
  // in before need the immediate read that the detach cancelled.
  if (readCallback_ != nullptr && preReceivedData_ && preReceivedData_->computeChainDataLength() > 0) {
    scheduleImmediateRead();
  }
  if (ioLoopChangeCallback_) ioLoopChangeCallback_->ioLoopAttached(this);
  tellObservers([loop](auto* o, IoSocket* s) { o->onIoLoopAttach(s, loop); });
}

// No timer may be running here, which isDetachable() checks beforehand. eventFlags_ is left as it
// is, because attachIoLoop() needs it to register the same events again.
void IoSocket::detachIoLoop() {
  DROSK_VLOG(5) << "IoSocket::detachIoLoop(this=" << this << ", fd=" << fd_ << ", old evb=" << loop_
                << ", state=" << int(state_) << ", events=" << Hex{eventFlags_} << ")";
  IoLoop* old = loop_;
  loop_ = nullptr;
  // A queued immediate read belongs to the old loop and would run on its
  // thread after the socket has moved on.
  if (immediateReadHandler_.isLoopCallbackScheduled()) immediateReadHandler_.cancelLoopCallback();
  ioHandler_.unregisterHandler();
  ioHandler_.detachIoLoop();
  writeTimeout_.detachIoLoop();
  if (ioLoopChangeCallback_) ioLoopChangeCallback_->ioLoopDetached(this);
  tellObservers([old](auto* o, IoSocket* s) { o->onIoLoopDetach(s, old); });
}

// A running timer is bound to the loop that started it, so a socket waiting for a connect or a
// write under a deadline cannot move.
bool IoSocket::isDetachable() const { return !writeTimeout_.isScheduled(); }

// Leaves the old set before joining the new one, so that the descriptor is in one set at a time. A
// default NetworkSocket() stands for "no descriptor", here and in the other methods; in that case
// only the pointer is stored and the descriptor is added when it is attached.
void IoSocket::setShutdownSocketSet(const std::weak_ptr<ShutdownSocketSet>& set) {
  auto newSet = set.lock();
  auto oldSet = wShutdownSocketSet_.lock();
  if (newSet == oldSet) return;
  if (oldSet && fd_ != NetworkSocket()) oldSet->remove(fd_);
  if (newSet && fd_ != NetworkSocket()) newSet->add(fd_);
  wShutdownSocketSet_ = set;
}

// ---- state -----------------------------------------------------------------

bool IoSocket::good() const {
  // Any shutdown flag makes this false, even SHUT_WRITE_PENDING, so a socket that can still read
  // but takes no more writes does not count as good. FastOpen counts although no handshake has
  // taken place.
  return (state_ == StateEnum::Connecting || state_ == StateEnum::Established ||
          state_ == StateEnum::FastOpen) &&
         shutdownFlags_ == 0 && loop_ != nullptr;
}

// Bytes handed in through setPreReceivedData() are unknown to the kernel and are looked at first.
// The poll has a timeout of 0 and never waits. It also answers 1 on a hang-up or an error, so true
// can mean that a read would end at once without data.
bool IoSocket::readable() const {
  if (fd_ == NetworkSocket()) return false;
  if (preReceivedData_ && preReceivedData_->computeChainDataLength() > 0) return true;
  netops::PollDescriptor fds[1];
  fds[0].fd = fd_.toFd();
  fds[0].events = POLLIN;
  fds[0].revents = 0;
  return netops()->poll(fds, 1, 0) == 1;
}

bool IoSocket::writable() const {
  if (fd_ == NetworkSocket()) return false;
  netops::PollDescriptor fds[1];
  fds[0].fd = fd_.toFd();
  fds[0].events = POLLOUT;
  fds[0].revents = 0;
  return netops()->poll(fds, 1, 0) == 1;
}

bool IoSocket::isPending() const { return ioHandler_.isPending(); }

// This test and the next split the state Closed by the last read result, so they are never both
// true. A socket that is open or in state Error answers false to both.
bool IoSocket::isClosedByPeer() const {
  return state_ == StateEnum::Closed &&
         (readResultCode_ == READ_EOF || readResultCode_ == READ_ERROR);
}

bool IoSocket::isClosedBySelf() const {
  return state_ == StateEnum::Closed && readResultCode_ != READ_EOF &&
         readResultCode_ != READ_ERROR;
}

// ---- reading ---------------------------------------------------------------

void IoSocket::setReadAncillaryDataCB(ReadAncillaryDataCallback* callback) {
  DROSK_VLOG(6) << "IoSocket::setReadAncillaryDataCB() this=" << this << ", fd=" << fd_ << ", callback=" << callback
                << ", state=" << int(state_);
  readAncillaryDataCallback_ = callback;
}

// Bytes given in several calls keep their order, the new ones going behind those already there. No
// read starts here; setReadCB(), attachIoLoop() or the next read event picks the bytes up.
void IoSocket::setPreReceivedData(std::unique_ptr<IoChunk> data) {
  if (preReceivedData_) {
    preReceivedData_->appendToChain(std::move(data));
  } else {
    preReceivedData_ = std::move(data);
  }
}

// What happens depends on the state: before the connection is up the callback is just stored and
// handleInitialReadWrite() registers it later; when Established, read events are switched on or
// off right away; elsewhere the new callback is told of the invalid state.
void IoSocket::setReadCB(ReadCallback* callback) {
  DROSK_VLOG(6) << "IoSocket::setReadCallback() this=" << this << ", fd=" << fd_ << ", callback=" << callback
                << ", state=" << int(state_);
  if (callback == readCallback_) return;
  if (callback == nullptr) {
    if (immediateReadHandler_.isLoopCallbackScheduled()) immediateReadHandler_.cancelLoopCallback();
    // Once the read side is shut, removing a callback is still allowed, but setting one is an
    // error that the new callback hears about.
    if (shutdownFlags_ & SHUT_READ) {
      readCallback_ = nullptr;
      return;
    }
  } else if (shutdownFlags_ & SHUT_READ) {
    invalidState(callback);
    return;
  }

  DestructorGuard dg(this);
  switch (state_) {
    case StateEnum::Connecting:
    case StateEnum::FastOpen:
      readCallback_ = callback;
      return;
    case StateEnum::Established: {
      readCallback_ = callback;
      std::uint16_t old = eventFlags_;
      if (readCallback_) eventFlags_ |= kRead;
      else eventFlags_ &= std::uint16_t(~kRead);
      if (eventFlags_ != old) {
        if (!updateEventRegistration()) return;
      }
      // Pre-received bytes cause no event from the kernel, so they are delivered from here. The
      // callback can therefore be called before setReadCB() returns.
      if (readCallback_) checkForImmediateRead();
      return;
    }
    default:
      invalidState(callback);
      return;
  }
}

void IoSocket::prepareReadBuffer(void** buf, std::size_t* buflen) {
  readCallback_->getReadBuffer(buf, buflen);
  DROSK_VLOG(5) << "prepareReadBuffer() buf=" << *buf << ", buflen=" << *buflen;
}

void IoSocket::prepareReadBuffers(std::vector<iovec>& iovs) {
  readCallback_->getReadBuffers(iovs);
  DROSK_VLOG(5) << "prepareReadBuffers() bufs=" << static_cast<const void*>(iovs.data()) << ", num=" << iovs.size();
}

// Reads on until a pass reports Done, the callback is gone, the socket has changed loops or the
// limit is reached. The loop condition is checked afresh each time, because delivering data runs
// foreign code that can change all of these.
void IoSocket::handleRead() noexcept {
  DROSK_VLOG(5) << "IoSocket::handleRead() this=" << this << ", fd=" << fd_ << ", state=" << int(state_);
  IoLoop* originalLoop = loop_;
  std::uint16_t numReads = 0;
  while (readCallback_ != nullptr && loop_ == originalLoop) {
    // Keeps a fast peer from holding the loop for itself. With a limit of 16, the seventeenth read
    // is put back on the loop, where other sockets get their turn first; 0 switches the limit off.
    if (maxReadsPerEvent_ != 0 && numReads >= maxReadsPerEvent_) {
      scheduleImmediateRead();
      return;
    }
    ++numReads;
    if (processNormalRead() == ReadPass::Done) break;
  }
}

// One round: get a buffer from the callback, receive into it, deliver. Done tells handleRead() to
// stop, and Continue means that more bytes may be waiting.
IoSocket::ReadPass IoSocket::processNormalRead() noexcept {
  const bool vecMode = readCallback_->getReadMode() == ReadCallback::ReadMode::ReadVec;
  void* buf = nullptr;
  std::size_t buflen = 0;
  std::vector<iovec> iovs;
  // The buffer comes from foreign code and this method is noexcept, so an exception that got out
  // would end the process. Whatever is thrown becomes a failed read instead.
  try {
    if (vecMode) prepareReadBuffers(iovs);
    else prepareReadBuffer(&buf, &buflen);
  } catch (const IoSocketException& ex) {
    failRead(__func__, ex);
    return ReadPass::Done;
  } catch (const std::exception& ex) {
    failRead(__func__, IoSocketException(IoSocketException::BAD_ARGS,
                                         std::string("ReadCallback::getReadBuffer() threw exception: ") + ex.what()));
    return ReadPass::Done;
  } catch (...) {
    failRead(__func__, IoSocketException(IoSocketException::BAD_ARGS,
                                         "ReadCallback::getReadBuffer() threw non-exception type"));
    return ReadPass::Done;
  }
  // An empty buffer has to be refused here, because a receive of length 0 returns 0, which is also
  // how the end of the stream looks.
  if (iovs.empty() && (buf == nullptr || buflen == 0)) {
    failRead(__func__, IoSocketException(IoSocketException::BAD_ARGS,
                                         "ReadCallback::getReadBuffer() returned empty buffer"));
    return ReadPass::Done;
  }

  iovec single;
  msghdr msg{};
  if (iovs.empty()) {
    single.iov_base = buf;
    single.iov_len = buflen;
    msg.msg_iov = &single;
    msg.msg_iovlen = 1;
  } else {
    msg.msg_iov = iovs.data();
    msg.msg_iovlen = iovs.size();
    // With 0 the comparison after delivery never holds, so a read into several buffers always goes
    // on to another pass and ends when the socket has nothing more.
    buflen = 0;
  }

  auto result = performReadMsg(msg, readCallback_->getReadMode());
  const std::int64_t n = result.readReturn;
  DROSK_VLOG(4) << "this=" << this << ", IoSocket::handleRead() got " << n << " bytes";
  if (n > 0) {
    if (readAncillaryDataCallback_) {
      ReadCallback* before = readCallback_;
      auto err = readAncillaryDataCallback_->ancillaryData(msg);
      if (err) {
        failRead(__func__, *err);
        return ReadPass::Done;
      }
      if (readCallback_ != before) return ReadPass::Done;
      // The kernel sets this flag when the control buffer was too small. Part of the ancillary
      // data is lost, so the read fails instead of delivering bytes without it.
      if (msg.msg_flags & MSG_CTRUNC) {
        DROSK_VLOG(5) << "IoSocket::performReadInternal() this=" << this
                      << ", ancillary data was truncated: " << msg.msg_flags;
        readResultCode_ = READ_ERROR;
        failRead(__func__, IoSocketException(IoSocketException::INTERNAL_ERROR,
                                             withAddr("recvmsg() got MSG_CTRUNC")));
        return ReadPass::Done;
      }
    }
    readCallback_->readDataAvailable(std::size_t(n));
    // A short read means that the source is drained for now, and stopping saves a call that would
    // only say so. With a buffer of 4096 bytes, 1000 read gives Done, while 4096 read gives
    // Continue. Only locals are used here, since the callback may have cleared readCallback_.
    return std::size_t(n) < buflen ? ReadPass::Done : ReadPass::Continue;
  }
  // READ_BLOCKING matches neither test and simply ends the pass; the read event stays registered
  // and will call again.
  if (n == READ_EOF) {
    recvEOF();
  } else if (n == READ_ERROR) {
    recvErr(errno, std::move(result.exception));
  }
  return ReadPass::Done;
}

// Pre-received bytes were taken off the wire earlier, so they must be used up before the kernel is
// asked, or the stream would be out of order. One call serves one source or the other, never a
// mixture.
IoSocket::ReadResult IoSocket::performReadMsg(msghdr& msg, ReadCallback::ReadMode /*mode*/) {
  DROSK_VLOG(5) << "IoSocket::performReadMsg() this=" << this << ", iovs=" << static_cast<const void*>(msg.msg_iov)
                << ", num=" << msg.msg_iovlen;
  if (msg.msg_iovlen == 0) return {READ_ERROR, nullptr};
  if (preReceivedData_ && preReceivedData_->computeChainDataLength() > 0) {
    DROSK_VLOG(5) << "IoSocket::performReadMsg() this=" << this << ", reading pre-received data";
    std::size_t total = 0;
    for (std::size_t i = 0; i < std::size_t(msg.msg_iovlen) && preReceivedData_; ++i) {
      auto* dst = static_cast<std::uint8_t*>(msg.msg_iov[i].iov_base);
      std::size_t room = msg.msg_iov[i].iov_len;
      // Fills an entry from as many buffers as it takes. Buffers of 3 and 5 bytes into entries of
      // 4 and 4: the first entry gets 3 + 1, the second the remaining 4, and total is 8.
      while (room > 0 && preReceivedData_) {
        std::size_t take = std::min(room, preReceivedData_->length());
        std::memcpy(dst, preReceivedData_->data(), take);
        dst += take;
        room -= take;
        total += take;
        preReceivedData_->trimStart(take);
        // Drops a buffer that is used up, and also one that was empty from the start. Without this
        // an empty buffer would give take = 0 for ever and the loop would not end.
        if (preReceivedData_->length() == 0) {
          if (preReceivedData_->isChained()) {
            auto rest = preReceivedData_->pop();
            preReceivedData_ = std::move(rest);
          } else {
            preReceivedData_.reset();
          }
        }
      }
    }
    appBytesReceived_ += total;
    return {std::int64_t(total), nullptr};
  }

  ssize_t rv;
  // The heavier recvmsg() is used only when control data is wanted or there are several entries to
  // fill; otherwise a plain recv() does.
  if (readAncillaryDataCallback_ || msg.msg_iovlen > 1) {
    if (readAncillaryDataCallback_) {
      auto ctrl = readAncillaryDataCallback_->getAncillaryDataCtrlBuffer();
      msg.msg_control = ctrl.data();
      msg.msg_controllen = ctrl.size();
    }
    // MSG_CMSG_CLOEXEC marks descriptors received in the control data close-on-exec as they
    // arrive, which leaves no gap for a fork and exec in another thread.
    rv = netops()->recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } else {
    rv = netops()->recv(fd_, msg.msg_iov[0].iov_base, msg.msg_iov[0].iov_len, MSG_DONTWAIT);
  }
  if (rv < 0) return {isEagain(errno) ? READ_BLOCKING : READ_ERROR, nullptr};
  appBytesReceived_ += std::uint64_t(rv);
  return {rv, nullptr};
}

void IoSocket::checkForImmediateRead() noexcept {
  if (preReceivedData_ && preReceivedData_->computeChainDataLength() > 0) handleRead();
}

void IoSocket::scheduleImmediateRead() noexcept {
  if (good()) loop_->runInLoop(&immediateReadHandler_, false, RequestContext::saveContext());
}

// The end of the stream keeps a socket readable, so read events must be switched off or the loop
// would report it again and again. The write side stays open, since a peer that has stopped
// sending may still receive; whether to close is up to the callback.
void IoSocket::recvEOF() noexcept {
  DestructorGuard dg(this);
  readResultCode_ = READ_EOF;
  shutdownFlags_ |= SHUT_READ;
  if (!updateEventRegistration(0, kRead)) return;
  if (ReadCallback* callback = readCallback_) {
    readCallback_ = nullptr;
    callback->readEOF();
  }
}

void IoSocket::recvErr(int err) noexcept { recvErr(err, nullptr); }

void IoSocket::recvSuccess(std::unique_ptr<IoChunk> buf) noexcept {
  DestructorGuard dg(this);
  if (readCallback_ == nullptr) io_detail::checkFailed("readCallback_ ");
  // Older bytes come first: the new chain is hung behind the pre-received one, and the whole is
  // delivered as one buffer.
  if (preReceivedData_ && !preReceivedData_->empty()) {
    preReceivedData_->appendToChain(std::move(buf));
    buf = std::move(preReceivedData_);
  }
  // Measured before the move below, after which buf no longer holds the data.
  const std::size_t len = buf ? buf->computeChainDataLength() : 0;
  readCallback_->readBufferAvailable(std::move(buf));
  appBytesReceived_ += len;
}

void IoSocket::recvErr(int err, std::unique_ptr<const IoSocketException> ex) noexcept {
  DestructorGuard dg(this);
  readResultCode_ = READ_ERROR;
  // A ready-made exception is passed on as it is, and err counts only when there is none.
  if (ex) {
    failRead("recvErr", *ex);
  } else {
    failRead("recvErr", IoSocketException(IoSocketException::INTERNAL_ERROR,
                                          withAddr("recv() failed"), err));
  }
}

// Tells the read callback before all others. It is cleared first, so the general round in
// invokeAllErrors() does not report the same error to it again.
void IoSocket::failRead(const char* fn, const IoSocketException& ex) {
  DROSK_VLOG(5) << "IoSocket(this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
                << " host=" << addr_.describe() << "): failed while reading in " << fn << "(): " << ex.what();
  DestructorGuard dg(this);
  startFail();
  if (ReadCallback* callback = readCallback_) {
    readCallback_ = nullptr;
    callback->readErr(ex);
  }
  invokeAllErrors(ex);
}

// ---- writing ---------------------------------------------------------------

void IoSocket::write(WriteCallback* callback, const void* buf, std::size_t bytes, WriteFlags flags) {
  iovec op;
  // iovec has no const form, but sending only reads from the memory. The bytes are not copied and
  // no chain is passed along, so the caller must keep them valid until the callback reports
  // success or failure.
  op.iov_base = const_cast<void*>(buf);
  op.iov_len = bytes;
  writeImpl(callback, &op, 1, nullptr, bytes, flags);
}

void IoSocket::writev(WriteCallback* callback, const iovec* vec, std::size_t count, WriteFlags flags) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += vec[i].iov_len;
  writeImpl(callback, vec, count, nullptr, total, flags);
}

void IoSocket::writeChain(WriteCallback* callback, std::unique_ptr<IoChunk>&& buf, WriteFlags flags) {
  // The zero-copy flag is settled here: dropped when the socket has zero-copy off, and added when
  // it is on, the chain is managed and zeroCopySelects() agrees.
  if (!zeroCopyEnabled_) {
    flags = unSet(flags, WriteFlags::WRITE_MSG_ZEROCOPY);
  } else if (!isSet(flags, WriteFlags::WRITE_MSG_ZEROCOPY) && buf && buf->isManaged() && zeroCopySelects(buf)) {
    flags = flags | WriteFlags::WRITE_MSG_ZEROCOPY;
  }
  // Most chains are short: their entries live on the stack, longer ones on
  // the heap.
  constexpr std::size_t kStackOps = 64;
  iovec stackOps[kStackOps];
  std::vector<iovec> heapOps;
  iovec* ops = stackOps;
  std::size_t count = 0;
  std::size_t total = 0;
  if (buf) {
    const std::size_t elements = buf->countChainElements();
    // Sized by all buffers in the chain although empty ones get no entry, so count can never run
    // past the array.
    if (elements > kStackOps) {
      heapOps.resize(elements);
      ops = heapOps.data();
    }
    const IoChunk* p = buf.get();
    // The chain is a ring, so the walk ends when it is back at the head. The test comes last
    // because p starts out equal to the head.
    do {
      if (p->length() > 0) {
        ops[count++] = iovec{const_cast<std::uint8_t*>(p->data()), p->length()};
        total += p->length();
      }
      p = const_cast<IoChunk*>(p)->next();
    } while (p != buf.get());
  }
  // Moving the chain leaves its buffers where they are, so the addresses in ops stay right. The
  // array itself may be on this stack frame; a request that has to wait makes its own copy.
  writeImpl(callback, ops, count, std::move(buf), total, flags);
}

void IoSocket::releaseIoChunk(std::unique_ptr<IoChunk> buf) noexcept { releaseIoChunk(std::move(buf), nullptr); }

// The counterpart of the addition in writeImpl(). Both count capacity and not length, since that
// is the memory held, and must stay in step for the count to return to 0. Without a callback the
// buffers are freed when buf goes out of scope.
void IoSocket::releaseIoChunk(std::unique_ptr<IoChunk> buf, ReleaseIoChunkCallback* callback) {
  if (!buf) return;
  allocatedBytesBuffered_ -= std::int64_t(buf->computeChainCapacity());
  if (callback) callback->releaseIoChunk(std::move(buf));
}

// Sends at once if the queue is empty and the state allows it, and queues the remainder, or the
// whole write if it has to wait. The callback may therefore be called before this returns, with
// success as well as with failure. totalBytes must be the sum of the entry lengths.
void IoSocket::writeImpl(WriteCallback* callback, const iovec* vec, std::size_t count,
                         std::unique_ptr<IoChunk>&& buf, std::size_t totalBytes, WriteFlags flags) {
  DROSK_VLOG(6) << "IoSocket::writev() this=" << this << ", fd=" << fd_ << ", callback=" << callback
                << ", count=" << count << ", state=" << int(state_);
  DestructorGuard dg(this);
  std::unique_ptr<IoChunk> chain(std::move(buf));
  ReleaseIoChunkCallback* releaseCallback = callback ? callback->getReleaseIoChunkCallback() : nullptr;
  totalAppBytesScheduledForWrite_ += totalBytes;
  if (chain) allocatedBytesBuffered_ += std::int64_t(chain->computeChainCapacity());
  struct Release {
    IoSocket* socket;
    std::unique_ptr<IoChunk>& chain;
    ReleaseIoChunkCallback* callback;
    // The buffers go back before the callback hears how the write ended:
    // that call may delete the callback together with its release callback.
    void now() {
      if (chain) socket->releaseIoChunk(std::move(chain), callback);
    }
    // Covers the ways out that do not call now() themselves. Once the chain has been released or
    // moved into a request it is null, and a second call does nothing.
    ~Release() { now(); }
  } release{this, chain, releaseCallback};

  // A pending shutdown refuses new writes as well; otherwise the queue might never empty and the
  // shutdown would never come.
  if (shutdownFlags_ & (SHUT_WRITE | SHUT_WRITE_PENDING)) {
    release.now();
    invalidState(callback);
    return;
  }

  std::uint32_t countWritten = 0;
  std::uint32_t partialWritten = 0;
  std::uint64_t bytesWritten = 0;
  bool mustRegister = false;
  bool reportedStarting = false;
  // Sending directly is allowed only with an empty queue, since these bytes would otherwise
  // overtake the ones that are waiting.
  if ((state_ == StateEnum::Established || state_ == StateEnum::FastOpen) && writeQueue_.empty()) {
    if (callback) callback->writeStarting();
    reportedStarting = true;
    auto result = performWrite(vec, std::uint32_t(std::min<std::size_t>(count, UINT32_MAX)), flags,
                               &countWritten, &partialWritten, WriteRequestTag{chain.get()});
    if (result.writeReturn < 0) {
      const int errnoCopy = errno;  // before the release callback can touch it
      release.now();
      if (result.exception) {
        failWrite(__func__, callback, 0, *result.exception);
      } else {
        failWrite(__func__, callback, 0,
                  IoSocketException(IoSocketException::INTERNAL_ERROR, withAddr("writev failed"),
                                    errnoCopy));
      }
      return;
    }
    // All entries went out in the first attempt, so there is no request, no write event and no
    // timer.
    if (countWritten == count) {
      release.now();
      if (callback) callback->writeSuccess();
      return;
    }
    bytesWritten = std::uint64_t(result.writeReturn);
    // The send may itself have changed the state: a fast open that fell back to a normal connect
    // is now Connecting. Its write event and timer are then already set for the connect, and the
    // queue is taken up once that is done.
    mustRegister = state_ != StateEnum::Connecting;
  } else if (state_ == StateEnum::Established || state_ == StateEnum::FastOpen ||
             state_ == StateEnum::Connecting) {
    // queued behind the writes ahead, or until the connection is up
  } else {
    release.now();
    invalidState(callback);
    return;
  }

  WriteRequest* req;
  try {
    req = BytesWriteRequest::newRequest(this, callback, reportedStarting, vec + countWritten,
                                        std::uint32_t(count - countWritten), partialWritten,
                                        bytesWritten, std::move(chain), flags);
  } catch (const std::exception& ex) {
    release.now();
    failWrite(__func__, callback, bytesWritten,
              IoSocketException(IoSocketException::INTERNAL_ERROR,
                                withAddr(std::string("failed to append new WriteRequest: ") + ex.what())));
    return;
  }
  // Settles a partial first attempt. With entries of 10, 20 and 30 bytes and 25 sent, countWritten
  // is 1 and partialWritten 15, so the request holds the last two entries and its first now has 5
  // bytes left. For a write that was not tried, both are 0 and nothing moves.
  req->consume();
  writeQueue_.pushBack(req);
  if (bufferCallback_) bufferCallback_->egressBuffered();

  // The request is already in the queue at this point, so if registering fails, its callback hears
  // of it together with the rest of the queue.
  if (mustRegister) {
    if (!updateEventRegistration(kWrite, 0)) return;
    if (sendTimeout_ > 0) {
      if (!writeTimeout_.scheduleTimeout(sendTimeout_, RequestContext::saveContext())) {
        failWrite(__func__, IoSocketException(IoSocketException::INTERNAL_ERROR,
                                              withAddr("failed to schedule send timeout")));
      }
    }
  }
}

void IoSocket::writeRequest(WriteRequest* req) {
  if (writeQueue_.pushBack(req)) req->start();
}

// Returns the bytes taken, with countWritten giving the whole entries and partialWritten the bytes
// of the next. A full send buffer counts as 0 bytes sent and not as an error, so callers just wait
// for the next event. A negative result is a real failure, explained by the exception or, without
// one, by errno.
IoSocket::WriteRequest::WriteResult IoSocket::performWrite(const iovec* vec, std::uint32_t count,
                                                           WriteFlags flags,
                                                           std::uint32_t* countWritten,
                                                           std::uint32_t* partialWritten,
                                                           WriteRequestTag tag) {
  // Remembered because the send below can change state_, and the meaning of ENOTCONN depends on
  // the state before as well as after.
  const StateEnum before = state_;
  // Observers that asked to see each send may add flags or end it early at
  // a raw offset inside it; the shortened send is corked.
  std::vector<iovec> shortened;
  const iovec* send = vec;
  std::uint32_t sendCount = count;
  if (std::any_of(lifecycleObservers_.begin(), lifecycleObservers_.end(),
                  [](BasicLifecycleObserver* o) { return o->getConfig().prewrite; })) {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) total += vec[i].iov_len;
    // The range handed to observers includes its last byte, so for an empty send the end would lie
    // before the start.
    if (total > 0) {
      const PrewriteRequest request{rawBytesWritten_, rawBytesWritten_ + total - 1, flags, Clock::now()};
      PrewriteRequestContainer asked;
      for (auto* observer : lifecycleObservers_)
        if (observer->getConfig().prewrite) observer->onPrewrite(this, request, asked);
      flags = flags | asked.writeFlagsToAdd();
      // After 1000 raw bytes, a send of 500 covers offsets 1000 to 1499. A split at 1199 lies
      // inside and becomes 199 counted from the start of this send. A split at 1499 is the last
      // byte anyway and shortens nothing, so it is ignored, as are offsets outside the range.
      if (const auto& at = asked.splitOffset(); at && *at >= request.startOffset && *at < request.endOffset) {
        shortened.resize(count);
        std::size_t n = count;
        splitIovecArray(0, std::size_t(*at - request.startOffset), vec, count, shortened.data(), n);
        send = shortened.data();
        sendCount = std::uint32_t(n);
        flags = flags | WriteFlags::CORK;
      }
    }
  }
  auto result = sendSocketMessage(send, sendCount, flags, tag);
  if (result.writeReturn < 0) {
    *countWritten = 0;
    *partialWritten = 0;
    if (!result.exception) {
      // ENOTCONN means "not yet" only while a fast-open send has fallen
      // back to a normal connect; elsewhere it is a dead socket.
      const bool tfoFallback = before == StateEnum::FastOpen || state_ == StateEnum::Connecting;
      if (isEagain(errno) || (errno == ENOTCONN && tfoFallback)) result.writeReturn = 0;
    }
    return result;
  }
  appBytesWritten_ += std::uint64_t(result.writeReturn);
  // Counted against the caller's full array, not the shortened copy, because the caller uses the
  // result as an index into its own entries. With entries of 100 and 200 bytes and 120 sent, this
  // is 1 whole entry and 20 bytes of the next.
  const SentPosition sent = sentPosition(vec, count, std::uint64_t(result.writeReturn));
  *countWritten = sent.entries;
  *partialWritten = sent.partialBytes;
  return result;
}

IoSocket::WriteRequest::WriteResult IoSocket::sendSocketMessage(const iovec* vec, std::size_t count,
                                                                WriteFlags flags,
                                                                WriteRequestTag tag) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(vec);
  // The system call may be given fewer entries than count. Nothing is lost by that, because
  // progress is worked out from the bytes sent and the other entries simply count as unsent.
  msg.msg_iovlen = iovecsPerSend(count);

  const std::uint32_t ancillarySize =
      sendMsgParamCallback_ ? sendMsgParamCallback_->getAncillaryDataSize(flags, tag, false) : 0;
  // The control data goes into a fixed array on the stack, and a callback that asks for more would
  // write past its end.
  if (ancillarySize > kMaxAncillaryDataSize) std::abort();
  alignas(cmsghdr) char ctrl[kMaxAncillaryDataSize];
  if (ancillarySize > 0) {
    // The CMSG macros look at the length field of the next header while walking the buffer, so it
    // must not hold leftovers from the stack.
    std::memset(ctrl, 0, ancillarySize);
    msg.msg_control = ctrl;
    msg.msg_controllen = ancillarySize;
    sendMsgParamCallback_->getAncillaryData(flags, ctrl, tag, false);
  }
  int msgFlags = sendMsgParamCallback_ ? sendMsgParamCallback_->getFlags(flags, zeroCopyEnabled_)
                                       : MSG_DONTWAIT | MSG_NOSIGNAL;
  // Added here and not in the callback's default flags, so corking also works with a callback that
  // computes its own flags.
  if (isSet(flags, WriteFlags::CORK)) msgFlags |= MSG_MORE;
  auto result = sendSocketMessage(fd_, &msg, msgFlags);
  if (result.writeReturn > 0) {
    // Raw bytes are counted here, next to the system call, while performWrite() adds the same
    // amount to the application count. wroteBytes() is called only for sends that had control data
    // attached and moved at least one byte.
    rawBytesWritten_ += std::uint64_t(result.writeReturn);
    if (ancillarySize > 0) sendMsgParamCallback_->wroteBytes(tag);
  }
  return result;
}

// Outside FastOpen this is a plain sendmsg(). In FastOpen the first send also has to connect, so
// its result decides the next state: Established if the kernel took it, Connecting if the
// handshake goes on without the data or a normal connect is needed instead.
IoSocket::WriteRequest::WriteResult IoSocket::sendSocketMessage(NetworkSocket fd, msghdr* msg,
                                                                int msgFlags) {
  if (state_ != StateEnum::FastOpen) return {netops()->sendmsg(fd, msg, msgFlags), nullptr};

  sockaddr_storage addr;
  addr_.getAddress(&addr);
  // The kernel needs the peer address because this send does the connecting too. It is cleared
  // again afterwards, as addr lives only in this call.
  msg->msg_name = &addr;
  msg->msg_namelen = addr_.getActualSize();
  ssize_t rv = detail::tfo_sendmsg(fd, msg, msgFlags);
  msg->msg_name = nullptr;
  msg->msg_namelen = 0;
  if (rv >= 0) {
    // The connection counts as up from here. A read callback set during FastOpen was only stored,
    // so its events still have to be registered, which the scheduled call does.
    tfoFinished_ = true;
    state_ = StateEnum::Established;
    scheduleInitialReadWrite();
    return {rv, nullptr};
  }
  int errnoCopy = errno;
  if (errnoCopy == EINPROGRESS || errnoCopy == EALREADY) {
    // The SYN went without data: queue the bytes until the connect ends.
    DROSK_VLOG(4) << "TFO falling back to connecting";
    state_ = StateEnum::Connecting;
    try {
      scheduleConnectTimeout();
      registerForConnectEvents();
    } catch (const IoSocketException& ex) {
      return {-1, std::make_unique<IoSocketException>(ex)};
    }
    // Presents the fallback as a full send buffer: performWrite() turns it into 0 bytes sent, and
    // writeImpl() queues the data until the connect is through.
    errno = EAGAIN;
    return {-1, nullptr};
  }
  if (errnoCopy == EOPNOTSUPP) {
    DROSK_VLOG(4) << "TFO not supported";
    state_ = StateEnum::Connecting;
    try {
      // Even if this normal connect succeeds at once, no data has been sent, so the code still
      // goes on to EAGAIN below and the bytes are queued.
      if (socketConnect(static_cast<sockaddr*>(static_cast<void*>(&addr)), addr_.getActualSize()) == 0) {
        state_ = StateEnum::Established;
        scheduleInitialReadWrite();
      }
    } catch (const IoSocketException& ex) {
      return {-1, std::make_unique<IoSocketException>(ex)};
    }
    errno = EAGAIN;
    return {-1, nullptr};
  }
  // On a fast-open send this comes from the connect running out of local ports, not from a full
  // buffer. It needs an exception of its own, since performWrite() would take the bare errno for
  // "try later" and the write would wait for an event that does not help.
  if (errnoCopy == EAGAIN) {
    return {-1, std::make_unique<IoSocketException>(IoSocketException::UNKNOWN,
                                                    "No more free local ports")};
  }
  errno = errnoCopy;
  return {-1, nullptr};
}

// Works through the queue from the front until the kernel takes less than offered, nothing is left
// or a callback moves the socket to another loop. While a connect is running the write event
// belongs to it, and the queue is started from there.
void IoSocket::handleWrite() noexcept {
  DROSK_VLOG(5) << "IoSocket::handleWrite() this=" << this << ", fd=" << fd_ << ", state=" << int(state_);
  DestructorGuard dg(this);
  if (state_ == StateEnum::Connecting) {
    handleConnect();
    return;
  }
  IoLoop* originalLoop = loop_;
  while (!writeQueue_.empty() && loop_ == originalLoop) {
    WriteRequest* head = writeQueue_.front();
    // A request may need several rounds, but writeStarting() comes once; the mark set below, or
    // earlier by writeImpl(), sees to that.
    if (head->getCallback() && !head->writeStartingReported()) head->getCallback()->writeStarting();
    head->setWriteStartingReported();
    auto result = head->performWrite();
    if (result.writeReturn < 0) {
      if (result.exception) {
        failWrite(__func__, *result.exception);
      } else {
        int errnoCopy = errno;
        failWrite(__func__, IoSocketException(IoSocketException::INTERNAL_ERROR,
                                              withAddr("writev() failed"), errnoCopy));
      }
      return;
    }
    if (!head->isComplete()) {
      head->consume();
      // 0 because performWrite() has already added the bytes to both counters; any other value
      // would count them twice.
      sendPartial(0);
      return;
    }
    // The order matters: the request leaves the queue before foreign code runs, so a callback that
    // writes or closes finds the queue in order. The callback pointer is read before destroy()
    // frees the request, and the buffers go back before writeSuccess(), which may delete the
    // callback.
    writeQueue_.popFront();
    if (writeQueue_.empty()) sendDone(0);
    WriteCallback* callback = head->getCallback();
    head->destroy();
    if (callback) callback->writeSuccess();
  }
}

void IoSocket::sendPartial(std::uint64_t bytes) noexcept {
  appBytesWritten_ += bytes;
  rawBytesWritten_ += bytes;
  if (bufferCallback_) bufferCallback_->egressBuffered();
  if (!(eventFlags_ & kWrite)) {
    if (!updateEventRegistration(kWrite, 0)) return;
  }
  // The timer starts again after each incomplete send, so it limits the wait between two sends and
  // not the time for the whole write. A large write that keeps moving does not run into it.
  if (sendTimeout_ > 0) {
    if (!writeTimeout_.scheduleTimeout(sendTimeout_, RequestContext::saveContext())) {
      failWrite("sendPartial", IoSocketException(IoSocketException::INTERNAL_ERROR,
                                                 withAddr("failed to reschedule write timeout")));
    }
  }
}

// Called when the queue has run empty. This is where a shutdown that had to wait for queued writes
// takes place: after close() the read side is shut too and the socket closes completely; after
// shutdownWrite() just the sending half ends and reading goes on.
void IoSocket::sendDone(std::uint64_t bytes) noexcept {
  appBytesWritten_ += bytes;
  rawBytesWritten_ += bytes;
  // Write events must go off with nothing to send, because an idle socket is writable nearly all
  // the time and the loop would spin.
  if (eventFlags_ & kWrite) {
    if (!updateEventRegistration(0, kWrite)) return;
    writeTimeout_.cancelTimeout();
  }
  if (shutdownFlags_ & SHUT_WRITE_PENDING) {
    shutdownFlags_ |= SHUT_WRITE;
    if (shutdownFlags_ & SHUT_READ) {
      state_ = StateEnum::Closed;
      if (fd_ != NetworkSocket()) {
        detachHandlerFd();
        doClose();
      }
    } else {
      shutdownNoInt(fd_, SHUT_WR);
    }
  }
  if (writeQueue_.empty() && bufferCallback_) bufferCallback_->egressBufferCleared();
}

void IoSocket::setSendTimeout(std::uint32_t milliseconds) {
  sendTimeout_ = milliseconds;
  // During a connect the timer holds the connect deadline, which must not be overwritten; the new
  // value then counts from the next write on. On a write that is already waiting it takes effect
  // at once, and 0 removes the limit.
  if ((eventFlags_ & kWrite) && state_ != StateEnum::Connecting && state_ != StateEnum::FastOpen) {
    if (milliseconds == 0) {
      writeTimeout_.cancelTimeout();
    } else if (!writeTimeout_.scheduleTimeout(milliseconds, RequestContext::saveContext())) {
      failWrite("setSendTimeout",
                IoSocketException(IoSocketException::INTERNAL_ERROR,
                                  withAddr("failed to reschedule send timeout in setSendTimeout")));
    }
  }
}

void IoSocket::sendErr(int err) noexcept {
  failWrite("sendErr", IoSocketException(IoSocketException::INTERNAL_ERROR, withAddr("async sendmsg() failed"), err));
}

// For a failure while the queue is being sent: the request at the front hears first, then
// invokeAllErrors() fails those behind it.
void IoSocket::failWrite(const char* fn, const IoSocketException& ex) {
  DROSK_VLOG(5) << "IoSocket(this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
                << " host=" << addr_.describe() << "): failed while writing in " << fn << "(): " << ex.what();
  DestructorGuard dg(this);
  startFail();
  writeQueue_.failFront(ex);
  invokeAllErrors(ex);
}

// For a write that is not in the queue yet, so that failing the queue would not reach its
// callback. bytesWritten tells the callback how much had gone out before the failure.
void IoSocket::failWrite(const char* fn, WriteCallback* callback, std::uint64_t bytesWritten,
                         const IoSocketException& ex) {
  DROSK_VLOG(4) << "IoSocket(this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
                << " host=" << addr_.describe() << "): failed while writing in " << fn << "(): " << ex.what();
  DestructorGuard dg(this);
  startFail();
  if (callback) callback->writeErr(std::size_t(bytesWritten), ex);
  invokeAllErrors(ex);
}

void IoSocket::failAllWrites(const IoSocketException& ex) {
  writeQueue_.failAll(ex);
  // The dropped bytes will never be sent. Setting the two counts equal keeps their difference, the
  // bytes still waiting, at 0.
  totalAppBytesScheduledForWrite_ = appBytesWritten_;
}

// ---- fixed answers: zero-copy, byte events, error queue, fast open ---------

bool IoSocket::setZeroCopy(bool /*enable*/) { return false; }

// A function and a threshold exclude each other: setting one clears the other, so the last call
// decides.
void IoSocket::setZeroCopyEnableFunc(ZeroCopyEnableFunc func) {
  zeroCopyEnableFunc_ = std::move(func);
  zeroCopyEnableThreshold_ = 0;
}

void IoSocket::setZeroCopyEnableThreshold(std::size_t threshold) {
  zeroCopyEnableFunc_ = nullptr;
  zeroCopyEnableThreshold_ = threshold;
}

// The function has the last word if there is one. Otherwise a threshold of 0 means never, and any
// other value is the smallest size that qualifies: with 32768, a chain of 32768 bytes is chosen
// and one of 32767 is not.
bool IoSocket::zeroCopySelects(const std::unique_ptr<IoChunk>& buf) const {
  if (zeroCopyEnableFunc_) return zeroCopyEnableFunc_(buf);
  return zeroCopyEnableThreshold_ != 0 && buf->computeChainDataLength() >= zeroCopyEnableThreshold_;
}

// Always ends with the answer "not supported". The stored exception also marks that observers have
// been told, so a second call does nothing, and observers added later are given the same object.
void IoSocket::enableByteEvents() {
  if (byteEventsUnavailable_) return;
  byteEventsUnavailable_.emplace(IoSocketException::NOT_SUPPORTED,
                                 withAddr("failed to enable byte events: platform not supported"));
  for (auto* observer : lifecycleObservers_) {
    if (observer->getConfig().byteEvents) observer->onByteEventsUnavailable(this, *byteEventsUnavailable_);
  }
}

void IoSocket::setErrMessageCB(ErrMessageCallback* callback) {
  DROSK_VLOG(6) << "IoSocket::setErrMessageCB() this=" << this << ", fd=" << fd_ << ", callback=" << callback
                << ", state=" << int(state_);
  // The family test below needs the local address, which may not have been looked up yet. If the
  // lookup fails, the address stays empty and the call goes on.
  if (callback != nullptr && localAddr_.empty() && fd_ != NetworkSocket()) {
    try {
      localAddr_.setFromLocalAddress(fd_);
    } catch (const std::exception&) {
    }
  }
  if (callback != nullptr && localAddr_.getFamily() == AF_UNIX) {
    DROSK_LOG(ERR) << "Failed to set ErrMessageCallback=" << callback
                   << " on a Unix-domain socket, which does not support MSG_ERRQUEUE,"
                   << " fd=" << fd_;
    return;
  }
  // Null returns here when no callback is set. A new callback goes on to invalidState(), which
  // reports the refusal and fails a socket that is still open.
  if (callback == errMessageCallback_) return;
  invalidState(callback);
}

bool IoSocket::getTFOSucceeded() const { return detail::tfo_succeeded(fd_); }

namespace detail {

// MSG_FASTOPEN makes the kernel connect and send in one call, using the address in msg_name.
ssize_t tfo_sendmsg(NetworkSocket sockfd, const msghdr* msg, int flags) {
  return netops::Dispatcher::getDefaultInstance()->sendmsg(sockfd, msg, flags | MSG_FASTOPEN);
}

int tfo_enable(NetworkSocket sockfd, std::size_t maxQueueSize) {
  // The option is read as an int, and a larger size_t value could turn negative in the conversion.
  int qlen = int(std::min<std::size_t>(maxQueueSize, INT_MAX));
  return netops::Dispatcher::getDefaultInstance()->setsockopt(sockfd, IPPROTO_TCP, TCP_FASTOPEN,
                                                              &qlen, sizeof(qlen));
}

bool tfo_succeeded(NetworkSocket /*sockfd*/) {
  errno = EOPNOTSUPP;
  return false;
}

}  // namespace detail

// ---- addresses and options -------------------------------------------------

void IoSocket::getLocalAddress(SocketAddress* address) const {
  // Looked up once and then kept, so the address is still known after the descriptor has been
  // closed. As long as it is empty, each call tries again.
  if (localAddr_.empty() && fd_ != NetworkSocket()) localAddr_.setFromLocalAddress(fd_);
  *address = localAddr_;
}

void IoSocket::getPeerAddress(SocketAddress* address) const {
  if (addr_.empty() && fd_ != NetworkSocket()) addr_.setFromPeerAddress(fd_);
  *address = addr_;
}

// Fills both stored addresses while the descriptor is open. Errors are swallowed, since this only
// prepares later lookups; all but "not connected" are logged.
void IoSocket::cacheAddresses() {
  if (fd_ == NetworkSocket()) return;
  try {
    SocketAddress tmp;
    getLocalAddress(&tmp);
    getPeerAddress(&tmp);
  } catch (const std::system_error& e) {
    // Not connected (yet): the addresses stay unknown.
    if (e.code() != std::error_code(ENOTCONN, std::system_category())) {
      DROSK_VLOG(2) << "Error caching addresses: " << e.code().value() << ", " << e.what();
    }
  }
}

// Returns 0 or the error number itself, not -1 with errno, as do setCongestionFlavor() and the two
// buffer size setters. Without an open descriptor the result is EINVAL and the wish is not
// remembered for a later connect().
int IoSocket::setNoDelay(bool noDelay) {
  if (fd_ == NetworkSocket()) {
    DROSK_VLOG(4) << "IoSocket::setNoDelay() called on non-open socket " << this << "(state=" << int(state_) << ")";
    return EINVAL;
  }
  int value = noDelay ? 1 : 0;
  if (netops()->setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
    const int err = errno;
    DROSK_VLOG(2) << "failed to update TCP_NODELAY option on IoSocket " << this << " (fd=" << fd_
                  << ", state=" << int(state_) << "): " << errnoStr(err);
    return err;
  }
  return 0;
}

int IoSocket::setCongestionFlavor(const std::string& cname) {
  if (fd_ == NetworkSocket()) {
    DROSK_VLOG(4) << "IoSocket::setCongestionFlavor() called on non-open "
                  << "socket " << this << "(state=" << int(state_) << ")";
    return EINVAL;
  }
  // The length includes the terminating zero that c_str() supplies.
  if (netops()->setsockopt(fd_, IPPROTO_TCP, TCP_CONGESTION, cname.c_str(),
                           socklen_t(cname.size() + 1)) != 0) {
    const int err = errno;
    DROSK_VLOG(2) << "failed to update TCP_CONGESTION option on IoSocket " << this << "(fd=" << fd_
                  << ", state=" << int(state_) << "): " << errnoStr(err);
    return err;
  }
  return 0;
}

// Changes nothing on any socket: an open one gets ENOSYS, one without a descriptor EINVAL.
int IoSocket::setQuickAck(bool /*quickack*/) {
  if (fd_ == NetworkSocket()) {
    DROSK_VLOG(4) << "IoSocket::setQuickAck() called on non-open socket " << this << "(state=" << int(state_) << ")";
    return EINVAL;
  }
  return ENOSYS;
}

namespace {
// The kernel reads an int for the buffer sizes; a larger request is
// refused rather than cut.
int setBufSize(netops::Dispatcher* d, const IoSocket* socket, NetworkSocket fd, int optname, std::size_t size,
               const char* setter, const char* option, int state) {
  if (fd == NetworkSocket()) {
    DROSK_VLOG(4) << "IoSocket::" << setter << "() called on non-open socket " << socket << "(state=" << state << ")";
    return EINVAL;
  }
  if (size > std::size_t(INT_MAX)) return EINVAL;
  int value = int(size);
  if (d->setsockopt(fd, SOL_SOCKET, optname, &value, sizeof(value)) != 0) {
    const int err = errno;
    DROSK_VLOG(2) << "failed to update " << option << " option on IoSocket" << socket << "(fd=" << fd
                  << ", state=" << state << "): " << errnoStr(err);
    return err;
  }
  return 0;
}
}  // namespace

int IoSocket::setSendBufSize(std::size_t bufsize) {
  return setBufSize(netops(), this, fd_, SO_SNDBUF, bufsize, "setSendBufSize", "SO_SNDBUF", int(state_));
}

int IoSocket::setRecvBufSize(std::size_t bufsize) {
  return setBufSize(netops(), this, fd_, SO_RCVBUF, bufsize, "setRecvBufSize", "SO_RCVBUF", int(state_));
}

int IoSocket::setTCPProfile(int /*profd*/) {
  if (fd_ == NetworkSocket()) {
    DROSK_VLOG(4) << "IoSocket::setTCPProfile() called on non-open socket " << this << "(state=" << int(state_)
                  << ")";
    return EINVAL;
  }
  // The profile option exists on another platform only; its number here
  // names an unrelated option, so nothing is set.
  return ENOPROTOOPT;
}

int IoSocket::setSockOpt(int level, int optname, const void* optval, socklen_t optsize) {
  return netops()->setsockopt(fd_, level, optname, optval, optsize);
}

int IoSocket::setSockOptVirtual(int level, int optname, const void* optval, socklen_t optlen) {
  return netops()->setsockopt(fd_, level, optname, optval, optlen);
}

int IoSocket::getSockOptVirtual(int level, int optname, void* optval, socklen_t* optlen) {
  return netops()->getsockopt(fd_, level, optname, optval, optlen);
}

void IoSocket::setTosOrTrafficClass(int tosOrTClass) {
  // Stored even when there is no descriptor yet; connect() then applies it to the new one. Unlike
  // the setters above, this one throws on failure.
  tosOrTrafficClass_ = tosOrTClass;
  // Which option to set depends on the address family, and for an adopted descriptor addr_ may
  // still be empty until it is looked up here.
  cacheAddresses();
  if (fd_ == NetworkSocket()) return;
  int rv = 0;
  // IPv6 and IPv4 keep this value in different headers and have separate options for it. In other
  // families, such as Unix-domain sockets, nothing is set and rv stays 0, so the call succeeds.
  if (addr_.getFamily() == AF_INET6) {
    rv = netops()->setsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &tosOrTClass, sizeof(tosOrTClass));
  } else if (addr_.getFamily() == AF_INET) {
    rv = netops()->setsockopt(fd_, IPPROTO_IP, IP_TOS, &tosOrTClass, sizeof(tosOrTClass));
  }
  if (rv != 0) {
    int errnoCopy = errno;
    throw IoSocketException(IoSocketException::INTERNAL_ERROR, withAddr("failed to set tos"),
                            errnoCopy);
  }
}

Expected<TcpInfo, int> IoSocket::getTcpInfo(const TcpInfo::LookupOptions& options) {
  if (fd_ == NetworkSocket()) return makeUnexpected(EINVAL);
  // The lookup gets the default socket calls, not this socket's override.
  TcpInfoDispatcher* lookup = tcpInfo_ ? tcpInfo_.get() : TcpInfoDispatcher::getInstance();
  return lookup->initFromFd(fd_, options, *netops::Dispatcher::getDefaultInstance(),
                            *TcpInfo::IoctlDispatcher::getDefaultInstance());
}

// ---- lifecycle observers ---------------------------------------------------

void IoSocket::addLifecycleObserver(BasicLifecycleObserver* observer) {
  // The same observer may be added only once, since it would otherwise hear each event twice and
  // one removal would leave the second entry behind.
  if (std::find(lifecycleObservers_.begin(), lifecycleObservers_.end(), observer) !=
      lifecycleObservers_.end()) {
    io_detail::checkFailed("std::find(observers.begin(), observers.end(), observer) == observers.end() ");
  }
  lifecycleObservers_.push_back(observer);
  observer->onObserverAttach(this);
  // An observer that comes late must still get its answer about byte events. If the refusal is
  // already stored it is passed on; on an established socket it is made now and told to all who
  // asked; before that, invokeConnectSuccess() takes care of it.
  if (observer->getConfig().byteEvents) {
    if (byteEventsUnavailable_) {
      observer->onByteEventsUnavailable(this, *byteEventsUnavailable_);
    } else if (state_ == StateEnum::Established) {
      enableByteEvents();
    }
  }
}

bool IoSocket::removeLifecycleObserver(BasicLifecycleObserver* observer) {
  auto it = std::find(lifecycleObservers_.begin(), lifecycleObservers_.end(), observer);
  if (it == lifecycleObservers_.end()) return false;
  // The iterator is used again after this call, so an observer must not add or remove observers
  // from onObserverDetach().
  observer->onObserverDetach(this);
  lifecycleObservers_.erase(it);
  return true;
}

// Returns a copy, so the caller can walk it while observers are added to or removed from the
// socket.
std::vector<IoSocket::BasicLifecycleObserver*> IoSocket::getLifecycleObservers() const {
  return std::vector<BasicLifecycleObserver*>(lifecycleObservers_.begin(), lifecycleObservers_.end());
}

// ---- failure, close and teardown -------------------------------------------

void IoSocket::startFail() {
  // First half of a failure: the socket is closed and silent before any callback hears of it. A
  // callback that writes or sets a read callback from inside its error call then finds state Error
  // and the shutdown flags, and is refused without a second failure running. invokeAllErrors() has
  // to follow, or callbacks would wait for ever.
  state_ = StateEnum::Error;
  shutdownFlags_ |= SHUT_READ | SHUT_WRITE;
  if (immediateReadHandler_.isLoopCallbackScheduled()) immediateReadHandler_.cancelLoopCallback();
  // The handler is unregistered directly and not through updateEventRegistration(), whose own
  // failure path would lead back into this method.
  if (eventFlags_ != 0) {
    eventFlags_ = 0;
    ioHandler_.unregisterHandler();
  }
  writeTimeout_.cancelTimeout();
  if (fd_ != NetworkSocket()) {
    // The loop must let go of the descriptor before it is closed. Once closed, the kernel can give
    // the same number to a new file, and the loop would be watching the wrong one.
    detachHandlerFd();
    doClose();
  }
}

// Second half of a failure, telling whoever has not heard yet: the connect callback, then the
// queued writes, then the read callback. Callers that want one callback told first do so before
// this and clear or dequeue it, so that it is not called again.
void IoSocket::invokeAllErrors(const IoSocketException& ex) {
  invokeConnectErr(ex);
  failAllWrites(ex);
  if (ReadCallback* callback = readCallback_) {
    readCallback_ = nullptr;
    callback->readErr(ex);
  }
}

void IoSocket::finishFail(const IoSocketException& ex) { invokeAllErrors(ex); }

void IoSocket::finishFail() {
  invokeAllErrors(IoSocketException(IoSocketException::INTERNAL_ERROR,
                                    withAddr("socket closing after error")));
}

void IoSocket::fail(const char* fn, const IoSocketException& ex) {
  DROSK_VLOG(4) << "IoSocket(this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
                << " host=" << addr_.describe() << "): failed in " << fn << "(): " << ex.what();
  DestructorGuard dg(this);
  startFail();
  invokeAllErrors(ex);
}

// The connect callback is told and cleared first, so when invokeAllErrors() comes to
// invokeConnectErr() again, it is no longer there to be called twice.
void IoSocket::failConnect(const char* fn, const IoSocketException& ex) {
  DROSK_VLOG(5) << "IoSocket(this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
                << " host=" << addr_.describe() << "): failed while connecting in " << fn << "(): " << ex.what();
  DestructorGuard dg(this);
  startFail();
  invokeConnectErr(ex);
  invokeAllErrors(ex);
}

void IoSocket::failErrMessageRead(const char* fn, const IoSocketException& ex) {
  DROSK_VLOG(5) << "IoSocket(this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
                << " host=" << addr_.describe() << "): failed while reading message in " << fn << "(): " << ex.what();
  DestructorGuard dg(this);
  startFail();
  if (ErrMessageCallback* callback = errMessageCallback_) {
    errMessageCallback_ = nullptr;
    callback->errMessageError(ex);
  }
  invokeAllErrors(ex);
}

void IoSocket::invalidState(ConnectCallback* callback) {
  DROSK_VLOG(5) << "IoSocket(this=" << this << ", fd=" << fd_ << "): connect() called in invalid state "
                << int(state_);
  const IoSocketException ex(IoSocketException::ALREADY_OPEN,
                             "connect() called with socket in invalid state");
  connectEndTime_ = Clock::now();
  if (state_ == StateEnum::Connecting || state_ == StateEnum::Error) {
    for (auto* observer : lifecycleObservers_) observer->onConnectError(this, ex);
  }
  reportInvalidState(ex, [&] {
    if (callback) callback->connectFailed(ex);
  });
}

// An operation called in a wrong state: an open socket fails as a whole,
// the offending callback told between the two failure steps; a closed or
// failed one only tells that callback.
template <class Tell>
void IoSocket::reportInvalidState(const IoSocketException& ex, Tell&& tell) {
  // Such a socket has its teardown behind it, and running startFail() again would turn Closed into
  // Error.
  if (state_ == StateEnum::Closed || state_ == StateEnum::Error) {
    tell();
    return;
  }
  startFail();
  tell();
  invokeAllErrors(ex);
}

void IoSocket::invalidState(ReadCallback* callback) {
  DROSK_VLOG(4) << "IoSocket(this=" << this << ", fd=" << fd_ << "): setReadCallback(" << callback
                << ") called in invalid state " << int(state_);
  const IoSocketException ex(IoSocketException::NOT_OPEN,
                             "setReadCallback() called with socket in invalid state");
  reportInvalidState(ex, [&] {
    if (callback) callback->readErr(ex);
  });
}

void IoSocket::invalidState(WriteCallback* callback) {
  DROSK_VLOG(4) << "IoSocket(this=" << this << ", fd=" << fd_ << "): write() called in invalid state " << int(state_);
  const IoSocketException ex(IoSocketException::NOT_OPEN,
                             withAddr("write() called with socket in invalid state"));
  reportInvalidState(ex, [&] {
    if (callback) callback->writeErr(0, ex);
  });
}

void IoSocket::invalidState(ErrMessageCallback* callback) {
  DROSK_VLOG(4) << "IoSocket(this=" << this << ", fd=" << fd_ << "): setErrMessageCB(" << callback
                << ") called in invalid state " << int(state_);
  const IoSocketException ex(IoSocketException::NOT_OPEN,
                             "This platform does not support socket error message notifications");
  reportInvalidState(ex, [&] {
    if (callback) callback->errMessageError(ex);
  });
}

// The registration has to end while the handler still has the number it was made with; only then
// is the number replaced by -1.
void IoSocket::detachHandlerFd() {
  ioHandler_.unregisterHandler();
  ioHandler_.changeHandlerFD(-1);
}

void IoSocket::doClose() {
  // Told before the close, so observers can still use the descriptor.
  tellObservers([](auto* o, IoSocket* s) { o->onClose(s); });
  if (fd_ == NetworkSocket()) return;
  // When the descriptor is in a shutdown set, closing goes through that set, so its entry and the
  // descriptor end together.
  if (auto set = wShutdownSocketSet_.lock()) {
    set->close(fd_);
  } else {
    netops()->close(fd_);
  }
  // Cleared at once, so that another call cannot close the same number after the kernel has given
  // it to someone else.
  fd_ = NetworkSocket();
}

void IoSocket::close() {
  DROSK_VLOG(5) << "IoSocket::close(): this=" << this << ", fd_=" << fd_ << ", state=" << int(state_)
                << ", shutdownFlags=" << Hex{shutdownFlags_};
  // Queued writes still go out: the socket stays open for them and sendDone() closes it after the
  // last. With an empty queue, or in any other state, the close is immediate.
  if (!writeQueue_.empty() &&
      (state_ == StateEnum::Connecting || state_ == StateEnum::Established)) {
    DestructorGuard dg(this);
    // The pending flag refuses new writes from now on, and together with SHUT_READ it tells
    // sendDone() to close the socket completely and not just its sending half.
    shutdownFlags_ |= SHUT_READ | SHUT_WRITE_PENDING;
    if (readCallback_ != nullptr) {
      if (!updateEventRegistration(0, kRead)) return;
      ReadCallback* callback = readCallback_;
      readCallback_ = nullptr;
      callback->readEOF();
    }
    return;
  }
  closeNow();
}

// Closes without waiting for the queue: queued writes fail with the "closed locally" exception,
// and the read callback gets readEOF() and no error, because closing is not a fault. A further
// call finds state Closed or Error and does nothing.
void IoSocket::closeNow() {
  DROSK_VLOG(5) << "IoSocket::closeNow(): this=" << this << ", fd_=" << fd_ << ", state=" << int(state_)
                << ", shutdownFlags=" << Hex{shutdownFlags_};
  DestructorGuard dg(this);
  switch (state_) {
    case StateEnum::Connecting:
    case StateEnum::Established:
    case StateEnum::FastOpen: {
      shutdownFlags_ |= SHUT_READ | SHUT_WRITE;
      // Set before any callback runs, so that a callback which calls closeNow() again ends up in
      // the cases that just return.
      state_ = StateEnum::Closed;
      writeTimeout_.cancelTimeout();
      if (eventFlags_ != 0) {
        eventFlags_ = 0;
        if (!updateEventRegistration()) return;
      }
      if (immediateReadHandler_.isLoopCallbackScheduled()) immediateReadHandler_.cancelLoopCallback();
      if (fd_ != NetworkSocket()) {
        detachHandlerFd();
        doClose();
      }
      invokeConnectErr(getSocketClosedLocallyEx());
      failAllWrites(getSocketClosedLocallyEx());
      if (ReadCallback* callback = readCallback_) {
        readCallback_ = nullptr;
        callback->readEOF();
      }
      return;
    }
    case StateEnum::Uninitialized:
      // There is nothing to release or report yet, but the socket is used up: a later connect()
      // finds it in a wrong state and is refused.
      shutdownFlags_ |= SHUT_READ | SHUT_WRITE;
      state_ = StateEnum::Closed;
      return;
    case StateEnum::Closed:
    case StateEnum::Error:
      return;
  }
  DROSK_LOG(ERR) << "IoSocket::closeNow() (this=" << this << ", fd=" << fd_ << ") called in unknown state "
                 << int(state_);
}

void IoSocket::closeWithReset() {
  if (fd_ != NetworkSocket()) {
    // Lingering switched on with a time of 0 makes close() throw away unsent data and send a reset
    // instead of the normal end. If the option cannot be set, that is only logged and the socket
    // closes in the usual way.
    linger optLinger{1, 0};
    if (netops()->setsockopt(fd_, SOL_SOCKET, SO_LINGER, &optLinger, sizeof(optLinger)) != 0) {
      const int err = errno;
      DROSK_VLOG(2) << "IoSocket::closeWithReset(): error setting SO_LINGER "
                    << "on " << fd_ << ": errno=" << err;
    }
  }
  closeNow();
}

void IoSocket::shutdownWrite() {
  DROSK_VLOG(5) << "IoSocket::shutdownWrite(): this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
                << ", shutdownFlags=" << Hex{shutdownFlags_};
  // Queued writes are still sent; sendDone() shuts the sending half after the last of them.
  if (!writeQueue_.empty()) {
    shutdownFlags_ |= SHUT_WRITE_PENDING;
    return;
  }
  shutdownWriteNow();
}

// Unlike shutdownWrite(), does not wait for the queue: writes that have not gone out fail with the
// "shutdown for writes" exception.
void IoSocket::shutdownWriteNow() {
  DROSK_VLOG(5) << "IoSocket::shutdownWriteNow(): this=" << this << ", fd=" << fd_ << ", state=" << int(state_)
                << ", shutdownFlags=" << Hex{shutdownFlags_};
  if (shutdownFlags_ & SHUT_WRITE) return;
  // With the read side already shut, ending the write side leaves nothing open, so this becomes a
  // full close.
  if (shutdownFlags_ & SHUT_READ) {
    closeNow();
    return;
  }
  DestructorGuard dg(this);
  switch (state_) {
    case StateEnum::Uninitialized:
      shutdownFlags_ |= SHUT_WRITE_PENDING;
      return;
    case StateEnum::Connecting:
      // The sending half cannot be shut before the handshake is over. The flag makes
      // handleConnect() do it, and since the queue is emptied here, it happens right after the
      // connect.
      shutdownFlags_ |= SHUT_WRITE_PENDING;
      failAllWrites(getSocketShutdownForWritesEx());
      return;
    case StateEnum::Established:
      shutdownFlags_ |= SHUT_WRITE;
      writeTimeout_.cancelTimeout();
      if (!updateEventRegistration(0, kWrite)) return;
      // Bytes the kernel has already accepted are still delivered, and the peer then sees the end
      // of the stream. The callbacks of the dropped writes run last, when the socket is already in
      // its new condition.
      shutdownNoInt(fd_, SHUT_WR);
      failAllWrites(getSocketShutdownForWritesEx());
      return;
    case StateEnum::FastOpen:
      // No handshake has been started, so there is no connection to shut down, and the flag alone
      // stops further writes.
      shutdownFlags_ |= SHUT_WRITE;
      failAllWrites(getSocketShutdownForWritesEx());
      return;
    case StateEnum::Closed:
    case StateEnum::Error:
      DROSK_VLOG(4) << "IoSocket::shutdownWriteNow() (this=" << this << ", fd=" << fd_ << ") in unexpected state "
                    << int(state_) << " with SHUT_WRITE not set (" << Hex{shutdownFlags_} << ")";
      return;
  }
  DROSK_LOG(ERR) << "IoSocket::shutdownWriteNow() (this=" << this << ", fd=" << fd_ << ") called in unknown state "
                 << int(state_);
}

// Hands the descriptor to the caller, who has to close it from then on. This object is finished
// afterwards: closeNow() still ends an open socket's writes and read callback, but finds no
// descriptor to close because fd_ is cleared before it runs.
NetworkSocket IoSocket::detachNetworkSocket() {
  DROSK_VLOG(6) << "IoSocket::detachFd(this=" << this << ", fd=" << fd_ << ", evb=" << loop_
                << ", state=" << int(state_) << ", events=" << Hex{eventFlags_} << ")";
  tellObservers([](auto* o, IoSocket* s) { o->onDescriptorDetach(s); });
  if (auto set = wShutdownSocketSet_.lock()) {
    // The set must forget the descriptor, or it could still close it when it already belongs to
    // the caller.
    if (fd_ != NetworkSocket()) set->remove(fd_);
  }
  NetworkSocket fd = fd_;
  fd_ = NetworkSocket();
  closeNow();
  // closeNow() skips this step when fd_ is empty, so the handler would otherwise keep the number
  // of a descriptor that is now someone else's.
  detachHandlerFd();
  return fd;
}

}  // namespace drosk
