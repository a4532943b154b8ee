#include "core/health.h"

#include <array>
#include <functional>
#include <future>
#include <iostream>

#include "core/feature_support.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace qlix_lib::core::health {

namespace {

constexpr std::size_t kCheckCount = 6;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

HealthCheckItem item(std::string name, CheckStatus status, std::string detail) {
  return HealthCheckItem{std::move(name), status, std::move(detail)};
}

}  // namespace

std::span<const ErrorKindRow<HealthErrorKind>> HealthError::kinds() {
  static constexpr ErrorKindRow<Kind> rows[] = {
      {Kind::Adb, "Adb", ErrorPayload::Adb, "ADB error: "},
      {Kind::Settings, "Settings", ErrorPayload::Settings, "Settings error: "},
      {Kind::CheckFailed, "CheckFailed", ErrorPayload::Text, "Health check failed: "},
  };
  return rows;
}

std::string_view check_status_json(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass: return "pass";
    case CheckStatus::Warn: return "warn";
    case CheckStatus::Fail: return "fail";
    case CheckStatus::Skip: return "skip";
  }
  return "skip";
}

std::string_view check_status_tag(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass: return "[PASS]";
    case CheckStatus::Warn: return "[WARN]";
    case CheckStatus::Fail: return "[FAIL]";
    case CheckStatus::Skip: return "[SKIP]";
  }
  return "[SKIP]";
}

nlohmann::ordered_json HealthCheckItem::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["status"] = std::string(check_status_json(status));
  j["detail"] = detail;
  return j;
}

nlohmann::ordered_json HealthCheckResult::to_json() const {
  nlohmann::ordered_json j;
  j["healthy"] = healthy;
  j["pass_count"] = pass_count;
  j["warn_count"] = warn_count;
  j["fail_count"] = fail_count;
  j["checks"] = nlohmann::ordered_json::array();
  for (const HealthCheckItem& c : checks) j["checks"].push_back(c.to_json());
  j["message"] = message;
  return j;
}

HealthCheckItem grade_connectivity(const ProbeAnswer& answer) {
  if (!answer) return item("connectivity", CheckStatus::Fail, "Cannot reach device: " + answer.error().message());
  const std::string out(utils::trim(*answer));
  if (out == "ok") return item("connectivity", CheckStatus::Pass, "ADB connection active");
  return item("connectivity", CheckStatus::Warn, "ADB responded with unexpected output: " + out);
}

HealthCheckItem grade_device_info(const ProbeAnswer& answer) {
  if (!answer) {
    return item("device_info", CheckStatus::Fail, "Failed to query device info: " + answer.error().message());
  }
  const std::string model(utils::trim(*answer));
  if (model.empty()) return item("device_info", CheckStatus::Warn, "Could not determine device model");
  return item("device_info", CheckStatus::Pass, model);
}

HealthCheckItem grade_display_state(const ProbeAnswer& answer) {
  if (!answer) return item("display", CheckStatus::Skip, "Could not query display state");
  const std::string out(utils::trim(*answer));
  if (contains(out, "state=ON")) return item("display", CheckStatus::Pass, "Display is ON");
  if (contains(out, "state=OFF")) return item("display", CheckStatus::Warn, "Display is OFF (device may be sleeping)");
  // Nothing read is no state.
  if (out.empty()) return item("display", CheckStatus::Skip, "Could not query display state");
  return item("display", CheckStatus::Pass, "Display state: " + out);
}

HealthCheckItem grade_battery(const ProbeAnswer& answer) {
  if (!answer) return item("battery", CheckStatus::Skip, "Could not query battery");
  std::string_view text = utils::trim(*answer);
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) text = text.substr(colon + 1);
  const std::optional<std::uint32_t> level = utils::parse_u32(utils::trim(text));
  if (!level) return item("battery", CheckStatus::Skip, "Could not parse battery level: " + *answer);
  const CheckStatus status = *level >= 20 ? CheckStatus::Pass : *level >= 10 ? CheckStatus::Warn : CheckStatus::Fail;
  return item("battery", status, std::to_string(*level) + "%");
}

HealthCheckItem grade_storage(const ProbeAnswer& answer) {
  if (!answer) return item("storage", CheckStatus::Skip, "Could not query storage");
  const std::vector<std::string_view> fields = utils::split_whitespace(*answer);
  const std::optional<std::uint64_t> available_kb = fields.size() >= 4 ? utils::parse_u64(fields[3])
                                                                       : std::optional<std::uint64_t>();
  if (!available_kb) return item("storage", CheckStatus::Skip, "Could not parse storage info: " + *answer);
  const std::uint64_t kb = *available_kb;
  const CheckStatus status = kb < 102400 ? CheckStatus::Fail : kb < 512000 ? CheckStatus::Warn : CheckStatus::Pass;
  const std::string detail = kb < 1048576 ? std::to_string(kb / 1024) + " MB available"
                                          : std::to_string(kb / 1048576) + " GB available";
  return item("storage", status, detail);
}

HealthCheckItem grade_ui_responsive(const ProbeAnswer& answer) {
  if (!answer) return item("ui_responsive", CheckStatus::Fail, "UI automation not responding");
  const std::string out(utils::trim(*answer));
  if (contains(out, "dumped") || contains(out, "xml")) {
    return item("ui_responsive", CheckStatus::Pass, "UI automation available");
  }
  return item("ui_responsive", CheckStatus::Warn, "UI dump returned: " + out);
}

HealthCheckResult summarize(std::vector<HealthCheckItem> checks) {
  HealthCheckResult result;
  for (const HealthCheckItem& c : checks) {
    if (c.status == CheckStatus::Pass) ++result.pass_count;
    if (c.status == CheckStatus::Warn) ++result.warn_count;
    if (c.status == CheckStatus::Fail) ++result.fail_count;
  }
  result.healthy = result.fail_count == 0;
  if (result.fail_count > 0) {
    result.message = "Device NOT healthy (" + std::to_string(result.fail_count) + " failure(s), " +
                     std::to_string(result.warn_count) + " warning(s), " + std::to_string(result.pass_count) +
                     " passed)";
  } else if (result.warn_count > 0) {
    result.message = "Device healthy (" + std::to_string(result.pass_count) + " passed, " +
                     std::to_string(result.warn_count) + " warning(s))";
  } else {
    result.message = "Device healthy (" + std::to_string(result.pass_count) + "/" + std::to_string(kCheckCount) +
                     " checks passed)";
  }
  result.checks = std::move(checks);
  return result;
}

void print_health_check(const HealthCheckResult& result, std::ostream& out) {
  for (const HealthCheckItem& c : result.checks) {
    std::string name = c.name;
    if (utils::char_count(name) < 16) name.append(16 - utils::char_count(name), ' ');
    out << "  " << check_status_tag(c.status) << " " << name << " " << c.detail << "\n";
  }
  out << "\n" << result.message << "\n";
}

void print_health_check(const HealthCheckResult& result) { print_health_check(result, std::cout); }

HealthResult<HealthOperations> HealthOperations::make(Context& context) {
  auto setup = support::load_bridge(context, &HealthError::adb, &HealthError::settings);
  if (!setup) return unexpected(std::move(setup.error()));
  HealthOperations ops(std::move(setup->client), std::move(setup->default_device));
  ops.runtime_ = &context.runtime();
  return ops;
}

HealthCheckItem HealthOperations::check_connectivity(const adb::AdbClient& client) const {
  return grade_connectivity(client.backend->shell("echo ok", limits_));
}

HealthCheckItem HealthOperations::check_device_info(const adb::AdbClient& client) const {
  return grade_device_info(client.backend->getprop("ro.product.model", limits_));
}

HealthCheckItem HealthOperations::check_display_state(const adb::AdbClient& client) const {
  // What grep lets through holds the words it looked for.
  static constexpr std::string_view kDisplay[] = {"Display Power"};
  return grade_display_state(
      adb::shell_service_dump(*client.backend, "dumpsys power | grep 'Display Power'", limits_, kDisplay));
}

HealthCheckItem HealthOperations::check_battery(const adb::AdbClient& client) const {
  static constexpr std::string_view kLevel[] = {"level"};
  return grade_battery(adb::shell_service_dump(*client.backend, "dumpsys battery | grep level", limits_, kLevel));
}

HealthCheckItem HealthOperations::check_storage(const adb::AdbClient& client) const {
  return grade_storage(client.backend->shell("df /data | tail -1", limits_));
}

HealthCheckItem HealthOperations::check_ui_responsive(const adb::AdbClient& client) const {
  return grade_ui_responsive(client.backend->shell("uiautomator dump /dev/null 2>&1", limits_));
}

HealthCheckResult HealthOperations::run_health_check(const std::optional<std::string>& serial) const {
  const adb::AdbClient client = get_client(serial);
  using Probe = HealthCheckItem (HealthOperations::*)(const adb::AdbClient&) const;
  static constexpr std::array<Probe, kCheckCount> kProbes = {
      &HealthOperations::check_connectivity,  &HealthOperations::check_device_info,
      &HealthOperations::check_display_state, &HealthOperations::check_battery,
      &HealthOperations::check_storage,       &HealthOperations::check_ui_responsive,
  };

  utils::Runtime* runtime = runtime_;
  std::optional<utils::Runtime> own;
  if (runtime == nullptr) {
    own.emplace(kCheckCount);
    runtime = &*own;
  }
  std::vector<std::future<HealthCheckItem>> pending;
  pending.reserve(kCheckCount);
  for (Probe probe : kProbes) {
    pending.push_back(runtime->spawn([this, probe, client] { return (this->*probe)(client); }));
  }
  // Every probe refers to this object and the client: all must have ended
  // before anything here can return or throw.
  for (auto& f : pending) f.wait();
  std::vector<HealthCheckItem> checks;
  checks.reserve(kCheckCount);
  for (auto& f : pending) checks.push_back(f.get());
  return summarize(std::move(checks));
}

}  // namespace qlix_lib::core::health
