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

}  // namespace tarn::rivet::flags
