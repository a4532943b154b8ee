#include "mcp/server/server.h"

#include <mutex>

#include "core/api_refs/api_refs.h"
#include "core/docs/docs.h"
#include "core/perf/operations.h"
#include "mcp/tools/zelt_pellin.h"
#include "tools/input_key.h"
#include "utils/platform.h"

namespace qlix_lib::mcp::server {

ToolRegistry NuvikServer::tool_router_input() {
  ToolRegistry r;
  r.add(request_route<::qlix_lib::tools::input::InputKeyRequest>(
      tool_attr("input_key", schema_of<::qlix_lib::tools::input::InputKeyRequest>()),
      [](NuvikServer&, ::qlix_lib::tools::input::InputKeyRequest request, std::stop_token stop) {
        return execute_tool(std::move(request).into_tool(), std::move(stop));
      }));
  return r;
}

std::vector<ToolRegistry (*)()>& NuvikServer::test_tool_groups() {
  static std::vector<ToolRegistry (*)()> groups;
  return groups;
}

void NuvikServer::add_test_tool_group(ToolRegistry (*group)()) { test_tool_groups().push_back(group); }

Expected<std::unique_ptr<NuvikServer>, Error> NuvikServer::make(config::Config config, bool debug,
                                                                bool disable_perf_tools, std::stop_token stop,
                                                                std::optional<std::string> device) {
  std::unique_ptr<NuvikServer> s(new NuvikServer());
  if (device && !device->empty()) s->device_ = std::move(device);
  s->config_ = std::make_shared<const config::Config>(std::move(config));
  // The groups whose bodies are part of this build.
  s->tool_router_.merge(tool_router_input());
  s->tool_router_.merge(tool_router_device());
  s->tool_router_.merge(tool_router_app());
  s->tool_router_.merge(tool_router_system());
  s->tool_router_.merge(tool_router_ui());
  s->tool_router_.merge(tool_router_files());
  s->tool_router_.merge(tool_router_perf());
  s->tool_router_.merge(tool_router_docs());
  for (ToolRegistry (*group)() : test_tool_groups()) s->tool_router_.merge(group());
  s->debug_ = debug;
  s->disable_perf_tools_ = disable_perf_tools;
  core::perf::PerfOperations::Options perf;
  perf.stop = std::move(stop);
  s->perf_ = std::make_shared<core::perf::PerfOperations>(std::move(perf));
  auto docs = core::docs::DocsOperations::make();
  if (!docs) return unexpected(Error::from(docs.error()));
  s->docs_ = std::make_shared<const core::docs::DocsOperations>(std::move(*docs));
  s->api_refs_ = std::make_shared<const core::api_refs::ApiRefOperations>();
  s->assets_ = std::make_shared<const tools::zelt_pellin::ZeltPellinClient>(
      tools::zelt_pellin::ZeltPellinClient::make(s->config_->zelt_pellin_token));
  return s;
}

void NuvikServer::set_client_info(nlohmann::json params) {
  std::unique_lock lock(client_mu_);
  client_info_ = std::move(params);
}

std::optional<nlohmann::json> NuvikServer::client_info() const {
  std::shared_lock lock(client_mu_);
  return client_info_;
}

}  // namespace qlix_lib::mcp::server
