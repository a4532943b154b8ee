// Passing file descriptors beside a payload over a socket that can carry
// them. Descriptors a request announces either travel with its frame or the
// request fails: a frame never goes out without the descriptors it names.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <drosk/Try.h>
#include <drosk/io/IoChunk.h>
#include <drosk/io/async/FdBundle.h>
#include <drosk/io/async/IoTransport.h>

namespace drosk {
class IoFdSocket;
}  // namespace drosk

namespace tarn::rivet {

// The descriptor-passing socket under `transport` (it or a transport it
// wraps), or null.
drosk::IoFdSocket* findFdSocket(drosk::IoTransport* transport) noexcept;

// What a payload's metadata announces about its descriptors.
struct FdAnnouncement {
  std::int64_t fdSeqNum;
  std::int32_t numFds;
};

// Numbers the descriptors for sending over the socket under `transport`.
// Throws RpcTransportError (INVALID_STATE) when they cannot be sent: more
// than 2^31 - 1 of them, or no descriptor-passing socket.
FdAnnouncement makeFdAnnouncement(drosk::FdBundle& fds, drosk::IoTransport* transport);

// The socket's number for the bundle; -1 (with an error log) without a
// descriptor-passing socket.
std::int64_t injectFdSocketSeqNumIntoFdsToSend(drosk::IoTransport* transport, drosk::FdBundle* fds);

// Gives the socket back the number of a bundle that was numbered for a
// frame that will not be written (the frame was refused), so the frames
// after it keep the sequence the socket writes. Nothing for a bundle
// without a number.
void returnUnsentFdSeqNum(drosk::IoTransport* transport, drosk::FdBundle& fds) noexcept;

// The next received batch, which must be the one announced.
drosk::Try<drosk::FdBundle> popReceivedFdsFromSocket(drosk::IoTransport* transport, std::uint64_t numFds,
                                                      std::int64_t fdSeqNum);

// A batch already taken off the socket under `transport` (empty when none
// was), which must be the one announced: the same checks and errors as
// popReceivedFdsFromSocket. Nothing announced gives an empty bundle (and
// closes what was taken).
drosk::Try<drosk::FdBundle> checkReceivedFds(drosk::IoTransport* transport, drosk::FdBundle&& taken,
                                              std::uint64_t numFds, std::int64_t fdSeqNum);

namespace detail {
template <class FdMetadataRecord>
std::pair<std::uint64_t, std::int64_t> announcedCountAndSeqNum(const FdMetadataRecord& announced) {
  const auto* count = announced.get_numFds();
  const auto* seqNum = announced.get_fdSeqNum();
  return {count ? std::uint64_t(std::int64_t(*count)) : 0,
          seqNum ? std::int64_t(*seqNum) : drosk::FdBundle::kNoSeqNum};
}
}  // namespace detail

// The batch a response's FdMetadata announces, taken off the socket; none
// when nothing is announced. An unset count is 0 and an unset sequence
// number the no-number marker; a negative count matches no batch.
template <class FdMetadataRecord>
drosk::Try<drosk::FdBundle> popAnnouncedFds(drosk::IoTransport* transport, const FdMetadataRecord* announced) {
  if (!announced) return drosk::Try<drosk::FdBundle>(drosk::FdBundle());
  const auto [count, seqNum] = detail::announcedCountAndSeqNum(*announced);
  return popReceivedFdsFromSocket(transport, count, seqNum);
}

// The same for a batch the connection took off the socket when the
// payload's metadata arrived (see takeAnnouncedBundle).
template <class FdMetadataRecord>
drosk::Try<drosk::FdBundle> checkAnnouncedFds(drosk::IoTransport* transport, drosk::FdBundle&& taken,
                                              const FdMetadataRecord* announced) {
  if (!announced) return checkReceivedFds(transport, std::move(taken), 0, drosk::FdBundle::kNoSeqNum);
  const auto [count, seqNum] = detail::announcedCountAndSeqNum(*announced);
  return checkReceivedFds(transport, std::move(taken), count, seqNum);
}

// Writes the chain with the descriptors. With descriptors but no
// descriptor-passing socket nothing is written and the callback's writeErr
// reports it; without descriptors the chain goes out as an ordinary write.
void writeChainWithFds(drosk::IoTransport* transport, drosk::IoTransport::WriteCallback* callback,
                       std::unique_ptr<drosk::IoChunk> buffer, drosk::FdBundle fds,
                       drosk::WriteFlags flags = drosk::WriteFlags::NONE);

}  // namespace tarn::rivet
