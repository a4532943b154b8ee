#include "core/dorq/dorq.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <system_error>

#include "adb/runner.h"
#include "config/settings.h"
#include "core/tools/fs_util.h"
#include "core/tools/manifest.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::core::dorq {
namespace fs = std::filesystem;
using tools::fs_util::lower_ascii;
using utils::platform::env_var;

namespace {

constexpr const char* kDash = "\xE2\x80\x94";  // U+2014

std::shared_ptr<spdlog::logger> log() { return qlix_lib::log::logger("qlix::core::dorq"); }

bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string DorqError::message() const {
  switch (kind_) {
    case Kind::NotInstalled: return "Orvex is not installed.\nRun `qlix dorq download` to install it.";
    case Kind::Api: return "API error: " + text_;
    case Kind::PackageNotFound:
      return std::string("Orvex package not found for this platform (expected package ID: ") + kPackageId + ")";
    case Kind::AdbNotFound:
      return "adb not found. Install Android Studio or set the ANDROID_HOME environment variable.";
    case Kind::Python3NotFound: return "python3 not found on PATH. Install Python 3 to run the emulator.";
    case Kind::BootTimeout: return "Orvex did not boot within " + std::to_string(kBootTimeoutSecs) + " seconds";
    case Kind::StopTimeout: return "Orvex did not stop within " + std::to_string(kStopTimeoutSecs) + " seconds";
    case Kind::RunEmulatorNotFound: return "run_emulator.py not found in Orvex installation at " + text_;
  }
  return {};
}

std::string DorqError::debug() const {
  static const char* const names[] = {"NotInstalled",    "Api",         "PackageNotFound", "AdbNotFound",
                                      "Python3NotFound", "BootTimeout", "StopTimeout",     "RunEmulatorNotFound"};
  std::string out = names[static_cast<int>(kind_)];
  if (kind_ == Kind::Api || kind_ == Kind::RunEmulatorNotFound) out += "(" + nlohmann::json(text_).dump() + ")";
  return out;
}

// ---- records ----

std::vector<std::string> DorqStatus::headers() const {
  return {"Installed", "Version", "Path", "Running", "ADB Serial"};
}
std::vector<std::string> DorqStatus::row() const {
  return {installed ? "yes" : "no", installed_version.value_or(kDash), install_path ? install_path->string() : kDash,
          running ? "yes" : "no", adb_serial.value_or(kDash)};
}
std::string DorqStatus::plain_row() const {
  if (!installed) return "not_installed";
  return running ? "installed,running" : "installed";
}
nlohmann::ordered_json DorqStatus::to_json() const {
  nlohmann::ordered_json j;
  j["installed"] = installed;
  j["installed_version"] = opt(installed_version);
  j["install_path"] = install_path ? nlohmann::ordered_json(utils::lossy_utf8(install_path->string())) : nullptr;
  j["running"] = running;
  j["adb_serial"] = opt(adb_serial);
  return j;
}

std::vector<std::string> DorqStartResult::headers() const {
  return {"Success", "Already Running", "Version", "Simulator", "Message"};
}
std::vector<std::string> DorqStartResult::row() const {
  return {success ? "yes" : "no", already_running ? "yes" : "no", version, simulator_name, message};
}
nlohmann::ordered_json DorqStartResult::to_json() const {
  return {{"success", success},
          {"already_running", already_running},
          {"version", version},
          {"simulator_name", simulator_name},
          {"message", message}};
}

std::vector<std::string> DorqStopResult::headers() const { return {"Success", "Was Running", "ADB Serial", "Message"}; }
std::vector<std::string> DorqStopResult::row() const {
  return {success ? "yes" : "no", was_running ? "yes" : "no", adb_serial.value_or(kDash), message};
}
nlohmann::ordered_json DorqStopResult::to_json() const {
  return {{"success", success}, {"was_running", was_running}, {"adb_serial", opt(adb_serial)}, {"message", message}};
}

std::vector<std::string> DorqUpdateInfo::headers() const { return {"Installed", "Available", "Update"}; }
std::vector<std::string> DorqUpdateInfo::row() const {
  return {installed_version.value_or("(not installed)"), available_version, update_available ? "yes" : "no"};
}
nlohmann::ordered_json DorqUpdateInfo::to_json() const {
  nlohmann::ordered_json j;
  j["installed_version"] = opt(installed_version);
  j["installed_version_code"] = installed_version_code ? nlohmann::ordered_json(*installed_version_code)
                                                       : nlohmann::ordered_json(nullptr);
  j["available_version"] = available_version;
  j["available_version_code"] = available_version_code;
  j["update_available"] = update_available;
  return j;
}

// ---- install folder and version ----

namespace {
tools::manifest::ToolManifest load_manifest_or_empty() {
  auto m = tools::manifest::ToolManifest::load();
  return m ? std::move(*m) : tools::manifest::ToolManifest{};
}
}  // namespace

std::optional<fs::path> resolve_dorq_install_dir() {
  if (auto value = env_var("QLIX_ORVEX_PATH")) {
    const bool exists = exists_followed(*value);
    log()->debug("Checking QLIX_ORVEX_PATH: {} exists={}", *value, exists);
    if (exists) {
      log()->debug("Orvex: using QLIX_ORVEX_PATH: {}", *value);
      return fs::path(*value);
    }
    log()->warn("QLIX_ORVEX_PATH={} but the path does not exist", *value);
  }
  if (auto m = tools::manifest::ToolManifest::load()) {
    if (const auto* record = m->get(kManifestKey)) {
      if (exists_followed(record->install_path)) {
        log()->debug("Orvex found via tools manifest: {}", record->install_path.string());
        return record->install_path;
      }
      log()->debug("Tools manifest has orvex but path does not exist: {}", record->install_path.string());
    }
  }
  log()->debug("Orvex not found in any checked location");
  return std::nullopt;
}

std::optional<std::string> read_installed_version() {
  const auto m = load_manifest_or_empty();
  if (const auto* record = m.get(kManifestKey)) return record->version;
  return std::nullopt;
}

// ---- adb device lines ----

std::vector<DeviceLine> parse_device_lines(std::string_view output) {
  std::vector<DeviceLine> out;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.starts_with("List of devices") || utils::trim(line).empty()) continue;
    std::string_view t = utils::trim(line);
    const size_t ws = t.find_first_of(" \t");
    out.push_back({std::string(t.substr(0, ws)), std::string(line)});
    if (end == output.size()) break;
  }
  return out;
}

bool is_emulator_serial(std::string_view serial) {
  constexpr std::string_view prefix = "emulator-";
  if (!serial.starts_with(prefix) || serial.size() == prefix.size()) return false;
  return std::all_of(serial.begin() + prefix.size(), serial.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_simulator_line(const DeviceLine& line) {
  // The serial of a headset on the network is the address or host name the
  // user typed, so only what the emulator says of itself names it.
  if (!is_emulator_serial(line.serial)) return false;
  const auto words = utils::split_whitespace(line.text);
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    for (std::string_view key : {"model:", "product:", "device:"}) {
      if (w.starts_with(key) && lower_ascii(w.substr(key.size())).find("orvex") != std::string::npos) return true;
    }
  }
  return false;
}

std::string device_line_state(const DeviceLine& line) {
  const auto words = utils::split_whitespace(line.text);
  return words.size() > 1 ? std::string(words[1]) : std::string();
}

bool is_unnamed_emulator_line(const DeviceLine& line) {
  return is_emulator_serial(line.serial) && device_line_state(line) != "device" && !is_simulator_line(line);
}

namespace status {

std::optional<fs::path> resolve_android_home() {
  for (const char* name : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
    auto value = env_var(name);
    if (value && !value->empty()) {
      log()->debug("Android SDK from ${}: {}", name, *value);
      return fs::path(*value);
    }
  }
  if (auto home = utils::platform::home_dir()) {
    // Android Studio's default SDK folder of the host.
    const fs::path sdk = utils::platform::current_host() == utils::platform::HostPlatform::MacOS
                             ? *home / "Library" / "Android" / "sdk"
                             : *home / "Android" / "Sdk";
    std::error_code ec;
    if (fs::exists(sdk, ec) && utils::is_valid_utf8(sdk.string())) return sdk;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_adb_path(const config::Settings& settings) {
  // The configured adb first (QLIX_ADB_PATH, then the `adb_path` setting),
  // as the advice of the device commands says.
  std::optional<fs::path> configured;
  if (auto env = env_var("QLIX_ADB_PATH"); env && !env->empty()) {
    configured = fs::path(*env);
  } else if (settings.adb_path && !settings.adb_path->empty()) {
    configured = *settings.adb_path;
  }
  if (configured) {
    if (is_executable_file(*configured)) return configured;
    log()->warn("Configured adb {} is not an executable file; looking on PATH", configured->string());
  }
  if (auto on_path = utils::Subprocess::find_program("adb")) return on_path;
  auto sdk = resolve_android_home();
  if (!sdk) return std::nullopt;
  const fs::path candidate = *sdk / "platform-tools" / "adb";
  if (exists_followed(candidate)) return candidate;
  return std::nullopt;
}

Expected<std::vector<DeviceLine>> list_device_lines(const config::Settings& settings,
                                                    std::optional<std::chrono::milliseconds> timeout,
                                                    std::stop_token cancel) {
  auto adb = resolve_adb_path(settings);
  if (!adb) return unexpected(Error::from(DorqError(DorqError::Kind::AdbNotFound)));
  // The listing is judged: an adb that fails says nothing about the
  // simulator, and is not "not running". It stays on the adb program: a
  // host listing of its server, with no device stream that could be cut.
  auto run = adb::DeviceRunner::program({adb->string(), std::nullopt, std::move(cancel)}, "dorq")
                 .limit_time(timeout)
                 .limit_output(size_t{1} << 20)
                 .run({"devices", "-l"});
  if (!run) {
    const adb::AdbError& e = run.error();
    if (e.kind() == adb::AdbError::Kind::IoError && e.io() && e.io()->code() == std::errc::operation_canceled) {
      return unexpected(Error("Interrupted"));
    }
    if (e.kind() == adb::AdbError::Kind::IoError && e.io() && e.io()->code() == std::errc::timed_out) {
      return unexpected(Error("adb devices did not answer in time").context("Failed to run adb at " + adb->string()));
    }
    return unexpected(Error(e.kind() == adb::AdbError::Kind::CommandFailed ? e.text() : e.message())
                          .context("Failed to run adb at " + adb->string()));
  }
  const std::string text = run->out();
  log()->debug("adb devices output:\n{}", text);
  return parse_device_lines(text);
}

Expected<std::pair<bool, std::optional<std::string>>> is_dorq_running_with_serial(
    const config::Settings& settings, std::optional<std::chrono::milliseconds> timeout, std::stop_token cancel) {
  auto lines = list_device_lines(settings, timeout, std::move(cancel));
  if (!lines) return unexpected(lines.error());
  for (const DeviceLine& line : *lines) {
    if (is_simulator_line(line)) return std::pair<bool, std::optional<std::string>>{true, line.serial};
  }
  // An emulator that is booting, shutting down or not yet authorized is
  // listed by its serial and state alone: it may be the simulator, so
  // "not running" would be a guess.
  for (const DeviceLine& line : *lines) {
    if (!is_unnamed_emulator_line(line)) continue;
    const std::string state = device_line_state(line);
    return unexpected(Error("adb lists the emulator " + line.serial + " as " +
                            (state.empty() ? std::string("(no state)") : state) +
                            ", and an emulator in that state does not say which it is (it may be Orvex booting, "
                            "shutting down or waiting for its authorization); retry once it is online")
                          .context("Could not tell whether Orvex is running"));
  }
  return std::pair<bool, std::optional<std::string>>{false, std::nullopt};
}

Expected<bool> is_dorq_running(const config::Settings& settings, std::optional<std::chrono::milliseconds> timeout,
                               std::stop_token cancel) {
  auto r = is_dorq_running_with_serial(settings, timeout, std::move(cancel));
  if (!r) return unexpected(r.error());
  return r->first;
}

Expected<DorqStatus> status(const config::Settings& settings) {
  DorqStatus s;
  s.install_path = resolve_dorq_install_dir();
  s.installed = s.install_path.has_value();
  if (s.installed) s.installed_version = read_installed_version();
  auto running = is_dorq_running_with_serial(settings);
  if (!running) return unexpected(running.error().context("Failed to query ADB for Orvex status"));
  s.running = running->first;
  s.adb_serial = running->second;
  return s;
}

}  // namespace status

WaitTimes WaitTimes::current() {
  auto read = [](const char* name, long fallback) -> long {
    auto v = env_var(name);
    if (!v || v->empty()) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v->c_str(), &end, 10);
    return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
  };
  using std::chrono::milliseconds;
  return WaitTimes{milliseconds(read("QLIX_TEST_DORQ_BOOT_TIMEOUT_SECS", kBootTimeoutSecs) * 1000),
                   milliseconds(read("QLIX_TEST_DORQ_STOP_TIMEOUT_SECS", kStopTimeoutSecs) * 1000),
                   milliseconds(read("QLIX_TEST_DORQ_POLL_MS", 2000))};
}

}  // namespace qlix_lib::core::dorq
