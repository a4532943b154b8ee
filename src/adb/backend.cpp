#include "adb/backend.h"

#include <filesystem>
#include <system_error>

#include "adb/protocol/scratch.h"
#include "utils/log.h"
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

namespace {

// How a service that will not report to this caller opens its answer, in
// place of the report.
constexpr std::string_view kRefusals[] = {"Permission Denial", "java.lang.SecurityException"};

}  // namespace

AdbResult<std::string> shell_service_dump(const AdbBackend& backend, const std::string& command, const OpLimits& limits,
                                          std::span<const std::string_view> markers) {
  auto out = backend.execute({"shell", command}, limits);
  if (!out) return tl::unexpected(std::move(out.error()));
  if (!out->success()) {
    // As the backends' `shell` words it: never blank.
    std::string said = out->failure_text();
    if (utils::trim(said).empty()) {
      said = "the command exited with status " + std::to_string(out->status) + " and printed nothing";
    }
    return tl::unexpected(AdbError::command_failed(std::move(said)));
  }
  std::string text = utils::lossy_utf8(out->stdout_data);
  constexpr std::string_view kNoService = "Can't find service";
  const std::string_view shown = utils::trim(text);
  if (shown.empty() || shown.starts_with(kNoService)) {
    const std::string said = shown.empty() ? utils::lossy_utf8(out->stderr_data) : text;
    if (said.find(kNoService) != std::string::npos) {
      return tl::unexpected(AdbError::command_failed(std::string(utils::trim(said))));
    }
  }
  if (shown.empty()) {
    const std::string said(utils::trim(utils::lossy_utf8(out->stderr_data)));
    return tl::unexpected(
        AdbError::command_failed(command + " answered nothing" + (said.empty() ? "" : "; it said: " + said)));
  }
  // A service that did not answer in time leaves a part of its report, or
  // none, and dumpsys's line saying so.
  for (const std::string& raw : utils::split_lines(text)) {
    const std::string_view line = utils::trim(raw);
    if (line.starts_with("*** SERVICE '") && line.find("' DUMP TIMEOUT") != std::string_view::npos) {
      return tl::unexpected(AdbError::command_failed(std::string(line)));
    }
  }
  // A refusal printed with status 0 is the whole answer: it opens the text.
  std::string opening;
  for (const std::string& raw : utils::split_lines(text)) {
    opening = utils::trim(raw);
    if (!opening.empty()) break;
  }
  for (std::string_view refusal : kRefusals) {
    if (opening.starts_with(refusal)) return tl::unexpected(AdbError::command_failed(utils::first_chars(opening, 300)));
  }
  if (markers.empty()) return text;
  for (const std::string& raw : utils::split_lines(text)) {
    const std::string_view line = utils::trim(raw);
    for (std::string_view marker : markers) {
      if (line.starts_with(marker)) return text;
    }
  }
  // Text, but none of what the reader reads: no report of the service.
  std::string wanted;
  for (std::string_view marker : markers) {
    wanted += (wanted.empty() ? "\"" : " or \"") + std::string(utils::trim(marker)) + "\"";
  }
  return tl::unexpected(AdbError::command_failed(command + " did not answer with its report (no line begins with " +
                                                 wanted + "); it said: " + utils::first_chars(shown, 300)));
}

AdbResult<CommandOutput> install_through_copy(const std::vector<std::string>& args, const InstallSteps& steps,
                                              const OpLimits& limits) {
  namespace fs = std::filesystem;
  std::vector<std::string> options;
  std::optional<std::string> path;
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].empty() && args[i].front() == '-') {
      options.push_back(args[i]);
    } else {
      path = args[i];
    }
  }
  if (!path) return tl::unexpected(AdbError::command_failed("install: missing APK path"));
  std::error_code ec;
  const fs::file_status entry = fs::status(*path, ec);
  if (ec || !fs::exists(entry)) return tl::unexpected(AdbError::command_failed("APK file not found: " + *path));
  // A folder (or a device file) is no package: refused before anything
  // goes to the device, as the adb program refuses it.
  if (!fs::is_regular_file(entry)) return tl::unexpected(AdbError::command_failed(*path + " is not a regular file"));
  return protocol::install_via_scratch<AdbResult<CommandOutput>>(
      utils::lossy_utf8(fs::path(*path).filename().string()),
      [&](const std::string& make) -> std::optional<AdbError> {
        auto made = steps.shell(make, limits);
        if (!made) return std::move(made.error());
        if (!made->success()) {
          return AdbError::command_failed("cannot make a folder for the package on the device: " + made->words());
        }
        return std::nullopt;
      },
      [&](const std::string& remote) -> AdbResult<CommandOutput> {
        if (auto pushed = steps.push(*path, remote); !pushed) return tl::unexpected(std::move(pushed.error()));
        return steps.shell(protocol::pm_install_line(options, remote), limits);
      },
      [&](const std::string& remove, const std::string& remote) {
        // Under a limit of its own, also after a stop request.
        const protocol::RemovalStop never;
        auto removed = steps.shell(remove, OpLimits{never.token(), protocol::kScratchRemovalLimit});
        if (!removed || !removed->success()) {
          log::logger("adb")->warn("Could not remove the package copy {}: {}", remote,
                                   removed ? removed->words() : removed.error().message());
        }
      });
}

}  // namespace qlix_lib::adb
