#include "protocol/WireCommon.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tarn::detail {

void checkWriteLength(std::size_t n) {
  if (n > 0x7fffffffu) protocol::RpcProtocolError::throwExceededSizeLimit(n, 0x7fffffffu);
}

void corruptBool() {
  std::fputs(
      "Undefined behavior detected! Tarn code has detected an invalid bool value that almost certainly "
      "indicates ongoing memory corruption in this process. This issue is most likely not related to Tarn, "
      "but is detected here in a best-effort attempt at early detection of undefined behavior. The process "
      "is terminated to prevent further corruption and raise awareness of the ongoing issue.\n",
      stderr);
  std::abort();
}

bool hasExternalBuffer(const drosk::IoChunk& chain) noexcept {
  const drosk::IoChunk* p = &chain;
  do {
    if (!p->isManagedOne()) return true;
    p = p->next();
  } while (p != &chain);
  return false;
}

void appendBinary(drosk::io::QueueAppender& out, const drosk::IoChunk& chain, std::size_t len,
                  ExternalBufferSharing sharing) {
  if (sharing == ExternalBufferSharing::COPY && hasExternalBuffer(chain)) {
    if (out.pushAtMost(drosk::io::Cursor(&chain), len) != len) throw std::out_of_range("overflow");
  } else {
    out.queue()->append(chain, true);
  }
}

void cloneBinary(drosk::io::Cursor& in, drosk::IoChunk& out, std::size_t n, ExternalBufferSharing sharing) {
  if (in.cloneAtMost(out, n) != n) throw std::out_of_range("underflow");
  if (sharing == ExternalBufferSharing::COPY && hasExternalBuffer(out)) {
    drosk::IoChunk fresh(drosk::IoChunk::CREATE, n);
    drosk::io::Cursor(&out).pull(fresh.writableData(), n);
    fresh.append(n);
    out = std::move(fresh);
  }
}

}  // namespace tarn::detail
