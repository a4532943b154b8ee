#include "mcp/server/server.h"

#include <fstream>
#include <mutex>

#include "core/api_refs/api_refs.h"
#include "core/docs/docs.h"
#include "core/perf/operations.h"
#include "mcp/tools/zelt_pellin.h"
#include "mcp/tools/input_key.h"
#include "utils/platform.h"
#include "utils/subprocess.h"

namespace qlix_lib::mcp::server {

namespace fields = tools::fields;

namespace {

// Test-only: waits `ms` milliseconds, or until the call is cancelled.
struct TestSleepRequest {
  std::uint64_t ms = 0;
  static const fields::Record<TestSleepRequest>& fields() {
    static const fields::Record<TestSleepRequest> t{
        "TestSleepRequest", "Test-only request.", {fields::required(&TestSleepRequest::ms, "ms", "Milliseconds to wait")}};
    return t;
  }
};

// Test-only: runs `sleep {seconds}` as a child, writing its pid to `pid_file`.
struct TestChildRequest {
  std::uint32_t seconds = 0;
  std::string pid_file;
  static const fields::Record<TestChildRequest>& fields() {
    static const fields::Record<TestChildRequest> t{
        "TestChildRequest",
        "Test-only request.",
        {fields::required(&TestChildRequest::seconds, "seconds", "Seconds the child sleeps"),
         fields::required(&TestChildRequest::pid_file, "pid_file", "File that receives the child's pid")}};
    return t;
  }
};

ToolDescriptor test_descriptor(std::string name, std::string description,
                               std::shared_ptr<const nlohmann::ordered_json> schema) {
  return ToolDescriptor{std::move(name), std::move(description), std::move(schema),
                        ToolAnnotations{"Test Tool", true, false, true, false}};
}

}  // namespace

ToolRegistry NuvikServer::tool_router_input() {
  ToolRegistry r;
  r.add(request_route<tools::input::InputKeyRequest>(
      tool_attr("input_key", schema_of<tools::input::InputKeyRequest>()),
      [](NuvikServer&, tools::input::InputKeyRequest request, std::stop_token) {
        return execute_tool(std::move(request).into_tool());
      }));
  return r;
}

ToolRegistry NuvikServer::tool_router_test() {
  ToolRegistry r;
  r.add(request_route<TestSleepRequest>(
      test_descriptor("qlix_test_sleep", "Test-only: waits, then answers.", schema_of<TestSleepRequest>()),
      [](NuvikServer&, TestSleepRequest request, std::stop_token stop) -> BodyResult {
        if (!utils::sleep_for(std::chrono::milliseconds(request.ms), stop)) return {true, "cancelled"};
        nlohmann::ordered_json out;
        out["slept_ms"] = request.ms;
        return {false, utils::to_pretty(out)};
      }));
  r.add(request_route<TestChildRequest>(
      test_descriptor("qlix_test_child", "Test-only: runs a child process.", schema_of<TestChildRequest>()),
      [](NuvikServer&, TestChildRequest request, std::stop_token) -> BodyResult {
        auto child = utils::Subprocess::spawn({"sleep", std::to_string(request.seconds)});
        if (!child) return {true, child.error().message()};
        {
          std::ofstream(request.pid_file) << child->pid() << "\n";
        }
        // Waits with the call's ambient stop token: a cancel kills and reaps.
        auto status = child->wait();
        if (!status) return {true, status.error().message()};
        return {!status->success(), status->describe()};
      }));
  return r;
}

Expected<std::unique_ptr<NuvikServer>, Error> NuvikServer::make(config::Config config, bool debug,
                                                                bool disable_perf_tools) {
  std::unique_ptr<NuvikServer> s(new NuvikServer());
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
  if (utils::platform::env_var(kTestToolsEnv) == std::optional<std::string>("1")) {
    s->tool_router_.merge(tool_router_test());
  }
  s->debug_ = debug;
  s->disable_perf_tools_ = disable_perf_tools;
  s->perf_ = std::make_shared<core::perf::PerfOperations>();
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
