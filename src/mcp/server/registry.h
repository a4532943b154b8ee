// The agent tools: descriptors (what "tools/list" shows), routes (descriptor
// plus call handler) and the registry that the protocol handler consults.
//
// A route's handler decodes the call's arguments into the tool's request
// record (failures, an argument the record does not define among them, are
// JSON-RPC errors, -32602) and runs the tool's body inside the tool-call
// envelope (telemetry guard, text or error text). The
// registry is built once and read-only afterwards, so concurrent calls use
// it without locking.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/context.h"
#include "telemetry/telemetry.h"
#include "tool_runtime.h"
#include "tools/fields.h"
#include "utils/json.h"

namespace qlix_lib::mcp::server {

class NuvikServer;

// One row of the fixed descriptor table.
struct DescriptorRow {
  std::string name;
  std::string title;
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> open_world;
  std::string description;
};
// Every agent tool's row (55), in no particular order.
const std::vector<DescriptorRow>& descriptor_rows();

struct ToolAnnotations {
  std::string title;
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> open_world;
  bool operator==(const ToolAnnotations&) const = default;
};

struct ToolDescriptor {
  std::string name;
  std::string description;
  std::shared_ptr<const nlohmann::ordered_json> input_schema;  // shared by every copy
  ToolAnnotations annotations;

  // {"name", "description", "inputSchema", "annotations"}; unset hints left out.
  nlohmann::ordered_json to_json() const;
};

// The descriptor of the table row `name` with `schema` (an assertion fails
// for a name without a row).
ToolDescriptor tool_attr(std::string_view name, std::shared_ptr<const nlohmann::ordered_json> schema);
// The schema of a tool without parameters: {"type":"object","properties":{}}.
std::shared_ptr<const nlohmann::ordered_json> no_parameters_schema();
// The generated schema of a request record, made once per type.
template <tools::fields::DescribedRecord R>
std::shared_ptr<const nlohmann::ordered_json> schema_of() {
  static const auto schema = std::make_shared<const nlohmann::ordered_json>(tools::fields::schema<R>());
  return schema;
}

// A JSON-RPC error answered for a call.
struct RpcError {
  int code;
  std::string message;
};

// What a body answers: the success text, or the error text of a failure.
struct BodyResult {
  BodyResult() = default;
  BodyResult(bool error, std::string answer, std::optional<std::string> recorded = std::nullopt)
      : is_error(error), text(std::move(answer)), recorded_error(std::move(recorded)) {}

  bool is_error = false;
  std::string text;
  // What the usage record holds in place of an error text that may carry
  // paths or a child's output; absent: the text itself.
  std::optional<std::string> recorded_error;
  // Further text content items of the result, after `text`.
  std::vector<std::string> more_text;
};

// What a handler receives.
struct CallContext {
  const nlohmann::json* arguments = nullptr;         // null: the call carried none
  std::span<const std::string> duplicate_arguments;  // members given twice
  std::stop_token stop;  // requested when the client cancels the call or the session gives it up
  // True once the client cancelled the call or the session gave it up
  // unanswered (it is then before `stop` is requested); empty: never.
  std::function<bool()> given_up;
};

using CallOutcome = tl::expected<BodyResult, RpcError>;
using Handler = std::function<CallOutcome(NuvikServer&, const CallContext&)>;

struct Route {
  ToolDescriptor descriptor;
  Handler handler;
};

class ToolRegistry {
 public:
  // Adds or replaces the route of its descriptor's name.
  void add(Route route);
  // Takes in every route of `other`.
  void merge(ToolRegistry other);
  // Copies of every descriptor, by name in ascending byte order.
  std::vector<ToolDescriptor> list_all() const;
  // The descriptor named exactly `name`.
  std::optional<ToolDescriptor> get_tool(std::string_view name) const;
  const Route* route(std::string_view name) const;
  size_t size() const { return routes_.size(); }

 private:
  std::unordered_map<std::string, Route> routes_;
};

// The tool-call envelope: a tool-call guard (telemetry::ToolCallGuard)
// records "mcp:{tool}" with `request_json` and the elapsed whole
// milliseconds once `work` returned, with the call's own outcome (a call
// that the client cancelled or the session gave up is recorded as a
// failure, "Request cancelled"), and writes the call's one "Tool call" log
// line. `work` is handed the call's stop by its route and passes it to the
// call's context, so a child process that it starts is killed and reaped
// when the call is cancelled.
BodyResult run_envelope(const std::string& tool, std::optional<std::string> request_json, const CallContext& call,
                        const std::function<BodyResult()>& work);

// Runs a shared tool in a context of its own that stops with `stop` (the
// request's) and renders its output as pretty JSON, or its error's display
// text. `refused(output)` gives the text of an output that reports a failure
// of what the tool names (an error result then), or nothing.
template <qlix_tool_runtime::ToolExecute Tool, typename Refused>
BodyResult execute_tool(Tool tool, std::stop_token stop, Refused refused) {
  qlix_tool_runtime::ToolContext ctx = core::tool_context_for_request(std::move(stop));
  auto out = tool.execute(ctx);
  if (!out) return {true, out.error().message()};
  if (std::optional<std::string> failed = refused(*out)) return {true, std::move(*failed)};
  try {
    return {false, utils::to_pretty(out->to_json())};
  } catch (const std::exception& e) {
    return {true, std::string("Serialization error: ") + e.what()};
  }
}

template <qlix_tool_runtime::ToolExecute Tool>
BodyResult execute_tool(Tool tool, std::stop_token stop) {
  return execute_tool(std::move(tool), std::move(stop), [](const auto&) { return std::optional<std::string>(); });
}

// What a route may add around its body.
template <typename R>
struct RouteHooks {
  // Runs after decoding; a result it gives is the answer, and nothing is
  // logged or recorded (a switched-off tool group).
  std::function<std::optional<BodyResult>(NuvikServer&)> gate = {};
  // The request as the usage record holds it (absent: none is recorded);
  // unset: its telemetry JSON.
  std::function<std::optional<std::string>(const R&)> recorded_request = {};
  // The body's text is a command line's own (its --device option is how the
  // agent chooses there), so the bridge's advice passes unchanged.
  bool command_line_words = false;
};

// The bridge's advice for several attached headsets names the command line's
// --device option; an agent chooses through the tool's `device_id` argument
// when it has one, and otherwise learns that the tool needs a single headset
// or a stored default device.
// (Not for a tool that runs a command line: there --device is the choice.)
void name_agent_device_choice(BodyResult& result, bool takes_device_id);

// A request whose optional `device_id` names the headset.
template <typename R>
concept ChoosesDevice = requires(R& r) {
  { r.device_id } -> std::same_as<std::optional<std::string>&>;
};

// The headset of a call that names none (an absent or empty `device_id`),
// chosen the same way for every tool (core::choose_call_device, with the
// server's own device first): through `unbound` when given, else through the
// backend of a context of the call's own. `device_id` is filled in (absent:
// the bridge chooses); the error result when the default device is not
// attached or several headsets leave no choice.
std::optional<BodyResult> choose_device(const NuvikServer& server, std::optional<std::string>& device_id,
                                        std::stop_token stop, const qlix_lib::adb::AdbBackend* unbound = nullptr);

template <typename R>
bool takes_device_id() {
  for (const auto& f : R::fields().fields) {
    if (f.name == "device_id") return true;
  }
  return false;
}

// A route whose handler decodes `R` and runs `body(server, request, stop)`
// inside the envelope.
template <tools::fields::DescribedRecord R, typename Body>
Route request_route(ToolDescriptor descriptor, Body body, RouteHooks<R> hooks = {}) {
  std::string name = descriptor.name;
  return Route{
      std::move(descriptor),
      [name, body, hooks = std::move(hooks)](NuvikServer& server, const CallContext& call) -> CallOutcome {
        auto request = tools::fields::decode_arguments<R>(call.arguments, call.duplicate_arguments);
        if (!request) {
          return tl::unexpected(RpcError{-32602, "failed to deserialize parameters: " + request.error().message()});
        }
        if (hooks.gate) {
          if (std::optional<BodyResult> refused = hooks.gate(server)) return std::move(*refused);
        }
        std::optional<std::string> json = hooks.recorded_request ? hooks.recorded_request(*request)
                                                                 : tools::fields::telemetry_json(*request);
        return run_envelope(name, std::move(json), call, [&]() {
          std::optional<BodyResult> refused;
          if constexpr (ChoosesDevice<R>) refused = choose_device(server, request->device_id, call.stop);
          BodyResult result = refused ? std::move(*refused) : body(server, std::move(*request), call.stop);
          if (result.is_error && !hooks.command_line_words) name_agent_device_choice(result, takes_device_id<R>());
          return result;
        });
      }};
}

// A route for a tool without parameters: a named argument is refused as for
// any tool, and the recorded request is "{}".
template <typename Body>
Route no_parameters_route(ToolDescriptor descriptor, Body body) {
  std::string name = descriptor.name;
  return Route{std::move(descriptor), [name, body](NuvikServer& server, const CallContext& call) -> CallOutcome {
                 if (call.arguments != nullptr && call.arguments->is_object() && !call.arguments->empty()) {
                   return tl::unexpected(
                       RpcError{-32602, "failed to deserialize parameters: " +
                                            tools::fields::unknown_field(call.arguments->begin().key(), {}).message()});
                 }
                 return run_envelope(name, std::string("{}"), call, [&]() { return body(server, call.stop); });
               }};
}

}  // namespace qlix_lib::mcp::server
