// The settings the Rivet framing layer and client read.
//
// The runtime flags (the parser a new connection uses, the allocating
// parser's smallest buffer, frame-relative alignment, the SETUP protocol key
// and metadata encoding, the end-of-record write flag) are the runtime's
// flag wrappers of <tarn/Flags.h>, read as TARN_FLAG_WRAPPER__<name>().get(),
// so an override or a backend value reaches every connection made after it.
//
// Besides them, one bound of this client: the largest payload a connection
// reassembles from fragments (a stream item or a single response), metadata
// and data together; a peer that sends more is closed with
// INVALID_FRAME_SIZE. Default 256 MiB. Safe to read and set from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <tarn/Flags.h>

namespace tarn::rivet::flags {

std::atomic<std::int64_t>& rivet_client_max_reassembled_payload_size() noexcept;

}  // namespace tarn::rivet::flags
