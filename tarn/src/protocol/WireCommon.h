// Pieces both protocol implementations share.
#pragma once

#include <cstddef>

#include <drosk/io/Cursor.h>
#include <drosk/io/IoChunk.h>

#include <tarn/protocol/Protocol.h>

namespace tarn::detail {

// Size-limit error for a string, binary or name of 2^31 bytes or more.
void checkWriteLength(std::size_t n);
// A bool whose byte is neither 0 nor 1 means memory is corrupt: ends the
// process with a message saying so.
[[noreturn]] void corruptBool();
// Some buffer of the chain has no shared control block.
bool hasExternalBuffer(const drosk::IoChunk& chain) noexcept;
// Appends the chain's bytes after its length prefix: shared, unless the
// mode is COPY and some buffer is externally owned.
void appendBinary(drosk::io::QueueAppender& out, const drosk::IoChunk& chain, std::size_t len,
                  ExternalBufferSharing sharing);
// Clones exactly n bytes of the input into `out` ("underflow" if short);
// with COPY, externally owned memory is replaced by one fresh buffer.
void cloneBinary(drosk::io::Cursor& in, drosk::IoChunk& out, std::size_t n, ExternalBufferSharing sharing);

}  // namespace tarn::detail
