#include "tools/ui/requests.h"

#include "core/context.h"

namespace qlix_lib::tools::ui {
namespace {

constexpr const char* kRecordDescription = "Generated MCP request struct for this tool.";
constexpr const char* kDeviceId = "Device ID (optional if only one device connected)";

template <typename R>
fields::Field<R> device_id_field() {
  return fields::optional(&R::device_id, "device_id", kDeviceId);
}

// The four selector fields of the tap and select requests.
template <typename R>
fields::Record<R> selector_record(const char* title, const char* id, const char* text, const char* content_desc,
                                  const char* coords) {
  return {title,
          kRecordDescription,
          {fields::optional(&R::id, "id", id), fields::optional(&R::text, "text", text),
           fields::optional(&R::content_desc, "content_desc", content_desc),
           fields::optional(&R::coords, "coords", coords), device_id_field<R>()}};
}

template <typename Tool>
UiToolAnswer answer(Tool tool, std::stop_token stop) {
  qlix_tool_runtime::ToolContext ctx = core::tool_context_for_request(std::move(stop));
  auto out = tool.execute(ctx);
  if (!out) return {true, out.error().message()};
  return {false, out->to_json_text(true)};
}

}  // namespace

const fields::Record<UiDumpRequest>& UiDumpRequest::fields() {
  static const fields::Record<UiDumpRequest> table{
      "UiDumpRequest", kRecordDescription, {device_id_field<UiDumpRequest>()}};
  return table;
}

const fields::Record<UiActionsRequest>& UiActionsRequest::fields() {
  static const fields::Record<UiActionsRequest> table{
      "UiActionsRequest", kRecordDescription, {device_id_field<UiActionsRequest>()}};
  return table;
}

const fields::Record<UiTapRequest>& UiTapRequest::fields() {
  static const fields::Record<UiTapRequest> table = selector_record<UiTapRequest>(
      "UiTapRequest",
      "Resource ID of the element to tap. Supports partial match (e.g., 'search_input' matches "
      "'com.android.app:id/search_input')",
      "Visible text of the element to tap (case-insensitive exact match)",
      "Content-description (accessibility label) of the element to tap",
      "Direct [x, y] coordinates to tap, bypassing element search");
  return table;
}

const fields::Record<UiSelectRequest>& UiSelectRequest::fields() {
  static const fields::Record<UiSelectRequest> table = selector_record<UiSelectRequest>(
      "UiSelectRequest",
      "Resource ID of the element to query. Supports partial match (e.g., 'search_input' matches "
      "'com.android.app:id/search_input')",
      "Visible text of the element to query (case-insensitive exact match)",
      "Content-description (accessibility label) of the element to query",
      "Direct [x, y] coordinates to query the element at that position");
  return table;
}

const fields::Record<UiTypeRequest>& UiTypeRequest::fields() {
  static const fields::Record<UiTypeRequest> table = [] {
    fields::Field<UiTypeRequest> text = fields::required(&UiTypeRequest::input_text, "input_text", "The text to type");
    // Typed text may be a password: the telemetry JSON keeps its length only.
    text.write = [](const UiTypeRequest& r) {
      return fields::OrderedJson("<text:" + std::to_string(r.input_text.size()) + ">");
    };
    return fields::Record<UiTypeRequest>{
        "UiTypeRequest",
        kRecordDescription,
        {std::move(text),
         fields::optional(&UiTypeRequest::id, "id",
                          "Resource ID of the text field to type into (optional -- types into focused field if "
                          "omitted)"),
         fields::optional(&UiTypeRequest::text_match, "text_match",
                          "Visible text or hint text of the field to type into"),
         fields::optional(&UiTypeRequest::content_desc, "content_desc",
                          "Content-description of the field to type into"),
         fields::optional(&UiTypeRequest::clear, "clear",
                          "Clear existing text in the field before typing (default: false)"),
         fields::optional(&UiTypeRequest::submit, "submit", "Press Enter/submit after typing (default: false)"),
         device_id_field<UiTypeRequest>()}};
  }();
  return table;
}

const fields::Record<UiExistsRequest>& UiExistsRequest::fields() {
  static const fields::Record<UiExistsRequest> table{
      "UiExistsRequest",
      kRecordDescription,
      {fields::optional(&UiExistsRequest::id, "id",
                        "Resource ID of the element to check for. Supports partial match (e.g., 'search_input' "
                        "matches 'com.android.app:id/search_input')"),
       fields::optional(&UiExistsRequest::text, "text", "Visible text to check for (case-insensitive exact match)"),
       fields::optional(&UiExistsRequest::content_desc, "content_desc",
                        "Content-description (accessibility label) to check for"),
       device_id_field<UiExistsRequest>()}};
  return table;
}

const fields::Record<UiSwipeRequest>& UiSwipeRequest::fields() {
  static const fields::Record<UiSwipeRequest> table{
      "UiSwipeRequest",
      kRecordDescription,
      {fields::required(&UiSwipeRequest::direction, "direction", "Swipe direction: 'up', 'down', 'left', or 'right'"),
       fields::optional(&UiSwipeRequest::duration_ms, "duration_ms",
                        "Duration of the swipe in milliseconds (default: 300)"),
       device_id_field<UiSwipeRequest>()}};
  return table;
}

const fields::Record<UiWaitRequest>& UiWaitRequest::fields() {
  static const fields::Record<UiWaitRequest> table{
      "UiWaitRequest",
      kRecordDescription,
      {fields::optional(&UiWaitRequest::id, "id", "Resource ID of the element to wait for. Supports partial match"),
       fields::optional(&UiWaitRequest::text, "text", "Visible text to wait for (case-insensitive exact match)"),
       fields::optional(&UiWaitRequest::content_desc, "content_desc",
                        "Content-description (accessibility label) to wait for"),
       fields::optional(&UiWaitRequest::timeout_ms, "timeout_ms",
                        "Timeout in milliseconds (default: 10000 = 10 seconds)"),
       fields::optional(&UiWaitRequest::poll_interval_ms, "poll_interval_ms",
                        "Polling interval in milliseconds (default: 500)"),
       fields::optional(&UiWaitRequest::absent, "absent",
                        "Wait for element to disappear instead of appear (default: false)"),
       device_id_field<UiWaitRequest>()}};
  return table;
}

UiToolAnswer run_ui_dump(UiDumpRequest r, std::stop_token stop) { return answer(std::move(r).into_tool(), stop); }
UiToolAnswer run_ui_actions(UiActionsRequest r, std::stop_token stop) { return answer(std::move(r).into_tool(), stop); }
UiToolAnswer run_ui_tap(UiTapRequest r, std::stop_token stop) { return answer(std::move(r).into_tool(), stop); }
UiToolAnswer run_ui_type(UiTypeRequest r, std::stop_token stop) { return answer(std::move(r).into_tool(), stop); }
UiToolAnswer run_ui_exists(UiExistsRequest r, std::stop_token stop) { return answer(std::move(r).into_tool(), stop); }
UiToolAnswer run_ui_select(UiSelectRequest r, std::stop_token stop) { return answer(std::move(r).into_tool(), stop); }
UiToolAnswer run_ui_swipe(UiSwipeRequest r, std::stop_token stop) { return answer(std::move(r).into_tool(), stop); }
UiToolAnswer run_ui_wait(UiWaitRequest r, std::stop_token stop) { return answer(std::move(r).into_tool(), stop); }

}  // namespace qlix_lib::tools::ui
