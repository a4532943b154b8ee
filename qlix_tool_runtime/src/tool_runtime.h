// The tool runtime: one implementation of an operation serves both the
// command-line handlers and the agent tool server.
//
// A tool is a value built from its request; `execute` with a `ToolContext`
// gives the tool's output record or a `ToolError`. `ToolError` is a small,
// front-end-neutral set of categories; conversions from the device-bridge and
// operation errors map onto it, so both front ends report a failure in the
// same words.
#pragma once

#include <any>
#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <tl/expected.hpp>

#include "utils/error.h"

namespace qlix_lib::core {
class Context;
}  // namespace qlix_lib::core

namespace qlix_tool_runtime {

// Per-call context handed to a tool. Callers create a fresh one for every
// call.
class ToolContext {
 public:
  ToolContext() = default;
  static ToolContext make() { return ToolContext(); }
  // A call made within `context` (a command's run), which outlives the call.
  static ToolContext within(qlix_lib::core::Context& context) {
    ToolContext ctx;
    ctx.context = &context;
    return ctx;
  }

  // The run's settings, backend, streams and stop token, when the caller has
  // them; otherwise the tool makes a context of its own on first use
  // (`qlix_lib::core::context_of`), kept in `own_context`.
  qlix_lib::core::Context* context = nullptr;
  std::shared_ptr<qlix_lib::core::Context> own_context;

  std::optional<std::string> request_id;
  std::optional<std::string> client_name;
  std::map<std::string, std::shared_ptr<const std::any>> extensions;
  bool cancelled = false;
  bool from_agent = false;
};

class ToolError {
 public:
  enum class Kind {
    NoDevice,
    DeviceNotFound,
    AdbNotFound,
    AdbError,
    InvalidArgument,
    Timeout,
    AuthRequired,
    ConnectionError,
    NotFound,
    PermissionDenied,
    SerializationError,
    Internal,
    General,
  };

  static ToolError no_device() { return ToolError(Kind::NoDevice, {}); }
  static ToolError adb_not_found() { return ToolError(Kind::AdbNotFound, {}); }
  static ToolError make(Kind kind, std::string text) { return ToolError(kind, std::move(text)); }
  // Wraps a general error transparently: message and causes are its own.
  static ToolError general(qlix_lib::Error error);

  Kind kind() const { return kind_; }
  // The payload text (empty for NoDevice, AdbNotFound and General).
  const std::string& text() const { return text_; }
  // The variant's message with its payload inserted.
  std::string message() const;
  // Only General exposes a cause: the wrapped error's own cause.
  std::optional<qlix_lib::Error> cause() const;
  // The variant name and payload, for logs.
  std::string debug() const;

 private:
  ToolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::shared_ptr<const qlix_lib::Error> general_;
};

// From an I/O error: the kind follows the error number (ENOENT not found,
// EPERM/EACCES permission denied, ECONNREFUSED/ECONNRESET connection error,
// ETIMEDOUT time-out, anything else Internal); the payload is its message.
ToolError from_io_error(const qlix_lib::IoError& error);

template <typename T>
using ToolResult = tl::expected<T, ToolError>;

// What every tool implements: `execute` gives the output record (which has a
// JSON form through `to_json()`) or a ToolError. The call blocks; the tool
// value stays alive for its whole duration.
template <typename Tool>
concept ToolExecute = requires(Tool tool, ToolContext& ctx) {
  typename Tool::Output;
  { tool.execute(ctx) } -> std::same_as<ToolResult<typename Tool::Output>>;
};

// How a command handler runs a tool: a fresh context (or one within the
// command's), then the output, or the
// tool's error as a general error with the same text and causes, which the
// entry point prints.
template <ToolExecute Tool>
[[nodiscard]] tl::expected<typename Tool::Output, qlix_lib::Error> run_tool(Tool tool, ToolContext ctx) {
  auto out = tool.execute(ctx);
  if (!out) return tl::unexpected(qlix_lib::Error::from(out.error()));
  return std::move(*out);
}
template <ToolExecute Tool>
[[nodiscard]] tl::expected<typename Tool::Output, qlix_lib::Error> run_tool(Tool tool) {
  return run_tool(std::move(tool), ToolContext::make());
}
// The same within a command's context.
template <ToolExecute Tool>
[[nodiscard]] tl::expected<typename Tool::Output, qlix_lib::Error> run_tool(Tool tool,
                                                                            qlix_lib::core::Context& context) {
  return run_tool(std::move(tool), ToolContext::within(context));
}

}  // namespace qlix_tool_runtime
