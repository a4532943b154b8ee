#include <tarn/rivet/FdSocket.h>

#include <limits>

#include <drosk/io/async/IoFdSocket.h>
#include <drosk/io/async/IoSocketException.h>
#include <drosk/logging/LogStreamProcessor.h>
#include <fmt/format.h>

#include <tarn/rivet/RivetException.h>
#include <tarn/transport/RpcTransportError.h>

namespace tarn::rivet {

drosk::IoFdSocket* findFdSocket(drosk::IoTransport* transport) noexcept {
  for (drosk::IoTransport* t = transport; t; t = t->getWrappedTransport()) {
    if (auto* fdSocket = dynamic_cast<drosk::IoFdSocket*>(t)) return fdSocket;
  }
  return nullptr;
}

std::int64_t injectFdSocketSeqNumIntoFdsToSend(drosk::IoTransport* transport, drosk::FdBundle* fds) {
  drosk::IoFdSocket* socket = findFdSocket(transport);
  if (!socket) {
    DROSK_LOG(ERR) << "`injectFdSocketSeqNumIntoFdsToSend` called when the "
                   << "socket is not an `IoFdSocket`: " << static_cast<const void*>(transport);
    return -1;
  }
  return socket->injectSocketSeqNumIntoFdsToSend(fds);
}

FdAnnouncement makeFdAnnouncement(drosk::FdBundle& fds, drosk::IoTransport* transport) {
  using transport::RpcTransportError;
  const std::size_t count = fds.size();
  if (count > std::size_t(std::numeric_limits<std::int32_t>::max())) {
    DROSK_LOG(ERR) << count << " would overflow FdMetadata::numFds";
    throw RpcTransportError(RpcTransportError::INVALID_STATE,
                            fmt::format("{} file descriptors would overflow FdMetadata::numFds", count));
  }
  const std::int64_t seqNum = injectFdSocketSeqNumIntoFdsToSend(transport, &fds);
  if (seqNum < 0) {
    throw RpcTransportError(RpcTransportError::INVALID_STATE,
                            "File descriptors cannot be sent: the socket is not an IoFdSocket");
  }
  return FdAnnouncement{seqNum, std::int32_t(count)};
}

void returnUnsentFdSeqNum(drosk::IoTransport* transport, drosk::FdBundle& fds) noexcept {
  if (fds.empty() || fds.getFdSocketSeqNum() == drosk::FdBundle::kNoSeqNum) return;
  if (drosk::IoFdSocket* socket = findFdSocket(transport)) socket->returnSocketSeqNumOfUnsentFds(&fds);
}

namespace {
constexpr const char* kNotAnFdSocket =
    "`populatePayloadReceivedFds` called when the underlying socket was not a `IoFdSocket`";

drosk::Try<drosk::FdBundle> notAnFdSocket() {
  DROSK_LOG(ERR) << kNotAnFdSocket;
  return drosk::Try<drosk::FdBundle>(drosk::exception_holder(RivetException(ErrorCode::INVALID, kNotAnFdSocket)));
}

drosk::Try<drosk::FdBundle> matchReceived(drosk::FdBundle&& fds, std::uint64_t numFds, std::int64_t fdSeqNum) {
  const std::size_t count = fds.size();
  const std::int64_t seqNum = fds.getFdSocketSeqNum();
  if (count != numFds || seqNum != fdSeqNum) {
    const std::string text = fmt::format("`{}` got {} FDs with seq num {}, but expected {} / {}",
                                         "popReceivedFdsFromSocket", count, seqNum, numFds, fdSeqNum);
    DROSK_LOG(ERR) << text;
    return drosk::Try<drosk::FdBundle>(drosk::exception_holder(RivetException(ErrorCode::INVALID, text)));
  }
  return drosk::Try<drosk::FdBundle>(std::move(fds));
}
}  // namespace

drosk::Try<drosk::FdBundle> popReceivedFdsFromSocket(drosk::IoTransport* transport, std::uint64_t numFds,
                                                      std::int64_t fdSeqNum) {
  if (numFds == 0) return drosk::Try<drosk::FdBundle>(drosk::FdBundle());
  drosk::IoFdSocket* socket = findFdSocket(transport);
  if (!socket) return notAnFdSocket();
  return matchReceived(socket->popNextReceivedFds(), numFds, fdSeqNum);
}

drosk::Try<drosk::FdBundle> checkReceivedFds(drosk::IoTransport* transport, drosk::FdBundle&& taken,
                                              std::uint64_t numFds, std::int64_t fdSeqNum) {
  if (numFds == 0) {
    // Nothing announced, so nothing was taken.
    drosk::FdBundle none = std::move(taken);
    return drosk::Try<drosk::FdBundle>(drosk::FdBundle());
  }
  // Nothing taken for an announcement: the socket could not carry it.
  if (taken.empty() && !findFdSocket(transport)) return notAnFdSocket();
  return matchReceived(std::move(taken), numFds, fdSeqNum);
}

void writeChainWithFds(drosk::IoTransport* transport, drosk::IoTransport::WriteCallback* callback,
                       std::unique_ptr<drosk::IoChunk> buffer, drosk::FdBundle fds, drosk::WriteFlags flags) {
  if (drosk::IoFdSocket* socket = findFdSocket(transport)) {
    socket->writeChainWithFds(callback, std::move(buffer), std::move(fds), flags);
    return;
  }
  if (fds.empty()) {
    transport->writeChain(callback, std::move(buffer), flags);
    return;
  }
  DROSK_LOG(ERR) << "`writeChainWithFds` called when the underlying socket "
                 << "was not a `IoFdSocket`: " << static_cast<const void*>(transport);
  if (callback) {
    callback->writeErr(0, drosk::IoSocketException(drosk::IoSocketException::INVALID_STATE,
                                                   "file descriptors cannot be sent over this transport"));
  }
}

}  // namespace tarn::rivet
