// The interfaces through which the RPC layer sees a byte-stream transport:
// reading through a read callback, writing with write callbacks, and the
// stream's life (close, shutdown, event-loop attachment, counters).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drosk/Diagnostics.h"
#include "drosk/SocketAddress.h"
#include "drosk/io/IoChunk.h"
#include "drosk/io/async/IoSocketException.h"
#include "drosk/memory/GuardedDestruction.h"

namespace drosk {

class IoLoop;

// Flags passed with every write.
enum class WriteFlags : std::uint32_t {
  NONE = 0,
  CORK = 0x01,
  EOR = 0x02,
  WRITE_SHUTDOWN = 0x04,
  WRITE_MSG_ZEROCOPY = 0x08,
  TIMESTAMP_WRITE = 0x80,
};
constexpr WriteFlags operator|(WriteFlags a, WriteFlags b) noexcept {
  return WriteFlags(std::uint32_t(a) | std::uint32_t(b));
}
constexpr WriteFlags operator&(WriteFlags a, WriteFlags b) noexcept {
  return WriteFlags(std::uint32_t(a) & std::uint32_t(b));
}
constexpr WriteFlags operator~(WriteFlags a) noexcept { return WriteFlags(~std::uint32_t(a)); }
constexpr bool isSet(WriteFlags a, WriteFlags b) noexcept { return (a & b) == b; }
constexpr WriteFlags unSet(WriteFlags a, WriteFlags b) noexcept { return a & ~b; }

class IoSocketBase {
 public:
  virtual IoLoop* getIoLoop() const = 0;
  virtual ~IoSocketBase() = default;
  virtual void getAddress(SocketAddress* address) const = 0;
};

class IoReader {
 public:
  class ReadCallback {
   public:
    enum class ReadMode : std::uint8_t { ReadBuffer = 0, ReadVec = 1, ReadZC = 2 };

    virtual ~ReadCallback() = default;
    virtual void getReadBuffer(void** bufReturn, std::size_t* lenReturn) = 0;
    virtual void getReadBuffers(std::vector<iovec>& iovs) { iovs.clear(); }
    virtual void readDataAvailable(std::size_t len) noexcept = 0;
    virtual bool isBufferMovable() noexcept { return false; }
    virtual std::size_t maxBufferSize() const { return 64 * 1024; }
    virtual void readBufferAvailable(std::unique_ptr<IoChunk> /*readBuf*/) noexcept {}
    virtual void readEOF() noexcept = 0;
    virtual void readErr(const IoSocketException& ex) noexcept = 0;

    ReadMode getReadMode() const noexcept { return readMode_; }
    void setReadMode(ReadMode mode) noexcept { readMode_ = mode; }

   private:
    ReadMode readMode_ = ReadMode::ReadBuffer;
  };

  virtual void setReadCB(ReadCallback* callback) = 0;
  virtual ReadCallback* getReadCallback() const = 0;
  virtual std::unique_ptr<IoChunk> takePreReceivedData() { return nullptr; }

 protected:
  virtual ~IoReader() = default;
};

class IoWriter {
 public:
  class ReleaseIoChunkCallback {
   public:
    virtual ~ReleaseIoChunkCallback() = default;
    virtual void releaseIoChunk(std::unique_ptr<IoChunk> chain) noexcept = 0;
  };

  class WriteCallback {
   public:
    virtual ~WriteCallback() = default;
    virtual void writeStarting() noexcept {}
    virtual void writeSuccess() noexcept = 0;
    virtual void writeErr(std::size_t bytesWritten, const IoSocketException& ex) noexcept = 0;
    virtual ReleaseIoChunkCallback* getReleaseIoChunkCallback() { return nullptr; }
  };

  virtual void write(WriteCallback* callback, const void* buf, std::size_t bytes,
                     WriteFlags flags = WriteFlags::NONE) = 0;
  virtual void writev(WriteCallback* callback, const iovec* vec, std::size_t count,
                      WriteFlags flags = WriteFlags::NONE) = 0;
  virtual void writeChain(WriteCallback* callback, std::unique_ptr<IoChunk>&& buf,
                          WriteFlags flags = WriteFlags::NONE) = 0;
  virtual bool setZeroCopy(bool /*enable*/) { return false; }
  virtual bool getZeroCopy() const { return false; }
  virtual bool setRXZeroCopy(bool /*enable*/) { return false; }
  virtual bool getRXZeroCopy() const { return false; }
  // Which chains a writer with zero-copy turned on sends zero-copy without
  // being asked: those the predicate accepts, or those of at least the
  // threshold's bytes (0: none). Each replaces the rule the other set.
  // Writers without zero-copy ignore both.
  using ZeroCopyEnableFunc = std::function<bool(const std::unique_ptr<IoChunk>& buf)>;
  virtual void setZeroCopyEnableFunc(ZeroCopyEnableFunc /*func*/) {}
  virtual void setZeroCopyEnableThreshold(std::size_t /*threshold*/) {}

 protected:
  virtual ~IoWriter() = default;
};

// A peer's or our own identity on a secured transport; plain sockets have
// none.
class IoTransportCertificate {
 public:
  virtual ~IoTransportCertificate() = default;
};

class IoTransport : public GuardedDestruction,
                    public IoSocketBase,
                    public IoReader,
                    public IoWriter {
 public:
  class BufferCallback {
   public:
    virtual ~BufferCallback() = default;
    virtual void egressBuffered() = 0;
    virtual void egressBufferCleared() = 0;
  };

  // Told when a transport that accepted early data becomes safe from
  // replays.
  class ReplaySafetyCallback {
   public:
    virtual ~ReplaySafetyCallback() = default;
    virtual void onReplaySafe() noexcept = 0;
  };

  struct Destructor {
    void operator()(IoTransport* transport) const { transport->destroy(); }
  };
  using UniquePtr = std::unique_ptr<IoTransport, Destructor>;

  virtual void close() = 0;
  virtual void closeNow() = 0;
  virtual void closeWithReset() { closeNow(); }
  virtual void shutdownWrite() = 0;
  virtual void shutdownWriteNow() = 0;

  virtual bool good() const = 0;
  virtual bool readable() const = 0;
  virtual bool writable() const { return good(); }
  virtual bool isPending() const { return readable(); }
  virtual bool connecting() const = 0;
  virtual bool error() const = 0;

  virtual void attachIoLoop(IoLoop* loop) = 0;
  virtual void detachIoLoop() = 0;
  virtual bool isDetachable() const = 0;

  virtual void setSendTimeout(std::uint32_t milliseconds) = 0;
  virtual std::uint32_t getSendTimeout() const = 0;

  virtual void getLocalAddress(SocketAddress* address) const = 0;
  void getAddress(SocketAddress* address) const override { getLocalAddress(address); }
  virtual void getPeerAddress(SocketAddress* address) const = 0;
  SocketAddress getLocalAddress() const {
    SocketAddress a;
    getLocalAddress(&a);
    return a;
  }
  SocketAddress getPeerAddress() const {
    SocketAddress a;
    getPeerAddress(&a);
    return a;
  }

  // The certificates of a secured transport (owned by it; null here).
  // Dropping releases them.
  virtual const IoTransportCertificate* getPeerCertificate() const { return nullptr; }
  virtual void dropPeerCertificate() noexcept {}
  virtual void dropSelfCertificate() noexcept {}
  virtual const IoTransportCertificate* getSelfCertificate() const { return nullptr; }

  virtual std::string getApplicationProtocol() const noexcept { return {}; }
  virtual std::string getSecurityProtocol() const { return {}; }
  // Keying material exported from a secured session: null when there is
  // none.
  virtual std::unique_ptr<IoChunk> getExportedKeyingMaterial(std::string_view /*label*/,
                                                             std::unique_ptr<IoChunk> /*context*/,
                                                             std::uint16_t /*length*/) const {
    return nullptr;
  }

  virtual bool isEorTrackingEnabled() const = 0;
  virtual void setEorTracking(bool track) = 0;

  virtual std::uint64_t getAppBytesWritten() const = 0;
  virtual std::uint64_t getRawBytesWritten() const = 0;
  virtual std::uint64_t getAppBytesReceived() const = 0;
  virtual std::uint64_t getRawBytesReceived() const = 0;
  virtual std::uint64_t getAppBytesBuffered() const { return 0; }
  virtual std::uint64_t getRawBytesBuffered() const { return 0; }
  virtual std::uint64_t getAllocatedBytesBuffered() const { return 0; }

  // A transport without early data is always replay-safe, and has nothing
  // to tell: a callback here is a programming error that ends the process.
  virtual bool isReplaySafe() const { return true; }
  virtual void setReplaySafetyCallback(ReplaySafetyCallback* callback) {
    DROSK_SAFE_CHECK(callback == nullptr, "setReplaySafetyCallback() not supported");
  }
  virtual int getNapiId() const { return -1; }
  // The transport this one wraps, if any (not owned by the caller).
  virtual IoTransport* getWrappedTransport() const { return nullptr; }
  // Takes `transport` as the wrapped one and gives back the one it wrapped;
  // a transport that wraps nothing refuses, leaves `transport` with the
  // caller and gives null.
  virtual UniquePtr tryExchangeWrappedTransport(UniquePtr& /*transport*/) { return nullptr; }

 protected:
  ~IoTransport() override = default;
};

// A plain stream socket's transport. It owns the two certificate slots,
// which stay empty for a plain socket.
class IoSocketTransport : public IoTransport {
 public:
  const IoTransportCertificate* getPeerCertificate() const override { return peerCertificate_.get(); }
  void dropPeerCertificate() noexcept override { peerCertificate_.reset(); }
  void dropSelfCertificate() noexcept override { selfCertificate_.reset(); }
  const IoTransportCertificate* getSelfCertificate() const override { return selfCertificate_.get(); }

  class ConnectCallback {
   public:
    virtual ~ConnectCallback() = default;
    virtual void connectSucceeded() noexcept = 0;
    virtual void connectFailed(const IoSocketException& ex) noexcept = 0;
    virtual void beforeConnect(NetworkSocket /*fd*/) noexcept {}
  };

  static const SocketAddress& anyAddress();

 protected:
  ~IoSocketTransport() override = default;

  std::unique_ptr<const IoTransportCertificate> peerCertificate_;
  std::unique_ptr<const IoTransportCertificate> selfCertificate_;
};

}  // namespace drosk
