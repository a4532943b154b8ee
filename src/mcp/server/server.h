// The state of the agent tool server: what the protocol handlers and the
// tool bodies read while they serve one session. Built once at start-up,
// shared by every request task; only the client-information slot changes.
#pragma once

#include <memory>
#include <stop_token>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/config.h"
#include "mcp/server/registry.h"
#include "mcp/tools/request_fields.h"
#include "utils/error.h"

namespace qlix_lib::core::perf {
class PerfOperations;
}
namespace qlix_lib::core::docs {
class DocsOperations;
}
namespace qlix_lib::core::api_refs {
class ApiRefOperations;
}
namespace qlix_lib::mcp::tools::zelt_pellin {
class ZeltPellinClient;
}

namespace qlix_lib::mcp::server {

class NuvikServer {
 public:
  // Builds the registry from every tool group of this build. `stop` ends
  // the waits of the performance tools (captures, trace processors) when the
  // server shuts down. `device` is the headset the server was started for
  // (its command line's --device, or QLIX_DEVICE); empty counts as none.
  [[nodiscard]] static Expected<std::unique_ptr<NuvikServer>, Error> make(
      config::Config config, bool debug, bool disable_perf_tools, std::stop_token stop = {},
      std::optional<std::string> device = std::nullopt);
  // A test build adds its test-only tools this way (before any server is
  // made); the shipped programs add none.
  static void add_test_tool_group(ToolRegistry (*group)());

  const config::Config& config() const { return *config_; }
  const ToolRegistry& tool_router() const { return tool_router_; }
  bool debug() const { return debug_; }
  bool disable_perf_tools() const { return disable_perf_tools_; }
  // The headset a tool call works on when it names none, ahead of the
  // default device (see `choose_device`); absent when the server was
  // started without one.
  const std::optional<std::string>& device() const { return device_; }
  // The performance facade of every performance tool call; its trace session
  // cache lives as long as the server. Thread-safe.
  ::qlix_lib::core::perf::PerfOperations& perf() const { return *perf_; }
  // The documentation operations (their page cache lives as long as the
  // server), the API-reference operations and the asset-search client;
  // shared by every call.
  const ::qlix_lib::core::docs::DocsOperations& docs() const { return *docs_; }
  const ::qlix_lib::core::api_refs::ApiRefOperations& api_refs() const { return *api_refs_; }
  const ::qlix_lib::mcp::tools::zelt_pellin::ZeltPellinClient& assets() const { return *assets_; }

  // Replaces the client's initialize parameters.
  void set_client_info(nlohmann::json params);
  std::optional<nlohmann::json> client_info() const;

  // The input group: `input_key`.
  static std::vector<ToolRegistry (*)()>& test_tool_groups();
  static ToolRegistry tool_router_input();
  // The device group (`device_*`) and the app group (`app_*`).
  static ToolRegistry tool_router_device();
  static ToolRegistry tool_router_app();
  // The system group: `get_adb_path`, `auth_status`, `get_cli_docs`, `run_qlix_cmd`.
  static ToolRegistry tool_router_system();
  // The UI group: the eight `ui_*` tools.
  static ToolRegistry tool_router_ui();
  // The files group: the device file, device log and screenshot tools.
  static ToolRegistry tool_router_files();
  // The performance group: traces, capture and analysis (routes_perf.cpp).
  static ToolRegistry tool_router_perf();
  // The documentation, API-reference and asset tools (routes_docs.cpp).
  static ToolRegistry tool_router_docs();

 private:
  NuvikServer() = default;
  std::shared_ptr<const config::Config> config_;
  ToolRegistry tool_router_;
  bool debug_ = false;
  bool disable_perf_tools_ = false;
  std::optional<std::string> device_;
  std::shared_ptr<::qlix_lib::core::perf::PerfOperations> perf_;
  std::shared_ptr<const ::qlix_lib::core::docs::DocsOperations> docs_;
  std::shared_ptr<const ::qlix_lib::core::api_refs::ApiRefOperations> api_refs_;
  std::shared_ptr<const ::qlix_lib::mcp::tools::zelt_pellin::ZeltPellinClient> assets_;
  mutable std::shared_mutex client_mu_;
  std::optional<nlohmann::json> client_info_;
};

}  // namespace qlix_lib::mcp::server
