/*
 * Ends the process with a "not supported" error as soon as an io_uring connect, receive or send
 * handle is used. Each factory, operation and completion callback goes straight to one helper that
 * does not return, so code that names these classes still links. The arguments are ignored: no
 * socket, loop or callback is touched.
 */
#include "drosk/io/async/IoUringHandles.h"

#include <stdexcept>

#include "drosk/Exception.h"

namespace drosk {

namespace {
// The noreturn mark lets functions below that promise a value, such as hasQueuedData, do without a
// return statement. As this is noexcept too, no exception reaches a caller, even through a create
// or cancel that is not itself noexcept.
[[noreturn]] void unsupported() noexcept {
  detail::terminate_raising_<std::runtime_error>("io_uring not supported");
}
}  // namespace

// Only the handles below derive from this; none is ever created.
IoSqeBase::~IoSqeBase() = default;

// Support has to be settled before this call: it neither returns null nor throws, so a caller
// cannot use it to test for io_uring and fall back.
std::unique_ptr<IoUringConnectHandle> IoUringConnectHandle::create(IoLoop*, NetworkSocket,
                                                                   const SocketAddress&,
                                                                   IoUringConnectCallback*,
                                                                   std::chrono::milliseconds) {
  unsupported();
}
void IoUringConnectHandle::processSubmit(void*) noexcept { unsupported(); }
void IoUringConnectHandle::callback(const void*) noexcept { unsupported(); }
void IoUringConnectHandle::callbackCancelled(const void*) noexcept { unsupported(); }
void IoUringConnectHandle::timeoutExpired() noexcept { unsupported(); }
void IoUringConnectHandle::cancel() { unsupported(); }

IoUringRecvHandle* IoUringRecvHandle::create(IoLoop*, NetworkSocket, const SocketAddress&,
                                             IoUringRecvCallback*) {
  unsupported();
}
IoUringRecvHandle* IoUringRecvHandle::clone(IoLoop*, NetworkSocket, const SocketAddress&,
                                            IoUringRecvCallback*, IoUringRecvHandle*) {
  unsupported();
}
void IoUringRecvHandle::update(std::uint16_t) { unsupported(); }
void IoUringRecvHandle::submit(std::size_t) { unsupported(); }
bool IoUringRecvHandle::hasQueuedData() { unsupported(); }
std::unique_ptr<IoChunk> IoUringRecvHandle::getQueuedData() { unsupported(); }
void IoUringRecvHandle::detachIoLoop() { unsupported(); }
void IoUringRecvHandle::cancel() { unsupported(); }
void IoUringRecvHandle::onRecvComplete(int) noexcept { unsupported(); }
void IoUringRecvHandle::onEnobufs() noexcept { unsupported(); }
void IoUringRecvHandle::onRecvEOF() noexcept { unsupported(); }
void IoUringRecvHandle::onRecvErr(int) noexcept { unsupported(); }

IoUringSendHandle* IoUringSendHandle::create(IoLoop*, NetworkSocket, const SocketAddress&,
                                             IoUringSendCallback*) {
  unsupported();
}
IoUringSendHandle* IoUringSendHandle::clone(IoLoop*, IoUringSendHandle*) { unsupported(); }
void IoUringSendHandle::update(std::uint16_t) { unsupported(); }
// The write callback hears nothing of the failure, because the process ends before a write could
// be queued or reported.
void IoUringSendHandle::write(IoWriter::WriteCallback*, const iovec*, std::size_t, std::size_t,
                              std::size_t, std::unique_ptr<IoChunk>, WriteFlags) {
  unsupported();
}
// The exception passed in is dropped; the process ends with the helper's own message.
void IoUringSendHandle::failWrite(const IoSocketException&) { unsupported(); }
void IoUringSendHandle::failAllWrites(const IoSocketException&) { unsupported(); }
void IoUringSendHandle::trySubmit() { unsupported(); }
void IoUringSendHandle::detachIoLoop() { unsupported(); }
void IoUringSendHandle::onSendStarted() noexcept { unsupported(); }
void IoUringSendHandle::onSendPartial(std::uint64_t) noexcept { unsupported(); }
void IoUringSendHandle::onSendComplete(std::uint64_t) noexcept { unsupported(); }
void IoUringSendHandle::onSendErr(int) noexcept { unsupported(); }
void IoUringSendHandle::onReleaseIoChunk(std::unique_ptr<IoChunk>) noexcept { unsupported(); }

}  // namespace drosk
