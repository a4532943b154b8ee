// The device and app tool groups of the agent server.
#include <optional>
#include <string>

#include "mcp/server/server.h"
#include "tools/app.h"
#include "tools/device.h"

namespace qlix_lib::mcp::server {

namespace {

namespace device = ::qlix_lib::tools::device;
namespace app = ::qlix_lib::tools::app;

// The route of a shared tool whose request converts with `into_tool`.
template <tools::fields::DescribedRecord R>
Route shared_route(std::string_view name) {
  return request_route<R>(tool_attr(name, schema_of<R>()), [](NuvikServer&, R request, std::stop_token stop) {
    return execute_tool(std::move(request).into_tool(), std::move(stop));
  });
}

// `app_install` records its request without the host path.
Route install_route() {
  using R = app::AppInstallRequest;
  return request_route<R>(
      tool_attr("app_install", schema_of<R>()),
      [](NuvikServer&, R request, std::stop_token stop) { return execute_tool(std::move(request).into_tool(), std::move(stop)); },
      {.recorded_request = [](const R& request) -> std::optional<std::string> { return request.telemetry_json(); }});
}

// `device_connect`: a connection the bridge refused is the call's failure,
// in the words the command line ends with ("Connection failed: ...").
Route connect_route() {
  using R = device::DeviceConnectRequest;
  return request_route<R>(tool_attr("device_connect", schema_of<R>()), [](NuvikServer&, R request, std::stop_token stop) {
    return execute_tool(std::move(request).into_tool(), std::move(stop),
                        [](const device::DeviceConnectOutput& out) -> std::optional<std::string> {
                          if (out.success) return std::nullopt;
                          return out.message;
                        });
  });
}

}  // namespace

ToolRegistry NuvikServer::tool_router_device() {
  ToolRegistry r;
  r.add(no_parameters_route(tool_attr("device_list", no_parameters_schema()),
                            [](NuvikServer&, std::stop_token stop) { return execute_tool(device::DeviceListTool{}, std::move(stop)); }));
  r.add(shared_route<device::DeviceInfoRequest>("device_info"));
  r.add(connect_route());
  r.add(shared_route<device::DeviceDisconnectRequest>("device_disconnect"));
  r.add(shared_route<device::DeviceWakeRequest>("device_wake"));
  r.add(shared_route<device::DeviceRebootRequest>("device_reboot"));
  r.add(shared_route<device::DeviceBatteryRequest>("device_battery"));
  r.add(shared_route<device::DeviceControllersRequest>("device_controllers"));
  r.add(shared_route<device::DeviceProximitySensorRequest>("device_proximity_sensor"));
  r.add(shared_route<device::DeviceProximitySensorStatusRequest>("device_proximity_sensor_status"));
  return r;
}

ToolRegistry NuvikServer::tool_router_app() {
  ToolRegistry r;
  r.add(shared_route<app::AppListRequest>("app_list"));
  r.add(shared_route<app::AppInfoRequest>("app_info"));
  r.add(shared_route<app::AppLaunchRequest>("app_launch"));
  r.add(shared_route<app::AppStopRequest>("app_stop"));
  r.add(shared_route<app::AppClearRequest>("app_clear"));
  r.add(install_route());
  r.add(shared_route<app::AppUninstallRequest>("app_uninstall"));
  return r;
}

}  // namespace qlix_lib::mcp::server
