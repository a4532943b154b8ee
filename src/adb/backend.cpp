#include "adb/backend.h"

#include "utils/text.h"

namespace qlix_lib::adb {

std::string CommandOutput::failure_text() const {
  if (!utils::trim(utils::lossy_utf8(stderr_data)).empty()) return utils::lossy_utf8(stderr_data);
  // A long output ends with its reason; the rest is left out.
  constexpr size_t kKept = 4096;
  std::string_view out = stdout_data;
  if (out.size() > kKept) out.remove_prefix(out.size() - kKept);
  return std::string(utils::trim(utils::lossy_utf8(out)));
}

}  // namespace qlix_lib::adb
