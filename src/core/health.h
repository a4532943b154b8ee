// Is this headset fit for a test run? Six probes (connectivity, device
// identity, display state, battery, free storage, UI automation) run at the
// same time over one bound backend; each is graded pass, warn, fail or skip,
// and the grades are summed up in a verdict.
//
// Every probe failure becomes a graded item: only construction fails. The
// graders are pure functions of a probe's answer (output or bridge error).
// The result says which exit status a command should end with; nothing here
// ends the process.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/backend.h"
#include "adb/client.h"
#include "adb/device.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/feature_error.h"
#include "core/feature_support.h"
#include "utils/error.h"

namespace qlix_lib::core::health {

enum class HealthErrorKind {
  Adb,          // creating the backend failed
  Settings,     // loading the settings failed
  CheckFailed,  // text
};

// "ADB error: {}", "Settings error: {}" or "Health check failed: {}"; Adb and Settings
// have the wrapped error as their cause.
class HealthError : public BridgeStepError<HealthError, HealthErrorKind, HealthErrorKind::CheckFailed> {
 private:
  friend FeatureError;
  HealthError() = default;
  static std::span<const ErrorKindRow<Kind>> kinds();
};

template <typename T>
using HealthResult = Expected<T, HealthError>;

enum class CheckStatus { Pass, Warn, Fail, Skip };

// "pass", "warn", "fail", "skip".
std::string_view check_status_json(CheckStatus status);
// "[PASS]", "[WARN]", "[FAIL]", "[SKIP]".
std::string_view check_status_tag(CheckStatus status);

struct HealthCheckItem {
  std::string name;
  CheckStatus status = CheckStatus::Skip;
  std::string detail;

  bool operator==(const HealthCheckItem&) const = default;
  // {"name", "status", "detail"}.
  nlohmann::ordered_json to_json() const;
};

struct HealthCheckResult {
  bool healthy = true;  // no check failed
  std::uint64_t pass_count = 0;
  std::uint64_t warn_count = 0;
  std::uint64_t fail_count = 0;
  std::vector<HealthCheckItem> checks;  // connectivity, device_info, display, battery, storage, ui_responsive
  std::string message;

  // 1 when a check failed, else 0: what the health-check command ends with
  // once it has printed the report.
  int exit_status() const { return fail_count > 0 ? 1 : 0; }
  // {"healthy", "pass_count", "warn_count", "fail_count", "checks", "message"}.
  nlohmann::ordered_json to_json() const;
};

// A probe's answer: the command's output, or the bridge error.
using ProbeAnswer = adb::AdbResult<std::string>;

// The graders of the six probes.
HealthCheckItem grade_connectivity(const ProbeAnswer& answer);
HealthCheckItem grade_device_info(const ProbeAnswer& answer);
HealthCheckItem grade_display_state(const ProbeAnswer& answer);
HealthCheckItem grade_battery(const ProbeAnswer& answer);
HealthCheckItem grade_storage(const ProbeAnswer& answer);
HealthCheckItem grade_ui_responsive(const ProbeAnswer& answer);

// Counts the items (skips count nowhere) and writes the verdict message.
HealthCheckResult summarize(std::vector<HealthCheckItem> checks);

// One line per item ("  [PASS] name(padded to 16) detail"), an empty line,
// then the message; each line ends with a line feed.
void print_health_check(const HealthCheckResult& result, std::ostream& out);
void print_health_check(const HealthCheckResult& result);

class HealthOperations : public support::OperationsBase<HealthOperations> {
 public:
  using OperationsBase::OperationsBase;

  // Loads the settings (failure: Settings), creates the backend from them
  // (failure: Adb), finds adb ("adb" when none is found) and copies the
  // stored default device. The probes run on the context's runtime, so the
  // context must outlive the operations.
  [[nodiscard]] static HealthResult<HealthOperations> make(Context& context);

  // Runs the six probes concurrently on the runtime of the context the
  // operations were made in (a private one for operations made without a
  // context) over one client, waits for all of them and returns them in the
  // fixed order. Takes about as long as the slowest probe.
  HealthCheckResult run_health_check(const std::optional<std::string>& serial) const;

  // Each sends exactly one request.
  HealthCheckItem check_connectivity(const adb::AdbClient& client) const;
  HealthCheckItem check_device_info(const adb::AdbClient& client) const;
  HealthCheckItem check_display_state(const adb::AdbClient& client) const;
  HealthCheckItem check_battery(const adb::AdbClient& client) const;
  HealthCheckItem check_storage(const adb::AdbClient& client) const;
  HealthCheckItem check_ui_responsive(const adb::AdbClient& client) const;

 private:
  utils::Runtime* runtime_ = nullptr;
};

}  // namespace qlix_lib::core::health
