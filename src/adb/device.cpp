#include "adb/device.h"

#include <array>
#include <cstdint>

#include "adb/cli_backend.h"
#include "utils/log.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::adb {

AdbClient AdbClient::with_device(const std::string& serial) const {
  return AdbClient{adb_path, std::shared_ptr<AdbBackend>(backend->with_device(serial))};
}

DeviceState parse_device_state(std::string_view text) {
  // ASCII lower-casing gives the same answer as full Unicode lower-casing
  // here: no other character lower-cases to a letter of these three words.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "device") return DeviceState::Device;
  if (lower == "offline") return DeviceState::Offline;
  if (lower == "unauthorized") return DeviceState::Unauthorized;
  return DeviceState::Unknown;
}

std::string_view device_state_word(DeviceState state) {
  switch (state) {
    case DeviceState::Device: return "device";
    case DeviceState::Offline: return "offline";
    case DeviceState::Unauthorized: return "unauthorized";
    case DeviceState::Unknown: return "unknown";
  }
  return "unknown";
}

bool DeviceInfo::operator==(const DeviceInfo& o) const {
  return id == o.id && state == o.state && model == o.model && device == o.device && product == o.product &&
         transport_id == o.transport_id;
}

std::vector<std::string> DeviceInfo::headers() const { return {"ID", "STATE", "MODEL", "DEVICE"}; }

std::vector<std::string> DeviceInfo::row() const {
  return {id, std::string(device_state_word(state)), model.value_or("-"), device.value_or("-")};
}

std::string DeviceInfo::plain_row() const { return id; }

nlohmann::ordered_json DeviceInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["state"] = device_state_word(state);
  if (model) j["model"] = *model;
  if (device) j["device"] = *device;
  if (product) j["product"] = *product;
  if (transport_id) j["transport_id"] = *transport_id;
  return j;
}

nlohmann::ordered_json DeviceDetails::to_json() const {
  nlohmann::ordered_json j = info.to_json();
  if (build_id) j["build_id"] = *build_id;
  if (android_version) j["android_version"] = *android_version;
  if (sdk_version) j["sdk_version"] = *sdk_version;
  if (serial) j["serial"] = *serial;
  if (device_family) j["device_family"] = *device_family;
  return j;
}

std::vector<DeviceInfo> parse_devices_output(std::string_view text) {
  std::vector<DeviceInfo> out;
  for (const std::string& line : utils::split_lines(text)) {
    if (line.starts_with("List of devices")) continue;
    std::vector<std::string_view> words = utils::split_whitespace(line);
    if (words.size() < 2) continue;
    // adb's own progress lines ("* daemon started successfully") are no device.
    if (words[0] == "*") continue;
    DeviceInfo info;
    info.id = std::string(words[0]);
    info.state = parse_device_state(words[1]);
    for (size_t i = 2; i < words.size(); ++i) {
      const std::string_view word = words[i];
      const size_t colon = word.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = word.substr(0, colon);
      std::string value(word.substr(colon + 1));
      if (key == "model") {
        for (char& c : value) {
          if (c == '_') c = ' ';
        }
        info.model = std::move(value);
      } else if (key == "device") {
        info.device = std::move(value);
      } else if (key == "product") {
        info.product = std::move(value);
      } else if (key == "transport_id") {
        info.transport_id = std::move(value);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

AdbResult<std::string> pick_one_headset(const std::vector<DeviceInfo>& listed,
                                        const std::optional<std::string>& bound) {
  if (bound) {
    for (const DeviceInfo& d : listed) {
      if (d.id == *bound) return *bound;
    }
    return unexpected(AdbError::device_not_found(*bound));
  }
  if (listed.empty()) return unexpected(AdbError::no_devices());
  if (listed.size() > 1) return unexpected(AdbError::multiple_devices());
  return listed.front().id;
}

AdbResult<std::vector<DeviceInfo>> list_devices(const AdbClient& client, const OpLimits& limits) {
  auto text = client.backend->execute_string({"devices", "-l"}, limits);
  if (!text) return unexpected(std::move(text.error()));
  std::vector<DeviceInfo> devices = parse_devices_output(*text);
  auto logger = log::logger("adb");
  for (const DeviceInfo& d : devices) {
    if (d.state == DeviceState::Offline) {
      logger->warn("Device {} is offline.\n{}", d.id, kOfflineHint);
    } else if (d.state == DeviceState::Unauthorized) {
      logger->warn("Device {} is unauthorized.\n{}", d.id, kAuthorizationHint);
    }
  }
  if (devices.empty()) logger->info("{}", kNoDevicesHint);
  return devices;
}

AdbResult<DeviceDetails> get_device_info(const AdbClient& client, const std::string& serial, const OpLimits& limits) {
  auto devices = list_devices(client, limits);
  if (!devices) return unexpected(std::move(devices.error()));
  const DeviceInfo* found = nullptr;
  for (const DeviceInfo& d : *devices) {
    if (d.id == serial) {
      found = &d;
      break;
    }
  }
  if (found == nullptr) return unexpected(AdbError::device_not_found(serial));

  DeviceDetails details;
  details.info = *found;
  const AdbClient bound = client.with_device(serial);
  const std::array<std::pair<const char*, std::optional<std::string>*>, 5> props = {{
      {"ro.build.id", &details.build_id},
      {"ro.build.version.release", &details.android_version},
      {"ro.build.version.sdk", &details.sdk_version},
      {"ro.serialno", &details.serial},
      {"sys.oem.device.family", &details.device_family},
  }};
  for (const auto& [name, field] : props) {
    auto value = bound.backend->getprop(name, limits);
    if (value) {
      *field = std::move(*value);
    } else if (value.error().kind() == AdbError::Kind::CommandFailed || found->state == DeviceState::Device) {
      // getprop ran and failed, or a headset listed as ready stopped
      // answering (gone half-way): an absent field would read as one the
      // device does not have.
      return unexpected(std::move(value.error()));
    }
    // A device listed as not ready (offline, unauthorized) answers no
    // property: its state is the answer, and the field stays absent.
  }
  return details;
}

std::vector<std::string> AdbTarget::argv(const std::vector<std::string>& args) const {
  std::vector<std::string> out = {program};
  if (serial) {
    out.emplace_back("-s");
    out.push_back(*serial);
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::optional<AdbError> check_adb_target(const AdbTarget& target, std::stop_token stop) {
  const std::optional<std::string>& serial = target.serial;
  if (serial && !serial->empty() && serial->front() == '-') {
    return AdbError::command_failed("Invalid device serial: " + *serial + " (a serial cannot begin with '-')");
  }
  utils::RunOptions options;
  options.stop = stop.stop_possible() ? std::move(stop) : target.stop;
  options.timeout = std::chrono::seconds(30);
  auto run = utils::Subprocess::run(target.argv({"get-state"}), options);
  if (!run) return AdbError::io_error(IoError(run.error().io().code(), run.error().message()));
  if (run->stopped)
    return AdbError::io_error(IoError(std::make_error_code(std::errc::operation_canceled), "adb was cancelled"));
  if (run->timed_out) {
    return AdbError::io_error(IoError(std::make_error_code(std::errc::timed_out), "adb did not answer within 30 s"));
  }
  const std::string err = utils::lossy_utf8(run->stderr_data);
  if (auto condition = device_condition_from_stderr(err, serial.value_or(""))) return condition;
  if (!run->status.success()) {
    const std::string_view said = utils::trim(err);
    return AdbError::command_failed(
        std::string(said.empty() ? utils::trim(utils::lossy_utf8(run->stdout_data)) : said));
  }
  return std::nullopt;
}

}  // namespace qlix_lib::adb
