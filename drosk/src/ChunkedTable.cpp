#include "drosk/container/detail/ChunkedTable.h"

namespace drosk::chunked_hash::detail {

namespace {
alignas(16) constexpr std::uint8_t kEmptyTagVector[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 0xFF};
}  // namespace

const std::uint8_t* getChunkedEmptyTagVector() noexcept { return kEmptyTagVector; }

}  // namespace drosk::chunked_hash::detail
