#include "tarn/rivet/RivetFlags.h"

namespace tarn::rivet::flags {

std::atomic<std::int64_t>& rivet_client_max_reassembled_payload_size() noexcept {
  static std::atomic<std::int64_t> bound{std::int64_t(256) << 20};
  return bound;
}

}  // namespace tarn::rivet::flags
