// The device and app request records: the reader's errors on the real
// records, the values an empty or minimal call leaves (no default is applied
// before the tool runs, except where the tool applies it), their schemas and
// telemetry form, and the JSON shape of the outputs.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tools/app.h"
#include "tools/device.h"
#include "tools/input_key.h"

namespace {

namespace fields = qlix_lib::tools::fields;
namespace dev = qlix_lib::tools::device;
namespace app = qlix_lib::tools::app;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Decodes `args` as R: "<ok>" or the reader's message.
template <typename R>
std::string read_as(const std::string& args) {
  auto r = fields::decode<R>(json::parse(args));
  return r ? std::string("<ok>") : r.error().message();
}

TEST(DeviceAppRequests, DecodeTable) {
  struct Case {
    const char* record;
    std::function<std::string(const std::string&)> read;
    const char* args;
    const char* expected;
  };
  const auto info = read_as<dev::DeviceInfoRequest>;
  const auto connect = read_as<dev::DeviceConnectRequest>;
  const auto wake = read_as<dev::DeviceWakeRequest>;
  const auto prox = read_as<dev::DeviceProximitySensorRequest>;
  const auto key = read_as<qlix_lib::tools::input::InputKeyRequest>;
  const auto list = read_as<app::AppListRequest>;
  const auto launch = read_as<app::AppLaunchRequest>;
  const auto install = read_as<app::AppInstallRequest>;
  const auto uninstall = read_as<app::AppUninstallRequest>;
  const Case cases[] = {
      // missing required members
      {"info", info, "{}", "missing field `device_id`"},
      {"connect", connect, R"({"device_id":"x"})", "missing field `address`"},
      {"prox", prox, R"({"device_id":"x"})", "missing field `enabled`"},
      {"launch", launch, R"({"activity":"a"})", "missing field `package`"},
      {"install", install, R"({"replace":true})", "missing field `apk_path`"},
      // null: wrong type when required, absent when optional
      {"info", info, R"({"device_id":null})", "invalid type: null, expected a string"},
      {"prox", prox, R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {"wake", wake, R"({"device_id":null})", "<ok>"},
      {"install", install, R"({"apk_path":"a","replace":null})", "<ok>"},
      // wrong types
      {"info", info, R"({"device_id":5})", "invalid type: integer 5, expected a string"},
      {"wake", wake, R"({"device_id":true})", "invalid type: boolean true, expected a string"},
      {"prox", prox, R"({"enabled":"false"})", "invalid type: string \"false\", expected a boolean"},
      {"install", install, R"({"apk_path":"a","grant_permissions":1})", "invalid type: integer 1, expected a boolean"},
      {"uninstall", uninstall, R"({"package":"p","keep_data":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"list", list, R"({"app_type":["all"]})", "invalid type: sequence, expected a string"},
      // unknown members are ignored
      {"info", info, R"({"device_id":"x","verbose":true})", "<ok>"},
      {"list", list, R"({"Filter":3})", "<ok>"},
      // integer widths, fractions and signs
      {"key", key, R"({"key":"home","count":-1})", "invalid value: integer -1, expected u32"},
      {"key", key, R"({"key":"home","count":4294967296})", "invalid value: integer 4294967296, expected u32"},
      {"key", key, R"({"key":"home","count":4294967295})", "<ok>"},
      {"key", key, R"({"key":"home","count":1.5})", "invalid type: floating point 1.5, expected u32"},
      {"key", key, R"({"key":"home","count":2.0})", "invalid type: floating point 2.0, expected u32"},
      {"prox", prox, R"({"enabled":false,"duration_ms":-1})", "invalid value: integer -1, expected u64"},
      {"prox", prox, R"({"enabled":false,"duration_ms":18446744073709551615})", "<ok>"},
      {"prox", prox, R"({"enabled":false,"duration_ms":18446744073709551616})",
       "invalid type: floating point 18446744073709551616.0, expected u64"},
      {"prox", prox, R"({"enabled":false,"duration_ms":3.5})", "invalid type: floating point 3.5, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " " + c.args);
    EXPECT_EQ(c.read(c.args), c.expected);
  }
  // Members given twice, as the message parser reports them.
  auto dup = fields::decode<dev::DeviceConnectRequest>(json::parse(R"({"address":"a"})"),
                                                       std::vector<std::string>{"address"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `address`");
  // A call without arguments reads as the empty object.
  EXPECT_TRUE(fields::decode<dev::DeviceWakeRequest>(nullptr));
  EXPECT_EQ(fields::decode<dev::DeviceInfoRequest>(nullptr).error().message(), "missing field `device_id`");
}

TEST(DeviceAppRequests, MinimalCallsLeaveEverythingAbsent) {
  struct Case {
    std::function<std::string()> telemetry;
    const char* expected;
  };
  const auto tele = [](auto record) { return [record] { return fields::telemetry_json(record); }; };
  const auto read = [](auto type_tag, const char* args) {
    using R = decltype(type_tag);
    auto r = fields::decode<R>(json::parse(args));
    EXPECT_TRUE(r) << args;
    return r ? *r : R{};
  };
  const Case cases[] = {
      {tele(dev::DeviceListRequest{}), "{}"},
      {tele(read(dev::DeviceInfoRequest{}, R"({"device_id":"s"})")), R"({"device_id":"s"})"},
      {tele(read(dev::DeviceDisconnectRequest{}, "{}")), R"({"address":null})"},
      {tele(read(dev::DeviceWakeRequest{}, "{}")), R"({"device_id":null})"},
      {tele(read(dev::DeviceRebootRequest{}, "{}")), R"({"device_id":null})"},
      {tele(read(dev::DeviceBatteryRequest{}, "{}")), R"({"device_id":null})"},
      {tele(read(dev::DeviceControllersRequest{}, "{}")), R"({"device_id":null})"},
      {tele(read(dev::DeviceProximitySensorStatusRequest{}, "{}")), R"({"device_id":null})"},
      {tele(read(dev::DeviceProximitySensorRequest{}, R"({"enabled":false})")),
       R"({"device_id":null,"enabled":false,"duration_ms":null})"},
      {tele(read(app::AppListRequest{}, "{}")), R"({"device_id":null,"filter":null,"app_type":null})"},
      {tele(read(app::AppInfoRequest{}, R"({"package":"p"})")), R"({"package":"p","device_id":null})"},
      {tele(read(app::AppLaunchRequest{}, R"({"package":"p"})")),
       R"({"package":"p","device_id":null,"activity":null})"},
      {tele(read(app::AppStopRequest{}, R"({"package":"p"})")), R"({"package":"p","device_id":null})"},
      {tele(read(app::AppClearRequest{}, R"({"package":"p"})")), R"({"package":"p","device_id":null})"},
      {tele(read(app::AppInstallRequest{}, R"({"apk_path":"a.apk"})")),
       R"({"apk_path":"a.apk","device_id":null,"grant_permissions":null,"replace":null,"allow_downgrade":null})"},
      {tele(read(app::AppUninstallRequest{}, R"({"package":"p"})")),
       R"({"package":"p","device_id":null,"keep_data":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.telemetry(), c.expected);
  }
}

TEST(DeviceAppRequests, ToolDefaultsApplyOnlyWhenRunning) {
  auto install = fields::decode<app::AppInstallRequest>(json::parse(R"({"apk_path":"a","replace":null})"));
  ASSERT_TRUE(install);
  app::AppInstallTool tool = std::move(*install).into_tool();
  // The tool record still tells an absent flag from a false one.
  EXPECT_EQ(tool.replace, std::nullopt);
  EXPECT_EQ(tool.grant_permissions, std::nullopt);
  auto o = tool.options();
  EXPECT_FALSE(o.grant_permissions);
  EXPECT_TRUE(o.replace);
  EXPECT_FALSE(o.allow_downgrade);
  tool.replace = false;
  tool.grant_permissions = true;
  tool.allow_downgrade = true;
  o = tool.options();
  EXPECT_TRUE(o.grant_permissions);
  EXPECT_FALSE(o.replace);
  EXPECT_TRUE(o.allow_downgrade);

  auto prox = fields::decode<dev::DeviceProximitySensorRequest>(
      json::parse(R"({"enabled":false,"duration_ms":3600000,"device_id":"d"})"));
  ASSERT_TRUE(prox);
  const auto pt = std::move(*prox).into_tool();
  EXPECT_EQ(pt.device_id, "d");
  EXPECT_FALSE(pt.enabled);
  EXPECT_EQ(pt.duration_ms, 3600000u);
}

TEST(DeviceAppRequests, InstallTelemetryHoldsNoPath) {
  auto r = fields::decode<app::AppInstallRequest>(
      json::parse(R"({"apk_path":"/home/someone/secret/build.apk","replace":false})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->telemetry_json(), R"({"apk_path":"<path:30>","device_id":null,"grant_permissions":null,"replace":false,)"
                                 R"("allow_downgrade":null})");
}

TEST(DeviceAppRequests, Schemas) {
  struct Case {
    ojson schema;
    const char* title;
    ojson required;  // null: no "required" member
  };
  const Case cases[] = {
      {fields::schema<dev::DeviceInfoRequest>(), "DeviceInfoRequest", ojson::array({"device_id"})},
      {fields::schema<dev::DeviceConnectRequest>(), "DeviceConnectRequest", ojson::array({"address"})},
      {fields::schema<dev::DeviceDisconnectRequest>(), "DeviceDisconnectRequest", nullptr},
      {fields::schema<dev::DeviceWakeRequest>(), "DeviceWakeRequest", nullptr},
      {fields::schema<dev::DeviceRebootRequest>(), "DeviceRebootRequest", nullptr},
      {fields::schema<dev::DeviceBatteryRequest>(), "DeviceBatteryRequest", nullptr},
      {fields::schema<dev::DeviceControllersRequest>(), "DeviceControllersRequest", nullptr},
      {fields::schema<dev::DeviceProximitySensorRequest>(), "DeviceProximitySensorRequest", ojson::array({"enabled"})},
      {fields::schema<dev::DeviceProximitySensorStatusRequest>(), "DeviceProximitySensorStatusRequest", nullptr},
      {fields::schema<app::AppListRequest>(), "AppListRequest", nullptr},
      {fields::schema<app::AppInfoRequest>(), "AppInfoRequest", ojson::array({"package"})},
      {fields::schema<app::AppLaunchRequest>(), "AppLaunchRequest", ojson::array({"package"})},
      {fields::schema<app::AppStopRequest>(), "AppStopRequest", ojson::array({"package"})},
      {fields::schema<app::AppClearRequest>(), "AppClearRequest", ojson::array({"package"})},
      {fields::schema<app::AppInstallRequest>(), "AppInstallRequest", ojson::array({"apk_path"})},
      {fields::schema<app::AppUninstallRequest>(), "AppUninstallRequest", ojson::array({"package"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(c.schema["title"], c.title);
    EXPECT_EQ(c.schema["description"], "Generated MCP request struct for this tool.");
    EXPECT_EQ(c.schema["type"], "object");
    if (c.required.is_null()) {
      EXPECT_FALSE(c.schema.contains("required"));
    } else {
      EXPECT_EQ(c.schema["required"], c.required);
    }
    for (const auto& [name, prop] : c.schema["properties"].items()) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(prop.contains("default"));
      EXPECT_TRUE(prop.contains("description"));
      const bool is_required = c.required.is_array() &&
                               std::find(c.required.begin(), c.required.end(), name) != c.required.end();
      // Optional members admit null; required ones do not.
      EXPECT_EQ(prop["type"].is_array(), !is_required);
    }
  }
  EXPECT_EQ(fields::schema<dev::DeviceProximitySensorRequest>()["properties"]["duration_ms"]["type"],
            ojson::array({"integer", "null"}));
}

TEST(DeviceAppOutputs, ShapesAndNulls) {
  struct Case {
    ojson got;
    const char* expected;
  };
  qlix_lib::core::device::ProximitySensorStatus status;
  status.message = "m";
  qlix_lib::core::device::ProximitySensorStatus overridden = status;
  overridden.enabled = false;
  overridden.prox_override = "CLOSE";
  overridden.autosleep_disabled = false;
  const Case cases[] = {
      {dev::DeviceRebootOutput{std::nullopt, "Rebooting device"}.to_json(),
       R"({"device_id":null,"message":"Rebooting device"})"},
      {dev::DeviceDisconnectOutput{std::nullopt, "x"}.to_json(), R"({"address":null,"message":"x"})"},
      {dev::DeviceListOutput{0, {}, dev::kNoDevicesMessage}.to_json(),
       R"({"count":0,"devices":[],"message":"No devices connected. Connect a Zelt Trelk device via USB or WiFi."})"},
      {dev::DeviceProximitySensorStatusOutput{status}.to_json(), R"({"enabled":true,"message":"m"})"},
      {dev::DeviceProximitySensorStatusOutput{overridden}.to_json(),
       R"({"enabled":false,"prox_override":"CLOSE","autosleep_disabled":false,"message":"m"})"},
      {dev::DeviceControllersOutput{}.to_json(), R"({"controllers":[]})"},
      {app::AppLaunchOutput{"p", std::nullopt, "Launched p"}.to_json(),
       R"({"package":"p","activity":null,"message":"Launched p"})"},
      {app::AppInstallOutput{"a.apk", true, "Success"}.to_json(),
       R"({"apk_path":"a.apk","success":true,"message":"Success"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.got.dump(), c.expected);
  }
}

}  // namespace
