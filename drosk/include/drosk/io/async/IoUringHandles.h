// Completion-ring submissions for the socket's connect, receive and send.
// No event loop here runs a completion ring, so the socket never creates
// these handles; every operation that would reach the ring ends the process
// with "io_uring not supported".
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "drosk/SocketAddress.h"
#include "drosk/io/IoChunk.h"
#include "drosk/io/async/IoSocketException.h"
#include "drosk/io/async/IoTimeout.h"
#include "drosk/io/async/IoTransport.h"
#include "drosk/memory/GuardedDestruction.h"

namespace drosk {

class IoLoop;

// Reports go through noexcept virtuals here and in the two interfaces below, so an exception
// leaving an override ends the process through std::terminate.
class IoUringConnectCallback {
 public:
  virtual ~IoUringConnectCallback() = default;
  virtual void connectSuccess() noexcept = 0;
  virtual void connectTimeout() noexcept = 0;
};

class IoUringRecvCallback {
 public:
  virtual ~IoUringRecvCallback() = default;
  // Ownership of buf passes to the receiver, and the chunk is freed when the last unique_ptr
  // holding it goes.
  virtual void recvSuccess(std::unique_ptr<IoChunk> buf) noexcept = 0;
  virtual void recvEOF() noexcept = 0;
  virtual void recvErr(int err) noexcept = 0;
};

class IoUringSendCallback {
 public:
  virtual ~IoUringSendCallback() = default;
  virtual void sendPartial(std::uint64_t bytes) noexcept = 0;
  virtual void sendDone(std::uint64_t bytes) noexcept = 0;
  virtual void sendErr(int err) noexcept = 0;
  // Takes the chunk by value, so an override that does nothing with buf still frees it on return.
  virtual void releaseIoChunk(std::unique_ptr<IoChunk> buf) noexcept = 0;
};

// One ring submission.
class IoSqeBase {
 public:
  IoSqeBase() = default;
  // Deleting the copies also leaves the class without moves, so a submission keeps one address for
  // its whole life.
  IoSqeBase(const IoSqeBase&) = delete;
  IoSqeBase& operator=(const IoSqeBase&) = delete;
  virtual ~IoSqeBase();
  // The entry is untyped, which keeps io_uring types out of this header; an override has to cast
  // it.
  virtual void processSubmit(void* sqe) noexcept = 0;
  virtual void callback(const void* cqe) noexcept = 0;
  virtual void callbackCancelled(const void* cqe) noexcept = 0;
};

// The two bases sit at different offsets, so a void* made from one base pointer must be cast back
// to that same base before any further conversion.
class IoUringConnectHandle : public IoSqeBase, public IoTimeout {
 public:
  // With the constructor private, outside code gets a handle only from here and owns it; dropping
  // the unique_ptr deletes it at once, unlike the guarded handles below.
  static std::unique_ptr<IoUringConnectHandle> create(IoLoop* loop, NetworkSocket fd,
                                                      const SocketAddress& address,
                                                      IoUringConnectCallback* callback,
                                                      std::chrono::milliseconds timeout);
  ~IoUringConnectHandle() override = default;
  void processSubmit(void* sqe) noexcept override;
  void callback(const void* cqe) noexcept override;
  void callbackCancelled(const void* cqe) noexcept override;
  void timeoutExpired() noexcept override;
  void cancel();

 private:
  IoUringConnectHandle() = default;
  NetworkSocket fd_;
};

// Held by raw pointer and ended with the base's destroy(), which deletes at once or when the last
// destructor guard goes, so a callback may release the handle it is running under.
class IoUringRecvHandle : public GuardedDestruction {
 public:
  static IoUringRecvHandle* create(IoLoop* loop, NetworkSocket fd, const SocketAddress& address,
                                   IoUringRecvCallback* callback);
  // Needs fd passed in because this class keeps no descriptor of its own to copy from other.
  static IoUringRecvHandle* clone(IoLoop* loop, NetworkSocket fd, const SocketAddress& address,
                                  IoUringRecvCallback* callback, IoUringRecvHandle* other);
  void update(std::uint16_t eventFlags);
  void submit(std::size_t bytes);
  bool hasQueuedData();
  std::unique_ptr<IoChunk> getQueuedData();
  void detachIoLoop();
  void cancel();
  void onRecvComplete(int res) noexcept;
  void onEnobufs() noexcept;
  void onRecvEOF() noexcept;
  void onRecvErr(int err) noexcept;

 protected:
  // Protected so that outside code can neither delete a handle directly nor keep it in a plain
  // unique_ptr, which would bypass the guards.
  ~IoUringRecvHandle() override = default;

 private:
  IoUringRecvHandle() = default;
  // Holds at most one chunk or chain head, null when nothing is queued; what is still here is
  // freed with the handle.
  std::unique_ptr<IoChunk> queued_;
  SocketAddress peer_;
};

class IoUringSendHandle : public GuardedDestruction {
 public:
  static IoUringSendHandle* create(IoLoop* loop, NetworkSocket fd, const SocketAddress& address,
                                   IoUringSendCallback* callback);
  // Takes no descriptor, address or callback, so whatever the new handle needs of these has to
  // come from other.
  static IoUringSendHandle* clone(IoLoop* loop, IoUringSendHandle* other);
  void update(std::uint16_t eventFlags);
  // An iovec holds just an address and a length, so passing vec transfers no memory; buf is the
  // one argument that carries ownership.
  void write(IoWriter::WriteCallback* callback, const iovec* vec, std::size_t count,
             std::size_t totalBytes, std::size_t bytesWritten, std::unique_ptr<IoChunk> buf,
             WriteFlags flags);
  void failWrite(const IoSocketException& ex);
  void failAllWrites(const IoSocketException& ex);
  void trySubmit();
  void detachIoLoop();
  void onSendStarted() noexcept;
  void onSendPartial(std::uint64_t bytes) noexcept;
  void onSendComplete(std::uint64_t bytes) noexcept;
  void onSendErr(int err) noexcept;
  void onReleaseIoChunk(std::unique_ptr<IoChunk> buf) noexcept;

 protected:
  ~IoUringSendHandle() override = default;

 private:
  IoUringSendHandle() = default;
  NetworkSocket fd_;
  // Stored by value, so the handle does not depend on the lifetime of the caller's address object.
  SocketAddress peer_;
};

}  // namespace drosk
