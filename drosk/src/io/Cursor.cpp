/*
 * Copies bytes into the tail of an IoChunkQueue, first using the room the queue already has and
 * then appending new chunks whose size doubles up to a limit.
 */
#include "drosk/io/Cursor.h"

#include <algorithm>

#include "drosk/Diagnostics.h"

namespace drosk::io {

void QueueAppender::reset(IoChunkQueue* queue, std::size_t growth, std::size_t maxGrowth) {
  if (isActive()) queue_->clearWritableRangeCache();
  queue_ = queue;
  if (queue_) attach();
  DROSK_SAFE_CHECK(growth_ <= maxGrowth_);
  growth_ = growth;
  maxGrowth_ = maxGrowth;
}

void QueueAppender::ensureSlow(std::size_t n) {
  DROSK_SAFE_CHECK(queue_ != nullptr, "an appender writes only while attached to a queue");
  attach();
  if (length() >= n) return;
  auto buffer = IoChunk::create(std::max(n, growth_));
  // Growth doubles without passing the limit: with a limit of 4096, 1000 becomes 2000 but 3000
  // becomes 4096. Comparing with half the limit first keeps 2 * growth_ from overflowing.
  growth_ = std::min(maxGrowth_, growth_ > maxGrowth_ / 2 ? maxGrowth_ : 2 * growth_);
  queue_->append(std::move(buffer), false, false);
}

void QueueAppender::push(const void* bytes, std::size_t n) {
  auto* src = static_cast<const std::uint8_t*>(bytes);
  if (n && !isActive()) ensureSlow(1);
  for (;;) {
    const std::size_t k = std::min(length(), n);
    if (k) std::memcpy(writableData(), src, k);
    append(k);
    src += k;
    n -= k;
    if (!n) return;
    ensureSlow(growth_ ? growth_ : n);
  }
}

// The cursor is taken by value, so the caller's position stays put. A source that runs dry ends
// the loop early: asking for 16 bytes when 10 remain returns 10.
std::size_t QueueAppender::pushAtMost(Cursor source, std::size_t n) {
  std::size_t copied = 0;
  while (copied < n) {
    const ByteRange r = source.peekBytes();
    if (r.empty()) break;
    const std::size_t k = std::min(r.size(), n - copied);
    push(r.data(), k);
    source.skip(k);
    copied += k;
  }
  return copied;
}

}  // namespace drosk::io
