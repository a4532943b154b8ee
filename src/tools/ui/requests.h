// The arguments of the eight UI agent tools. Each record declares its fields
// once (`fields()`), which drives the strict reader, the input schema and the
// compact telemetry JSON (see mcp/tools/fields.h). Optional fields may be
// absent or null alike; no default is applied here, the tools apply theirs.
// `device_id` is always the last field.
//
// In the telemetry JSON of `UiTypeRequest`, the typed text is recorded by its
// length only ("<text:N>", N bytes): it may be a password.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tools/fields.h"
#include "tools/ui/tools.h"

namespace qlix_lib::tools::ui {

struct UiDumpRequest {
  std::optional<std::string> device_id;
  static const fields::Record<UiDumpRequest>& fields();
  UiDumpTool into_tool() && { return UiDumpTool{std::move(device_id)}; }
};

struct UiActionsRequest {
  std::optional<std::string> device_id;
  static const fields::Record<UiActionsRequest>& fields();
  UiActionsTool into_tool() && { return UiActionsTool{std::move(device_id)}; }
};

struct UiTapRequest {
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> content_desc;
  std::optional<std::vector<std::int32_t>> coords;
  std::optional<std::string> device_id;
  static const fields::Record<UiTapRequest>& fields();
  UiTapTool into_tool() && {
    return UiTapTool{std::move(id), std::move(text), std::move(content_desc), std::move(coords), std::move(device_id)};
  }
};

struct UiSelectRequest {
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> content_desc;
  std::optional<std::vector<std::int32_t>> coords;
  std::optional<std::string> device_id;
  static const fields::Record<UiSelectRequest>& fields();
  UiSelectTool into_tool() && {
    return UiSelectTool{std::move(id), std::move(text), std::move(content_desc), std::move(coords),
                        std::move(device_id)};
  }
};

struct UiTypeRequest {
  std::string input_text;
  std::optional<std::string> id;
  std::optional<std::string> text_match;
  std::optional<std::string> content_desc;
  std::optional<bool> clear;
  std::optional<bool> submit;
  std::optional<std::string> device_id;
  static const fields::Record<UiTypeRequest>& fields();
  UiTypeTool into_tool() && {
    return UiTypeTool{std::move(input_text),   std::move(id), std::move(text_match),
                      std::move(content_desc), clear,         submit,
                      std::move(device_id)};
  }
};

struct UiExistsRequest {
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> content_desc;
  std::optional<std::string> device_id;
  static const fields::Record<UiExistsRequest>& fields();
  UiExistsTool into_tool() && {
    return UiExistsTool{std::move(id), std::move(text), std::move(content_desc), std::move(device_id)};
  }
};

struct UiSwipeRequest {
  std::string direction;
  std::optional<std::uint32_t> duration_ms;
  std::optional<std::string> device_id;
  static const fields::Record<UiSwipeRequest>& fields();
  UiSwipeTool into_tool() && { return UiSwipeTool{std::move(direction), duration_ms, std::move(device_id)}; }
};

struct UiWaitRequest {
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> content_desc;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> poll_interval_ms;
  std::optional<bool> absent;
  std::optional<std::string> device_id;
  static const fields::Record<UiWaitRequest>& fields();
  UiWaitTool into_tool() && {
    return UiWaitTool{std::move(id),    std::move(text), std::move(content_desc), timeout_ms,
                      poll_interval_ms, absent,          std::move(device_id)};
  }
};

// What an agent tool call answers: the result record as pretty JSON, or the
// error's display text (the call is then an error result).
struct UiToolAnswer {
  bool is_error = false;
  std::string text;
};

// The bodies of the eight agent tools: build the tool from the decoded
// request, run it with a context of its own that stops with `stop` (the
// agent request's), and write the outcome. They record and log nothing
// themselves (the server's envelope does).
UiToolAnswer run_ui_dump(UiDumpRequest request, std::stop_token stop = {});
UiToolAnswer run_ui_actions(UiActionsRequest request, std::stop_token stop = {});
UiToolAnswer run_ui_tap(UiTapRequest request, std::stop_token stop = {});
UiToolAnswer run_ui_type(UiTypeRequest request, std::stop_token stop = {});
UiToolAnswer run_ui_exists(UiExistsRequest request, std::stop_token stop = {});
UiToolAnswer run_ui_select(UiSelectRequest request, std::stop_token stop = {});
UiToolAnswer run_ui_swipe(UiSwipeRequest request, std::stop_token stop = {});
UiToolAnswer run_ui_wait(UiWaitRequest request, std::stop_token stop = {});

}  // namespace qlix_lib::tools::ui
