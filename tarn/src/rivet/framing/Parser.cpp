#include "tarn/rivet/framing/Parser.h"

#include <atomic>
#include <new>

namespace tarn::rivet {

ParserMode stringToMode(std::string_view text) {
  if (text == "strategy") return ParserMode::STRATEGY;
  if (text == "allocating") return ParserMode::ALLOCATING;
  if (text == "aligned") return ParserMode::ALIGNED;
  DROSK_LOG(WARN) << "Invalid parser mode: '" << text << "', default to ParserMode::STRATEGY";
  return ParserMode::STRATEGY;
}

// The default resource at the first use, kept from then on; read without a
// guard of the C++ runtime, so a forked child never waits for a lost thread.
std::pmr::memory_resource* getDefaultAllocator() {
  static std::atomic<std::pmr::memory_resource*> resource{nullptr};
  if (auto* kept = resource.load(std::memory_order_acquire)) return kept;
  std::pmr::memory_resource* expected = nullptr;
  auto* first = std::pmr::get_default_resource();
  return resource.compare_exchange_strong(expected, first, std::memory_order_acq_rel) ? first : expected;
}

namespace detail {

void checkFrameLength(std::size_t frameLength) {
  if (frameLength < kFrameHeaderSize) {
    throw std::runtime_error("Frame length " + std::to_string(frameLength) + " is shorter than the " +
                             std::to_string(kFrameHeaderSize) + "-byte frame header");
  }
}

namespace {
// In front of each block: the resource it came from and its usable size.
struct BlockPrefix {
  std::pmr::memory_resource* resource;
  std::size_t size;
};
constexpr std::size_t kPrefixSize = 16;
static_assert(sizeof(BlockPrefix) <= kPrefixSize);
constexpr std::size_t kBlockAlignment = alignof(BlockPrefix);

BlockPrefix* prefixOf(const std::uint8_t* block) noexcept {
  return reinterpret_cast<BlockPrefix*>(const_cast<std::uint8_t*>(block) - kPrefixSize);
}
}  // namespace

std::uint8_t* allocateBlock(std::pmr::memory_resource* resource, std::size_t size) {
  auto* raw = static_cast<std::uint8_t*>(resource->allocate(size + kPrefixSize, kBlockAlignment));
  new (raw) BlockPrefix{resource, size};
  return raw + kPrefixSize;
}

void releaseBlock(void* block, void*) noexcept {
  auto* p = static_cast<std::uint8_t*>(block);
  BlockPrefix prefix = *prefixOf(p);
  prefix.resource->deallocate(p - kPrefixSize, prefix.size + kPrefixSize, kBlockAlignment);
}

std::size_t blockSize(const std::uint8_t* block) noexcept { return prefixOf(block)->size; }

}  // namespace detail
}  // namespace tarn::rivet
