// The test-only tools: linked into the test programs and the unit tests,
// never into the shipped qlix and nuvik-dev-mcp. They register themselves
// when their object is part of the program.
#include <fstream>

#include "core/context.h"
#include "mcp/server/server.h"
#include "utils/runtime.h"
#include "utils/subprocess.h"

namespace qlix_lib::mcp::server {

namespace fields = tools::fields;

namespace {

// Test-only: waits `ms` milliseconds, or until the call is cancelled.
struct TestSleepRequest {
  std::uint64_t ms = 0;
  static const fields::Record<TestSleepRequest>& fields() {
    static const fields::Record<TestSleepRequest> t{
        "TestSleepRequest",
        "Test-only request.",
        {fields::required(&TestSleepRequest::ms, "ms", "Milliseconds to wait")}};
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


ToolRegistry test_tools() {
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
      [](NuvikServer&, TestChildRequest request, std::stop_token stop) -> BodyResult {
        // The call's context stops with the request: a cancel kills and reaps.
        const auto call = core::Context::for_single_call(std::move(stop));
        auto child = utils::Subprocess::spawn({"sleep", std::to_string(request.seconds)});
        if (!child) return {true, child.error().message()};
        { std::ofstream(request.pid_file) << child->pid() << "\n"; }
        auto status = child->wait(call->stop_token());
        if (!status) return {true, status.error().message()};
        return {!status->success(), status->describe()};
      }));
  return r;
}

const bool kRegistered = (NuvikServer::add_test_tool_group(&test_tools), true);

}  // namespace

}  // namespace qlix_lib::mcp::server
