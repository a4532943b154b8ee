/*
 * Describes tools, keeps their routes by name and wraps the running of a tool body. A descriptor
 * made by `tool_attr` travels inside a Route into a ToolRegistry, which gives out copies for
 * listings and a pointer to the route itself for lookup by name. Around a body, `choose_device`
 * settles the device id, `name_agent_device_choice` rewords advice meant for a command line, and
 * `run_envelope` records the outcome in telemetry.
 */
#include "mcp/server/registry.h"

#include <algorithm>
#include <cassert>
#include <chrono>

#include "core/adb_tool_error.h"
#include "core/call_device.h"
#include "mcp/logging.h"
#include "mcp/server/server.h"

namespace qlix_lib::mcp::server {

nlohmann::ordered_json ToolDescriptor::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["description"] = description;
  // A descriptor without a schema gives an empty object, so the key is present either way.
  j["inputSchema"] = input_schema ? *input_schema : nlohmann::ordered_json::object();
  nlohmann::ordered_json a;
  a["title"] = annotations.title;
  // Each hint is tested for presence, not for its value: an explicit false is written as false,
  // while an unset hint leaves its key out.
  if (annotations.read_only) a["readOnlyHint"] = *annotations.read_only;
  if (annotations.destructive) a["destructiveHint"] = *annotations.destructive;
  if (annotations.idempotent) a["idempotentHint"] = *annotations.idempotent;
  if (annotations.open_world) a["openWorldHint"] = *annotations.open_world;
  j["annotations"] = std::move(a);
  return j;
}

// Finds the row by exact name in a linear scan; the schema comes from the caller because the rows
// don't carry one.
ToolDescriptor tool_attr(std::string_view name, std::shared_ptr<const nlohmann::ordered_json> schema) {
  for (const DescriptorRow& row : descriptor_rows()) {
    if (row.name == name) {
      return ToolDescriptor{row.name, row.description, std::move(schema),
                            ToolAnnotations{row.title, row.read_only, row.destructive, row.idempotent, row.open_world}};
    }
  }
  // Stops a build with assertions on; with NDEBUG the tool still gets a descriptor, with its name
  // as title, an empty description and no hints.
  assert(false && "a tool without a descriptor row");
  return ToolDescriptor{std::string(name), "", std::move(schema),
                        ToolAnnotations{std::string(name), std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
}

// One immutable object shared by every caller, built on first use.
std::shared_ptr<const nlohmann::ordered_json> no_parameters_schema() {
  static const auto schema = std::make_shared<const nlohmann::ordered_json>(
      nlohmann::ordered_json{{"type", "object"}, {"properties", nlohmann::ordered_json::object()}});
  return schema;
}

void ToolRegistry::add(Route route) {
  // Copied out first, because moving the route below takes the descriptor's name with it. Adding a
  // name twice keeps the later route.
  std::string name = route.descriptor.name;
  routes_.insert_or_assign(std::move(name), std::move(route));
}

// On a shared name the route from `other` replaces the one held here, so the order of merges
// matters.
void ToolRegistry::merge(ToolRegistry other) {
  for (auto& [name, route] : other.routes_) routes_.insert_or_assign(name, std::move(route));
}

std::vector<ToolDescriptor> ToolRegistry::list_all() const {
  std::vector<ToolDescriptor> out;
  out.reserve(routes_.size());
  for (const auto& [name, route] : routes_) out.push_back(route.descriptor);
  // Sorting by name makes the listing independent of the order in which routes were added or
  // merged.
  std::stable_sort(out.begin(), out.end(),
                   [](const ToolDescriptor& a, const ToolDescriptor& b) { return a.name < b.name; });
  return out;
}

std::optional<ToolDescriptor> ToolRegistry::get_tool(std::string_view name) const {
  if (const Route* r = route(name)) return r->descriptor;
  return std::nullopt;
}

// The pointer refers to the registry's own entry, and is null for an unknown name.
const Route* ToolRegistry::route(std::string_view name) const {
  auto it = routes_.find(std::string(name));
  return it == routes_.end() ? nullptr : &it->second;
}

void name_agent_device_choice(BodyResult& result, bool takes_device_id) {
  static constexpr std::string_view kCommandLineAdvice = "Please specify a device with --device";
  // Only the first occurrence is replaced, and a text without this exact wording is left as it is.
  const size_t at = result.text.find(kCommandLineAdvice);
  if (at == std::string::npos) return;
  result.text.replace(at, kCommandLineAdvice.size(),
                      takes_device_id ? "Please choose one with the device_id argument"
                                      : "This tool works with exactly one connected device, or with the default "
                                        "device stored by `qlix config set default-device <ID>`");
}

// An empty return means go on, with `device_id` filled in; a BodyResult is the error to answer
// instead of running the body.
std::optional<BodyResult> choose_device(const NuvikServer& server, std::optional<std::string>& device_id,
                                        std::stop_token stop, const qlix_lib::adb::AdbBackend* unbound) {
  // An id given by the caller is kept without any lookup; an empty string counts as not given.
  if (device_id && !device_id->empty()) return std::nullopt;
  const std::shared_ptr<core::Context> context = core::Context::for_single_call(stop);
  // With `unbound` the choice is made on that backend, and the default device is worked out here
  // from the server's device and the settings; otherwise the context serves for both.
  auto chosen =
      unbound != nullptr
          ? core::choose_call_device(*unbound,
                                     core::call_default_device(server.device(), context->settings_or_defaults()),
                                     device_id, qlix_lib::adb::OpLimits{stop, std::nullopt})
          : core::choose_call_device(*context, device_id, server.device());
  if (!chosen) return BodyResult{true, core::from_adb_error(chosen.error()).message()};
  device_id = std::move(*chosen);
  return std::nullopt;
}

BodyResult run_envelope(const std::string& tool, std::optional<std::string> request_json, const CallContext& call,
                        const std::function<BodyResult()>& work) {
  // The guard records the call (and writes its one log line) when it goes,
  // also when `work` throws.
  telemetry::ToolCallGuard guard = telemetry::ToolCallGuard::with_request_json(tool, std::move(request_json));
  BodyResult result = work();
  // A stop alone says nothing: a body may finish, or fail for its own
  // reason, after one was asked for.
  if (call.given_up && call.given_up()) {
    // Giving up outranks the body's own outcome: even a successful result is recorded as
    // cancelled, though it is still returned unchanged.
    guard.fail("Request cancelled");
  } else if (result.is_error) {
    // Telemetry takes `recorded_error` when the body set one, so the recorded wording can differ
    // from the text the client receives.
    guard.fail(result.recorded_error.value_or(result.text));
  }
  return result;
}

}  // namespace qlix_lib::mcp::server
