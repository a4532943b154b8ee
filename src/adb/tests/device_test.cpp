#include "adb/device.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "adb/tests/adb_test_support.h"
#include "utils/output.h"

namespace qlix_lib::adb {
namespace {

using testsupport::LogCapture;
using utils::output::OutputFormat;

// A backend answering `devices -l` and `getprop` from tables, and recording
// the calls (with the serial it was bound to).
class TableBackend final : public AdbBackend {
 public:
  struct Shared {
    std::mutex mu;
    AdbResult<std::string> listing = std::string();
    std::map<std::string, std::string> props;  // absent: getprop fails (offline)
    std::string failed_getprop;                // this one fails as a command
    std::vector<std::string> calls;
  };

  explicit TableBackend(std::shared_ptr<Shared> shared, std::optional<std::string> serial = std::nullopt)
      : shared_(std::move(shared)), serial_(std::move(serial)) {}

  std::string debug() const override { return "TableBackend"; }
  AdbResult<CommandOutput> execute(const std::vector<std::string>&, const OpLimits& = {}) const override {
    return unexpected(AdbError::unsupported_command("execute"));
  }
  AdbResult<std::string> execute_string(const std::vector<std::string>& args, const OpLimits& = {}) const override {
    record("execute_string " + join(args));
    return shared_->listing;
  }
  AdbResult<std::string> shell(const std::string&, const OpLimits& = {}) const override { return fail(); }
  AdbResult<std::string> getprop(const std::string& name, const OpLimits& = {}) const override {
    record("getprop " + name);
    auto it = shared_->props.find(name);
    if (it != shared_->props.end()) return it->second;
    if (shared_->failed_getprop == name) return unexpected(AdbError::command_failed("Permission Denial"));
    // A device that stops answering.
    return unexpected(AdbError::offline());
  }
  AdbResult<void> setprop(const std::string&, const std::string&, const OpLimits& = {}) const override {
    return fail_void();
  }
  AdbResult<void> pull(const std::string&, const std::string&, const OpLimits& = {}) const override {
    return fail_void();
  }
  AdbResult<void> push(const std::string&, const std::string&, const OpLimits& = {}) const override {
    return fail_void();
  }
  AdbResult<void> install(const std::string&, const OpLimits& = {}) const override { return fail_void(); }
  AdbResult<void> uninstall(const std::string&, const OpLimits& = {}) const override { return fail_void(); }
  AdbResult<std::optional<std::uint16_t>> forward(const std::string&, const std::string&,
                                                  const OpLimits& = {}) const override {
    return tl::unexpected(fail_void().error());
  }
  AdbResult<void> reverse(const std::string&, const std::string&, const OpLimits& = {}) const override {
    return fail_void();
  }
  AdbResult<void> reboot(const std::optional<std::string>&, const OpLimits& = {}) const override { return fail_void(); }
  AdbResult<std::string> connect(const std::string&, const OpLimits& = {}) const override { return fail(); }
  AdbResult<std::string> disconnect(const std::optional<std::string>&, const OpLimits& = {}) const override {
    return fail();
  }
  AdbResult<void> forward_remove_all(const OpLimits& = {}) const override { return fail_void(); }
  AdbResult<void> reverse_remove_all(const OpLimits& = {}) const override { return fail_void(); }
  AdbResult<void> pair(const std::string&, const std::string&, const OpLimits& = {}) const override {
    return fail_void();
  }
  AdbResult<void> tcpip(std::uint16_t, const OpLimits& = {}) const override { return fail_void(); }
  AdbResult<void> usb_mode(const OpLimits& = {}) const override { return fail_void(); }
  AdbResult<void> kill_server(const OpLimits& = {}) const override { return fail_void(); }
  AdbResult<void> reconnect(const OpLimits& = {}) const override { return fail_void(); }
  AdbResult<void> wait_for_device(const std::string&, const OpLimits& = {}) const override { return fail_void(); }
  AdbResult<FileStat> stat(const std::string&, const OpLimits& = {}) const override {
    return unexpected(AdbError::unsupported_command("stat"));
  }
  AdbResult<std::string> framebuffer(const OpLimits& = {}) const override { return fail(); }
  AdbResult<std::string> logcat(const std::vector<std::string>&, const OpLimits& = {}) const override { return fail(); }
  std::optional<std::string> device_id() const override { return serial_; }
  std::unique_ptr<AdbBackend> with_device(const std::string& serial) const override {
    record("with_device " + serial);
    return std::make_unique<TableBackend>(shared_, serial);
  }

 private:
  static std::string join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
  }
  void record(std::string call) const {
    std::lock_guard lock(shared_->mu);
    shared_->calls.push_back((serial_ ? "[" + *serial_ + "] " : std::string()) + call);
  }
  static AdbResult<std::string> fail() { return unexpected(AdbError::unsupported_command("x")); }
  static AdbResult<void> fail_void() { return unexpected(AdbError::unsupported_command("x")); }

  std::shared_ptr<Shared> shared_;
  std::optional<std::string> serial_;
};

DeviceInfo info(std::string id, DeviceState state) {
  DeviceInfo d;
  d.id = std::move(id);
  d.state = state;
  return d;
}

TEST(DeviceState, ReadsAnyCaseAndNeverFails) {
  struct Case {
    const char* word;
    DeviceState want;
  } cases[] = {
      {"device", DeviceState::Device},    {"DEVICE", DeviceState::Device},
      {"offline", DeviceState::Offline},  {"UNAUTHORIZED", DeviceState::Unauthorized},
      {"recovery", DeviceState::Unknown}, {"no", DeviceState::Unknown},
      {"", DeviceState::Unknown},         {"d\u0130vice", DeviceState::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(parse_device_state(c.word), c.want);
  }
  EXPECT_EQ(device_state_word(DeviceState::Unknown), "unknown");
  EXPECT_EQ(device_state_word(DeviceState::Unauthorized), "unauthorized");
}

TEST(DeviceParse, ListingTable) {
  DeviceInfo full = info("1WMHH8A0X21234", DeviceState::Device);
  full.product = "hollywood";
  full.model = "Trelk 3";
  full.device = "eureka";
  full.transport_id = "7";

  DeviceInfo empty_model = info("S", DeviceState::Device);
  empty_model.model = "";
  DeviceInfo colon_model = info("S", DeviceState::Device);
  colon_model.model = "a:b";
  DeviceInfo two_products = info("S", DeviceState::Device);
  two_products.product = "second";

  struct Case {
    const char* name;
    std::string text;
    std::vector<DeviceInfo> want;
  } cases[] = {
      {"header only", "List of devices attached\n", {}},
      {"empty", "", {}},
      {"long form",
       "List of devices attached\n"
       "1WMHH8A0X21234\tdevice usb:1-1 product:hollywood model:Trelk_3 device:eureka transport_id:7\n\n",
       {full}},
      {"CRLF and no final newline",
       "List of devices attached\r\n"
       "1WMHH8A0X21234\tdevice usb:1-1 product:hollywood model:Trelk_3 device:eureka transport_id:7\r\n"
       "127.0.0.1:5555\toffline",
       {full, info("127.0.0.1:5555", DeviceState::Offline)}},
      {"server banners",
       "* daemon not running; starting now at tcp:5037\n"
       "* daemon started successfully\n"
       "List of devices attached\n"
       "emulator-5554\tdevice\n",
       {info("emulator-5554", DeviceState::Device)}},
      {"states",
       "A\tUNAUTHORIZED\nB\tno permissions (user in plugdev group)\nC\trecovery\nlonely\n   \n",
       {info("A", DeviceState::Unauthorized), info("B", DeviceState::Unknown), info("C", DeviceState::Unknown)}},
      {"empty model value", "S device model:\n", {empty_model}},
      {"model value with a colon", "S device model:a:b\n", {colon_model}},
      {"later duplicate wins", "S device product:first product:second\n", {two_products}},
      {"tokens without a colon and unknown keys", "S device foo bar:baz\n", {info("S", DeviceState::Device)}},
      {"Unicode white space", "S\u00a0device\u2003\n", {info("S", DeviceState::Device)}},
      {"header is matched before trimming", " List of devices attached\n", {info("List", DeviceState::Unknown)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_devices_output(c.text), c.want);
  }
}

TEST(OneHeadset, TheBoundOneWhenListedElseTheOnlyOne) {
  const std::vector<DeviceInfo> none;
  const std::vector<DeviceInfo> one = {info("A", DeviceState::Device)};
  const std::vector<DeviceInfo> two = {info("A", DeviceState::Device), info("B", DeviceState::Offline)};
  struct Case {
    const char* name;
    const std::vector<DeviceInfo>& listed;
    std::optional<std::string> bound;
    std::optional<std::string> want;  // nullopt: fails
    AdbError::Kind fails = AdbError::Kind::NoDevices;
  } cases[] = {
      {"none listed", none, std::nullopt, std::nullopt, AdbError::Kind::NoDevices},
      {"the only one", one, std::nullopt, "A"},
      {"several", two, std::nullopt, std::nullopt, AdbError::Kind::MultipleDevices},
      {"bound and listed among several", two, "B", "B"},
      {"bound but not listed", one, "B", std::nullopt, AdbError::Kind::DeviceNotFound},
      {"bound with none listed", none, "A", std::nullopt, AdbError::Kind::DeviceNotFound},
      {"bound is matched whole", one, "A ", std::nullopt, AdbError::Kind::DeviceNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AdbResult<std::string> got = pick_one_headset(c.listed, c.bound);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), c.fails);
    }
  }
}

TEST(DeviceRecord, JsonAndTableForms) {
  DeviceInfo bare = info("S1", DeviceState::Offline);
  EXPECT_EQ(bare.to_json().dump(), R"({"id":"S1","state":"offline"})");
  EXPECT_EQ(bare.row(), (std::vector<std::string>{"S1", "offline", "-", "-"}));
  EXPECT_EQ(bare.plain_row(), "S1");
  EXPECT_EQ(bare.headers(), (std::vector<std::string>{"ID", "STATE", "MODEL", "DEVICE"}));

  DeviceInfo full = info("S2", DeviceState::Device);
  full.transport_id = "3";
  full.product = "p";
  full.device = "d";
  full.model = "m 1";
  EXPECT_EQ(full.to_json().dump(),
            R"({"id":"S2","state":"device","model":"m 1","device":"d","product":"p","transport_id":"3"})");

  auto table = utils::output::format_list(std::vector<DeviceInfo>{bare, full}, OutputFormat::Table);
  ASSERT_TRUE(table.has_value());
  EXPECT_NE(table->find("S2  device   m 1    d"), std::string::npos) << *table;

  DeviceDetails details;
  details.info = full;
  details.sdk_version = "32";
  details.device_family = "trelk";
  EXPECT_EQ(details.to_json().dump(),
            R"({"id":"S2","state":"device","model":"m 1","device":"d","product":"p","transport_id":"3",)"
            R"("sdk_version":"32","device_family":"trelk"})");
}

class DeviceOps : public ::testing::Test {
 protected:
  std::shared_ptr<TableBackend::Shared> shared = std::make_shared<TableBackend::Shared>();
  AdbClient client{"adb", std::make_shared<TableBackend>(shared)};
};

TEST_F(DeviceOps, ListLogsOfflineUnauthorizedAndEmpty) {
  shared->listing = std::string("List of devices attached\n10.0.0.5:5555\toffline\nU1\tunauthorized\nOK\tdevice\n");
  LogCapture log;
  auto devices = list_devices(client);
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(devices->size(), 3u);
  EXPECT_EQ(shared->calls, (std::vector<std::string>{"execute_string devices -l"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("warning Device 10.0.0.5:5555 is offline.\n" + std::string(kOfflineHint)), std::string::npos)
      << text;
  EXPECT_NE(text.find("warning Device U1 is unauthorized.\n" + std::string(kAuthorizationHint)), std::string::npos);
  EXPECT_EQ(text.find("No devices were found"), std::string::npos);

  shared->listing = std::string("List of devices attached\n");
  LogCapture empty_log;
  auto none = list_devices(client);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_NE(empty_log.text().find("info " + std::string(kNoDevicesHint)), std::string::npos) << empty_log.text();
}

TEST_F(DeviceOps, ListPassesBackendErrorsOn) {
  shared->listing = unexpected(AdbError::multiple_devices());
  auto devices = list_devices(client);
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().kind(), AdbError::Kind::MultipleDevices);
  auto details = get_device_info(client, "S");
  ASSERT_FALSE(details.has_value());
  EXPECT_EQ(details.error().kind(), AdbError::Kind::MultipleDevices);
}

TEST_F(DeviceOps, InfoReadsPropertiesThroughTheBoundDevice) {
  shared->listing = std::string("List of devices attached\nS1 device model:Trelk_3\nS2 device\n");
  shared->props = {{"ro.build.id", "UP1A"},
                   {"ro.build.version.release", "14"},
                   {"ro.build.version.sdk", "34"},
                   {"ro.serialno", "S2"},
                   {"sys.oem.device.family", ""}};
  auto details = get_device_info(client, "S2");
  ASSERT_TRUE(details.has_value()) << details.error().message();
  EXPECT_EQ(details->info, info("S2", DeviceState::Device));
  EXPECT_EQ(details->build_id, "UP1A");
  EXPECT_EQ(details->android_version, "14");
  EXPECT_EQ(details->sdk_version, "34");
  EXPECT_EQ(details->serial, "S2");
  EXPECT_EQ(details->device_family, "");  // the device has no such property: it answers nothing
  EXPECT_EQ(shared->calls, (std::vector<std::string>{
                               "execute_string devices -l",
                               "with_device S2",
                               "[S2] getprop ro.build.id",
                               "[S2] getprop ro.build.version.release",
                               "[S2] getprop ro.build.version.sdk",
                               "[S2] getprop ro.serialno",
                               "[S2] getprop sys.oem.device.family",
                           }));
  EXPECT_EQ(client.backend->device_id(), std::nullopt);
  // A getprop that ran and failed fails the whole: an absent field would
  // read as the device's answer.
  shared->failed_getprop = "ro.build.version.sdk";
  shared->props.erase("ro.build.version.sdk");
  shared->calls.clear();
  auto failed = get_device_info(client, "S2");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "ADB command failed: Permission Denial");
  EXPECT_EQ(shared->calls.back(), "[S2] getprop ro.build.version.sdk");

  // A headset listed as ready that stops answering half-way (gone) fails
  // the whole: the fields it no longer answers are not ones it lacks.
  shared->failed_getprop.clear();
  shared->props.erase("ro.serialno");
  shared->calls.clear();
  auto vanished = get_device_info(client, "S2");
  ASSERT_FALSE(vanished.has_value()) << "sdk " << vanished->sdk_version.value_or("(absent)");
  EXPECT_EQ(vanished.error().kind(), AdbError::Kind::Offline);
  EXPECT_EQ(shared->calls.back(), "[S2] getprop ro.build.version.sdk");

  // One listed as offline answers no property: its state is the answer.
  shared->listing = std::string("List of devices attached\nS2 offline\n");
  shared->props.clear();
  auto offline = get_device_info(client, "S2");
  ASSERT_TRUE(offline.has_value()) << offline.error().message();
  EXPECT_EQ(offline->info, info("S2", DeviceState::Offline));
  EXPECT_EQ(offline->build_id, std::nullopt);
  EXPECT_EQ(offline->device_family, std::nullopt);
}

TEST_F(DeviceOps, InfoMatchesTheSerialExactly) {
  shared->listing = std::string("List of devices attached\nabc123\tdevice\n");
  auto details = get_device_info(client, "ABC123");
  ASSERT_FALSE(details.has_value());
  EXPECT_EQ(details.error().message(), "Device not found: ABC123");
  EXPECT_EQ(shared->calls.size(), 1u);  // nothing read from a device that is not listed
}

}  // namespace
}  // namespace qlix_lib::adb
