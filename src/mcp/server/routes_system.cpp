// The system tools: `get_adb_path`, `auth_status`, `get_cli_docs` and
// `run_qlix_cmd`.
#include <string>

#include <nlohmann/json.hpp>

#include "auth/token.h"
#include "mcp/logging.h"
#include "mcp/server/server.h"
#include "mcp/tools/system.h"
#include "telemetry/telemetry.h"
#include "utils/json.h"
#include "utils/platform.h"

namespace qlix_lib::mcp::server {

namespace sys = ::qlix_lib::mcp::tools::system;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("qlix_lib::mcp::server"); }

BodyResult body(sys::RunAnswer answer) { return {answer.is_error, std::move(answer.text)}; }

// The success text of `auth_status`; the token itself is never written.
std::string auth_status_text(const std::optional<auth::token::ResolvedToken>& token) {
  nlohmann::ordered_json j;
  j["authenticated"] = token.has_value();
  j["email"] = nullptr;
  j["name"] = nullptr;
  j["source"] = token ? nlohmann::ordered_json(auth::token::source_text(token->source)) : nlohmann::ordered_json();
  j["user_id"] = nullptr;
  return utils::to_pretty(j);
}

// The command of a run_qlix_cmd request as telemetry stores it: its first
// word and option names, every other word by its length only.
std::string command_for_log(const sys::RunQlixCmdRequest& request) {
  const std::string shaped = telemetry::redact_request_json("mcp:run_qlix_cmd", tools::fields::telemetry_json(request));
  nlohmann::json j = nlohmann::json::parse(shaped, nullptr, false);
  if (j.is_object() && j.contains("command") && j["command"].is_string()) return j["command"].get<std::string>();
  return "<redacted>";
}

// The child's words are a command line's, whose -d/--device the agent's
// command may carry: its advice on several headsets stands.
RouteHooks<sys::RunQlixCmdRequest> command_line_hooks() {
  RouteHooks<sys::RunQlixCmdRequest> hooks;
  hooks.command_line_words = true;
  return hooks;
}

}  // namespace

ToolRegistry NuvikServer::tool_router_system() {
  ToolRegistry r;

  r.add(no_parameters_route(tool_attr("get_adb_path", no_parameters_schema()),
                            [](NuvikServer& server, std::stop_token) -> BodyResult {
                              log()->info("Tool called: get_adb_path");
                              return {false, server.config().adb_path.value_or("adb")};
                            }));

  // Without the debug flag the call is refused before the envelope: nothing
  // is logged or recorded.
  r.add(request_route<sys::AuthStatusRequest>(
      tool_attr("auth_status", schema_of<sys::AuthStatusRequest>()),
      [](NuvikServer&, sys::AuthStatusRequest, std::stop_token) {
        log()->info("Tool called: auth_status");
        auto token = auth::token::TokenResolver().resolve(std::nullopt);
        if (!token) return BodyResult{true, token.error().message()};
        return BodyResult{false, auth_status_text(*token)};
      },
      {.gate = [](NuvikServer& server) -> std::optional<BodyResult> {
        if (server.debug()) return std::nullopt;
        return BodyResult{true, "Debug tools are disabled. Use --debug flag to enable."};
      }}));

  r.add(request_route<sys::GetCliDocsRequest>(
      tool_attr("get_cli_docs", schema_of<sys::GetCliDocsRequest>()),
      [](NuvikServer&, sys::GetCliDocsRequest request, std::stop_token) {
        log()->info("Tool called: get_cli_docs with command={}",
                    request.command ? logging::shown("Some(" + nlohmann::json(*request.command).dump() + ")")
                                    : std::string("None"));
        return body(sys::get_cli_docs(request));
      }));

  // Usage records get the error without the child's output (see RunAnswer).
  r.add(request_route<sys::RunQlixCmdRequest>(
      tool_attr("run_qlix_cmd", schema_of<sys::RunQlixCmdRequest>()),
      [](NuvikServer& server, sys::RunQlixCmdRequest request, std::stop_token stop) {
        log()->info("Tool called: run_qlix_cmd with command={}", logging::shown(command_for_log(request)));
        sys::RunAnswer answer = sys::run_qlix_cmd(request, utils::platform::current_exe(), stop, {}, server.device());
        BodyResult result{answer.is_error, std::move(answer.text), std::move(answer.recorded_error)};
        if (answer.warnings) result.more_text.push_back(std::move(*answer.warnings));
        return result;
      },
      command_line_hooks()));

  return r;
}

}  // namespace qlix_lib::mcp::server
