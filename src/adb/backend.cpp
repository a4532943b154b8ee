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

std::string CommandOutput::words() const {
  std::string text = failure_text();
  if (utils::trim(text).empty()) {
    text = "the command exited with status " + std::to_string(status) + " and printed nothing";
  }
  return text;
}

AdbResult<std::string> shell_checked(const AdbBackend& backend, const std::string& command, const OpLimits& limits) {
  auto out = backend.execute({"shell", command}, limits);
  if (!out) return tl::unexpected(std::move(out.error()));
  if (!out->success()) return tl::unexpected(AdbError::command_failed(out->words()));
  return utils::lossy_utf8(out->stdout_data);
}

}  // namespace qlix_lib::adb
