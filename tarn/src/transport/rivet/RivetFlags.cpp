/*
 * Holds process-wide settings as function-local statics, built on first call, so they can be read
 * during static initialization. Accessors return references, so a store through one is seen by
 * later readers.
 */
#include "tarn/rivet/RivetFlags.h"

namespace tarn::rivet::flags {

StringFlag& rivet_frame_parser() noexcept {
  static StringFlag flag("strategy");
  return flag;
}

std::atomic<std::int64_t>& rivet_allocating_parser_min_buffer_size() noexcept {
  static std::atomic<std::int64_t> flag{16};
  return flag;
}

std::atomic<bool>& rivet_enable_frame_relative_alignment() noexcept {
  static std::atomic<bool> flag{false};
  return flag;
}

#define TARN_RIVET_FLAG(type, name, value) \
  std::atomic<type>& name() noexcept {      \
    static std::atomic<type> flag{value};   \
    return flag;                            \
  }
// The last default is 256 shifted left by 20, or 268435456. Changing a default here affects only
// the starting value.
TARN_RIVET_FLAG(bool, rivet_client_new_protocol_key, true)
TARN_RIVET_FLAG(bool, rivet_client_rivet_skip_protocol_key, false)
TARN_RIVET_FLAG(bool, rivet_client_binary_rpc_metadata_encoding, false)
TARN_RIVET_FLAG(bool, rivet_client_set_eor_flag, false)
TARN_RIVET_FLAG(std::int64_t, rivet_client_max_reassembled_payload_size, std::int64_t(256) << 20)
#undef TARN_RIVET_FLAG

}  // namespace tarn::rivet::flags
