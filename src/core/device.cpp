/*
 * Sends headset operations through the adb backend and turns the answers into records. An
 * operation on a chosen headset first gets a bound client from device_client; most then go through
 * shell_on, dump_on or act_on, which differ in how strictly they judge the answer, while wake and
 * reboot use senders of their own. Listing, describing, connecting and disconnecting use the
 * unbound client. The battery and proximity parsers cannot fail and fill in defaults, so dump_on
 * must first find the marker lines; the controller parser does its own checking and can fail.
 */
#include "core/device.h"

#include <limits>

#include "adb/mod.h"
#include "adb/path.h"
#include "core/feature_support.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"

namespace qlix_lib::core::device {

namespace {

constexpr const char* kLogTarget = "core::device";

// A decimal 32-bit signed integer with an optional sign, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is removed, so a lone "-" or "+" is refused just like empty text.
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT32_MIN fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The magnitude is built as a positive 64-bit number, and the limit is one past INT32_MAX
    // because the sign is applied only later. Stopping at the first excess also keeps a long run
    // of digits from overflowing the 64 bits.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // Settles the one magnitude the loop lets through for both signs: "-2147483648" becomes
  // INT32_MIN and passes, while "2147483648" is refused here.
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// The rest of the first trimmed line that starts with `prefix`, trimmed.
std::optional<std::string> find_prefixed(std::string_view dump, std::string_view prefix) {
  for (const std::string& raw : utils::split_lines(dump)) {
    std::string_view line = utils::trim(raw);
    // The prefix must open the line, so "voltage: " does not match "Max charging voltage:
    // 5000000". The prefixes used here end in a space, which trimming takes off a line with no
    // value: "technology:" alone therefore does not match, and the search goes on to later lines.
    if (line.substr(0, prefix.size()) == prefix) return std::string(utils::trim(line.substr(prefix.size())));
  }
  return std::nullopt;
}

// A text member of a controller object: absent gives empty text.
Expected<std::string, std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::string();
  if (!it->is_string()) return unexpected(utils::json_invalid_type(*it, "a string") + " for `" + key + "`");
  return it->get<std::string>();
}

}  // namespace

// The rows are static because the returned span only points at them; a local array would be gone
// once the function returned.
std::span<const ErrorKindRow<DeviceOpsErrorKind>> DeviceOpsError::kinds() {
  static constexpr ErrorKindRow<Kind> rows[] = {
      {Kind::Adb, "Adb", ErrorPayload::AdbAsIs},
      {Kind::Settings, "Settings", ErrorPayload::Settings, "Settings error: "},
      {Kind::NoDevice, "NoDevice", ErrorPayload::None, "No device connected"},
  };
  return rows;
}

BatteryInfo BatteryInfo::parse(std::string_view dump) {
  // A missing line becomes empty text, which parse_i32 refuses and which is not "true", so one
  // path gives 0, false or "" by the field's type. For example "  level: 85" gives 85, but "level:
  // 85%" gives 0.
  auto value = [&](std::string_view key) {
    return find_prefixed(dump, std::string(key) + ": ").value_or(std::string());
  };
  auto number = [&](std::string_view key) { return parse_i32(value(key)).value_or(0); };
  BatteryInfo info;
  info.level = number("level");
  info.status = number("status");
  info.health = number("health");
  info.present = value("present") == "true";
  info.ac_powered = value("AC powered") == "true";
  info.usb_powered = value("USB powered") == "true";
  info.temperature = number("temperature");
  info.voltage = number("voltage");
  info.technology = value("technology");
  info.raw_output = std::string(dump);
  return info;
}

ProximitySensorStatus ProximitySensorStatus::parse(std::string_view dump) {
  ProximitySensorStatus status;
  status.prox_override = find_prefixed(dump, "Virtual proximity state: ");
  status.power_state = find_prefixed(dump, "State: ");
  // Stays absent when the line is missing, so a caller can tell "not reported" from a reported
  // false.
  if (auto autosleep = find_prefixed(dump, "isAutosleepDisabled: ")) status.autosleep_disabled = *autosleep == "true";
  // The match is exact and case-sensitive. An absent override equals neither word, so it falls to
  // the last branch, as does any other text, and the sensor counts as enabled.
  if (status.prox_override == "FAR") {
    status.enabled = false;
    status.message = kProximityFar;
  } else if (status.prox_override == "CLOSE") {
    status.enabled = false;
    status.message = kProximityClose;
  } else {
    status.enabled = true;
    status.message = kProximityNormal;
  }
  return status;
}

// An ordered_json keeps the members in the order they are assigned here; the plain json type would
// sort them by name.
nlohmann::ordered_json ControllerInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = type;
  j["status"] = status;
  j["batteryLevel"] = battery_level;
  j["serial"] = serial;
  j["trackingStatus"] = tracking_status;
  return j;
}

Expected<std::vector<ControllerInfo>, std::string> parse_controllers(std::string_view text) {
  // The tool's other members are ignored, repeated or not.
  static const utils::ListedMembers kListed[] = {
      {"/*", {"type", "status", "batteryLevel", "serial", "trackingStatus"}},
  };
  auto doc = utils::parse_json_strict_listed(text, kListed);
  if (!doc) return unexpected(doc.error().message());
  if (!doc->is_array()) return unexpected(utils::json_invalid_type(*doc, "a sequence"));
  std::vector<ControllerInfo> out;
  for (const nlohmann::json& item : *doc) {
    if (!item.is_object()) return unexpected(utils::json_invalid_type(item, "struct ControllerInfo"));
    ControllerInfo c;
    // Pairs each JSON key with the field of `c` it fills, so the four text members share one
    // check. The first bad member ends the whole reading, and controllers already collected are
    // dropped with it.
    for (auto [key, field] : {std::pair{"type", &c.type}, std::pair{"status", &c.status},
                              std::pair{"serial", &c.serial}, std::pair{"trackingStatus", &c.tracking_status}}) {
      auto value = text_member(item, key);
      if (!value) return unexpected(value.error());
      *field = std::move(*value);
    }
    if (auto it = item.find("batteryLevel"); it != item.end()) {
      std::optional<std::int32_t> level;
      // Unsigned is tested first because is_number_integer is also true for unsigned values, and
      // one above the int64 range would change value if read as signed. For example 87 is taken
      // here, -1 goes to the signed branch, and 3000000000 exceeds 2147483647 and leaves `level`
      // empty.
      if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          level = static_cast<std::int32_t>(u);
        }
      } else if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
          level = static_cast<std::int32_t>(v);
        }
      }
      // Also reached by values that are no integer at all: 87.0 is a floating-point number to the
      // JSON library, so it is refused rather than rounded.
      if (!level) return unexpected(utils::json_invalid_type(*it, "i32") + " for `batteryLevel`");
      c.battery_level = *level;
    }
    out.push_back(std::move(c));
  }
  return out;
}

DeviceResult<DeviceOperations> DeviceOperations::make(Context& context) {
  // The two factories are handed over so that the shared loader can report a bridge or settings
  // failure as a DeviceOpsError.
  auto setup = support::load_bridge(context, &DeviceOpsError::adb, &DeviceOpsError::settings);
  if (!setup) return unexpected(std::move(setup.error()));
  return DeviceOperations(std::move(setup->client), std::move(setup->default_device));
}

DeviceResult<adb::AdbClient> DeviceOperations::device_client(const std::optional<std::string>& serial) const {
  // Only an absent serial falls through to the default device; a present but empty one is bound as
  // it stands. client_ itself stays unbound, since each path returns a separate bound client.
  if (serial) return client_.with_device(*serial);
  if (default_device_) return client_.with_device(*default_device_);
  // Neither: the one attached headset, as every other device command takes
  // it; none or several fail with the bridge's own sentence.
  auto listed = adb::list_devices(client_, limits_);
  if (!listed) return unexpected(DeviceOpsError::adb(std::move(listed.error())));
  // std::nullopt says that no particular headset was asked for. The listing behind it is sent
  // again on each call that has neither a serial nor a default, so such an operation costs one
  // more adb command, under the same limits.
  auto one = adb::pick_one_headset(*listed, std::nullopt);
  if (!one) return unexpected(DeviceOpsError::adb(std::move(one.error())));
  return client_.with_device(*one);
}

adb::AdbResult<std::vector<adb::DeviceInfo>> DeviceOperations::list_devices() const {
  return adb::list_devices(client_, limits_);
}

adb::AdbResult<adb::DeviceDetails> DeviceOperations::get_device_info(const std::string& serial) const {
  return adb::get_device_info(client_, serial, limits_);
}

adb::AdbResult<ConnectResult> DeviceOperations::connect_device(const std::string& address) const {
  if (!address.empty() && address.front() == '-') {
    return unexpected(adb::AdbError::invalid_address(address + " (an address cannot begin with '-')"));
  }
  log::logger(kLogTarget)->info("Connecting to {}", address);
  auto out = client_.backend->execute_string({"connect", address}, limits_);
  if (!out) return unexpected(std::move(out.error()));
  ConnectResult result;
  // The outcome is read from the words printed, because a refused connection can still come back
  // as ordinary output. "already connected to X" meets both tests; "failed to connect to X" meets
  // neither and gives connected = false with the text kept in `output`.
  result.connected = out->find("connected to") != std::string::npos ||
                     out->find("already connected") != std::string::npos;
  result.output = std::string(utils::trim(*out));
  return result;
}

adb::AdbResult<std::string> DeviceOperations::disconnect_device(const std::optional<std::string>& address) const {
  std::vector<std::string> args = {"disconnect"};
  // Without an address the bare "disconnect" is sent, which adb takes as dropping all network
  // devices.
  if (address) {
    if (!address->empty() && address->front() == '-') {
      return unexpected(adb::AdbError::invalid_address(*address + " (an address cannot begin with '-')"));
    }
    args.push_back(*address);
  }
  auto out = client_.backend->execute_string(args, limits_);
  if (!out) return unexpected(std::move(out.error()));
  return std::string(utils::trim(*out));
}

DeviceResult<std::string> DeviceOperations::shell_on(const std::optional<std::string>& serial,
                                                     const std::string& command) const {
  auto client = device_client(serial);
  if (!client) return unexpected(std::move(client.error()));
  auto out = client->backend->shell(command, limits_);
  if (!out) return unexpected(DeviceOpsError::adb(std::move(out.error())));
  // `out` carries a different error type from the return value, so the text is moved into a new
  // result instead of being copied.
  return std::move(*out);
}

DeviceResult<std::string> DeviceOperations::dump_on(const std::optional<std::string>& serial,
                                                    const std::string& command,
                                                    std::span<const std::string_view> markers) const {
  auto client = device_client(serial);
  if (!client) return unexpected(std::move(client.error()));
  // Stricter than shell_on: the markers let a service's refusal, which is also just text, be told
  // from a real dump before a parser turns it into default values.
  auto out = adb::shell_service_dump(*client->backend, command, limits_, markers);
  if (!out) return unexpected(DeviceOpsError::adb(std::move(out.error())));
  return std::move(*out);
}

DeviceResult<std::string> DeviceOperations::act_on(const std::optional<std::string>& serial,
                                                   const std::string& command) const {
  auto client = device_client(serial);
  if (!client) return unexpected(std::move(client.error()));
  auto out = adb::shell_checked(*client->backend, command, limits_);
  if (!out) return unexpected(DeviceOpsError::adb(std::move(out.error())));
  return std::move(*out);
}

DeviceResult<void> DeviceOperations::wake_device(const std::optional<std::string>& serial) const {
  log::logger(kLogTarget)->info("Waking device");
  auto client = device_client(serial);
  if (!client) return unexpected(std::move(client.error()));
  // An `input` line: a refusal may come on standard error with status 0.
  auto out = support::send_input(*client->backend, std::string(kWakeCommand), limits_);
  if (!out) return unexpected(DeviceOpsError::adb(std::move(out.error())));
  return {};
}

DeviceResult<void> DeviceOperations::reboot_device(const std::optional<std::string>& serial,
                                                   const std::optional<std::string>& mode) const {
  std::vector<std::string> args = {"reboot"};
  // The mode is checked before device_client, so a bad one is refused without even listing
  // devices. An empty mode counts as none.
  if (mode && !mode->empty()) {
    if (mode->front() == '-') {
      return unexpected(DeviceOpsError::adb(
          adb::AdbError::command_failed("Invalid reboot mode: " + *mode + " (it cannot begin with '-')")));
    }
    args.push_back(*mode);
  }
  auto client = device_client(serial);
  if (!client) return unexpected(std::move(client.error()));
  log::logger(kLogTarget)->info("Rebooting device{}", args.size() > 1 ? " into " + args[1] : std::string());
  // The bridge's reboot judges the device's answer: one that refused says so.
  auto done = client->backend->reboot(args.size() > 1 ? std::optional<std::string>(args[1]) : std::nullopt, limits_);
  if (!done) return unexpected(DeviceOpsError::adb(std::move(done.error())));
  return {};
}

DeviceResult<BatteryInfo> DeviceOperations::get_battery_info(const std::optional<std::string>& serial) const {
  // A dump without its level line is no battery reading: every field
  // would read as 0 or false.
  static constexpr std::string_view kLevel[] = {"level: "};
  // Only the level line is demanded; other lines that are missing still read as 0, false or empty
  // in the result.
  auto out = dump_on(serial, std::string(kBatteryCommand), kLevel);
  if (!out) return unexpected(std::move(out.error()));
  return BatteryInfo::parse(*out);
}

DeviceResult<std::string> DeviceOperations::disable_proximity_sensor(const std::optional<std::string>& serial,
                                                                     std::optional<std::uint64_t> duration_ms) const {
  std::string command(kProximityDisableCommand);
  // A duration of 60000 appends " --ei duration 60000", an integer extra of the broadcast; without
  // one the extra is left out entirely rather than sent as 0.
  if (duration_ms) command += " --ei duration " + std::to_string(*duration_ms);
  log::logger(kLogTarget)->info("Disabling the proximity sensor");
  return act_on(serial, command);
}

DeviceResult<std::string> DeviceOperations::enable_proximity_sensor(const std::optional<std::string>& serial) const {
  log::logger(kLogTarget)->info("Enabling the proximity sensor");
  return act_on(serial, std::string(kProximityEnableCommand));
}

DeviceResult<ProximitySensorStatus> DeviceOperations::get_proximity_sensor_status(
    const std::optional<std::string>& serial) const {
  // Text with none of the three lines read is no report of the service; a
  // report without the override line is one without an override.
  static constexpr std::string_view kRead[] = {"Virtual proximity state: ", "State: ", "isAutosleepDisabled: "};
  // One of the three lines is enough. A dump holding only "State: AWAKE" passes and gives enabled
  // = true, power_state "AWAKE" and the other two optionals absent.
  auto out = dump_on(serial, std::string(kProximityStatusCommand), kRead);
  if (!out) return unexpected(std::move(out.error()));
  return ProximitySensorStatus::parse(*out);
}

DeviceResult<std::vector<ControllerInfo>> DeviceOperations::get_controllers_info(
    const std::optional<std::string>& serial) const {
  // shell_on does not judge the exit status, so the JSON parser is the check on this answer. "[]"
  // is a valid reading that gives an empty list, while empty output fails to parse.
  auto out = shell_on(serial, std::string(kControllersCommand));
  if (!out) return unexpected(std::move(out.error()));
  auto controllers = parse_controllers(*out);
  if (!controllers) {
    log::logger(kLogTarget)
        ->warn("Failed to parse rstest info output: {}. Raw output: {}", controllers.error(),
               utils::first_chars(*out, 200));
    // An answer that is not the list (the tool not ready, an answer cut
    // short) says nothing about the controllers: it is no empty list.
    const std::string_view said = utils::trim(*out);
    // Built from the trimmed text, so an answer of nothing but whitespace is reported as
    // "nothing"; the log line above quotes the text untrimmed.
    return unexpected(DeviceOpsError::adb(adb::AdbError::parse_error(
        "rstest info --json did not answer with the controller list (" + controllers.error() +
        "); it said: " + (said.empty() ? std::string("nothing") : utils::first_chars(said, 200)))));
  }
  return std::move(*controllers);
}

}  // namespace qlix_lib::core::device
