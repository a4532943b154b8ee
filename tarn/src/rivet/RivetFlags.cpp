#include "tarn/rivet/RivetFlags.h"

namespace tarn::rivet::flags {

std::atomic<std::int64_t>& rivet_client_max_reassembled_payload_size() noexcept {
  static std::atomic<std::int64_t> bound{std::int64_t(256) << 20};
  return bound;
}

std::atomic<std::int64_t>& rivet_client_max_gathered_payload_bytes() noexcept {
  static std::atomic<std::int64_t> bound{std::int64_t(512) << 20};
  return bound;
}

std::atomic<std::int64_t>& rivet_client_max_late_payloads() noexcept {
  static std::atomic<std::int64_t> bound{1024};
  return bound;
}

std::atomic<std::int64_t>& rivet_client_max_late_payload_bytes() noexcept {
  static std::atomic<std::int64_t> bound{std::int64_t(4) << 20};
  return bound;
}

std::atomic<std::int64_t>& rivet_client_max_unclaimed_fds() noexcept {
  static std::atomic<std::int64_t> bound{512};
  return bound;
}

std::atomic<std::int64_t>& rivet_client_max_write_backlog_bytes() noexcept {
  static std::atomic<std::int64_t> bound{std::int64_t(256) << 20};
  return bound;
}

std::atomic<std::int64_t>& rivet_client_max_queued_stream_bytes() noexcept {
  static std::atomic<std::int64_t> bound{std::int64_t(512) << 20};
  return bound;
}

std::atomic<std::int64_t>& rivet_client_max_metadata_entries() noexcept {
  static std::atomic<std::int64_t> bound{65536};
  return bound;
}

std::atomic<std::int64_t>& rivet_client_destroy_grace_ms() noexcept {
  static std::atomic<std::int64_t> grace{10000};
  return grace;
}

}  // namespace tarn::rivet::flags
