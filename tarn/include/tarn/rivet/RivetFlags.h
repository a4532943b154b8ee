// The settings the Rivet framing layer and client read.
//
// The runtime flags (the parser a new connection uses, the allocating
// parser's smallest buffer, frame-relative alignment, the SETUP protocol key
// and metadata encoding, the end-of-record write flag) are the runtime's
// flag wrappers of <tarn/Flags.h>, read as TARN_FLAG_WRAPPER__<name>().get(),
// so an override or a backend value reaches every connection made after it.
//
// Besides them, the bounds on what a peer can make one connection of this
// client hold (each read when the connection is made, except the first
// and the last, read at each payload and each metadata record; 0 or less:
// no bound). A peer that passes one is closed with an error that names it,
// except where an entry below says otherwise. Safe to read and set from
// any thread.
// - rivet_client_max_reassembled_payload_size: the largest payload a
//   connection reassembles from fragments (a stream item or a single
//   response), metadata and data together (INVALID_FRAME_SIZE). 256 MiB.
// - rivet_client_max_gathered_payload_bytes: the fragments one connection
//   holds at once, of all its requests, streams and late payloads together
//   (INVALID_FRAME_SIZE). 512 MiB.
// - rivet_client_max_late_payloads: payloads for stream ids no request or
//   stream holds whose metadata is not whole yet, so the bundle it may
//   announce is still owed to them (INVALID_FRAME_SIZE). 1024.
// - rivet_client_max_late_payload_bytes: the fragments of those together
//   (INVALID_FRAME_SIZE). 4 MiB.
// - rivet_client_max_unclaimed_fds: descriptors received on a
//   descriptor-passing socket that no payload has claimed yet (the read
//   that passes it fails, its descriptors closed). 512, two messages'
//   worth (one carries at most 252). The same number bounds, counted on
//   its own, the descriptors that claimed stream items (and channel items
//   and sink final responses) carry while they wait for their consumers
//   (StreamQueueAccount): the item that would pass it ends its stream as
//   rivet_client_max_queued_stream_bytes does.
// - rivet_client_max_write_backlog_bytes: what the frames the connection
//   writes of its own (credits, cancels, errors, pushes: most of them in
//   answer to the peer's frames) cost held until the transport has written
//   them, their buffers and about half a KiB each besides; the frame that
//   would pass it closes the connection (NETWORK_ERROR), unless none is
//   held. Requests and the items of sinks and channels are the caller's and
//   are not counted, so a peer that reads is not closed by it, however far
//   the caller's writes run ahead of it. 256 MiB.
// - rivet_client_max_queued_stream_bytes: what the response streams, the
//   stream sides of bidirectional channels and the final responses of
//   sinks of one connection hold for their consumers (items not yet let
//   go, their data as uncompressed and their metadata's headers, and
//   header pushes; a header costs its name and value and 64 bytes, an
//   entry StreamQueueAccount::kEntryCost bytes besides). An item is
//   counted before it is handed on, and its data may inflate only into the
//   room left; the item or push that would pass it ends its stream (its
//   channel's stream side, its sink) alone (the consumer gets
//   RpcTransportError INVALID_FRAME_SIZE naming it, the peer of a stream
//   or stream side a CANCEL), and the connection goes on. 512 MiB.
// - rivet_client_max_metadata_entries: the entries of all the containers
//   of one received metadata record together (map entries, list and set
//   elements; read at each record). An entry held costs a hundred bytes or
//   more where it may take two on the wire. A record past it does not
//   decode (RpcProtocolError, size limit): its payload fails as undecodable
//   metadata does, and the connection goes on. 65536.
// - rivet_client_destroy_grace_ms: how long a destroyed connection waits
//   for what is still in flight (writes the peer has not taken, requests
//   waiting for answers) before it closes (closeNow, "Destroying
//   RivetClient") and goes; 0 or less: it closes at once. 10000.
#pragma once

#include <atomic>
#include <cstdint>

#include <tarn/Flags.h>

namespace tarn::rivet::flags {

std::atomic<std::int64_t>& rivet_client_max_reassembled_payload_size() noexcept;
std::atomic<std::int64_t>& rivet_client_max_gathered_payload_bytes() noexcept;
std::atomic<std::int64_t>& rivet_client_max_late_payloads() noexcept;
std::atomic<std::int64_t>& rivet_client_max_late_payload_bytes() noexcept;
std::atomic<std::int64_t>& rivet_client_max_unclaimed_fds() noexcept;
std::atomic<std::int64_t>& rivet_client_max_write_backlog_bytes() noexcept;
std::atomic<std::int64_t>& rivet_client_max_queued_stream_bytes() noexcept;
std::atomic<std::int64_t>& rivet_client_max_metadata_entries() noexcept;
std::atomic<std::int64_t>& rivet_client_destroy_grace_ms() noexcept;

// Applies rivet_client_max_metadata_entries to a reader of received metadata.
template <class Reader>
void boundMetadataEntries(Reader& reader) noexcept {
  const std::int64_t bound = rivet_client_max_metadata_entries().load(std::memory_order_relaxed);
  if (bound > 0) reader.setEntryBudget(std::uint64_t(bound));
}

}  // namespace tarn::rivet::flags
