#include "tools/ui/results.h"

namespace qlix_lib::tools::ui {

using core::ui::JsonWriter;
using core::ui::write_json;

namespace {

void write_optional_point(JsonWriter& w, const std::optional<Point>& p) {
  if (p) {
    write_json(w, *p);
  } else {
    w.null();
  }
}

template <typename T>
nlohmann::ordered_json as_json(const T& record) {
  return nlohmann::ordered_json::parse(record.to_json_text(false));
}

}  // namespace

std::string UiDumpOutput::to_json_text(bool pretty) const {
  JsonWriter w(pretty);
  w.begin_object();
  w.key("total_elements");
  w.value(total_elements);
  w.key("clickable_elements");
  w.value(clickable_elements);
  w.key("elements");
  w.begin_array();
  for (const UiElement& e : elements) write_json(w, e);
  w.end_array();
  w.key("screen_size");
  write_optional_point(w, screen_size);
  w.end_object();
  return w.take();
}
nlohmann::ordered_json UiDumpOutput::to_json() const { return as_json(*this); }

std::string UiActionsOutput::to_json_text(bool pretty) const {
  JsonWriter w(pretty);
  w.begin_object();
  w.key("total_actions");
  w.value(total_actions);
  w.key("actions");
  w.begin_array();
  for (const ActionableElement& a : actions) write_json(w, a);
  w.end_array();
  w.key("screen_size");
  write_optional_point(w, screen_size);
  w.end_object();
  return w.take();
}
nlohmann::ordered_json UiActionsOutput::to_json() const { return as_json(*this); }

UiDumpOutput UiDumpOutput::from(core::ui::UiDumpResult r) {
  return {r.total_elements, r.clickable_elements, std::move(r.elements), r.screen_size};
}

UiSwipeOutput UiSwipeOutput::from(core::ui::UiSwipeResult r) {
  return {r.success, r.start, r.end, r.duration_ms, std::move(r.message)};
}

UiTapOutput UiTapOutput::from(core::ui::UiTapResult r) {
  return {r.success, r.tapped_at, std::move(r.matched_element), std::move(r.message)};
}

std::string UiTapOutput::to_json_text(bool pretty) const {
  return core::ui::to_json_text(core::ui::UiTapResult{success, tapped_at, matched_element, message}, pretty);
}
nlohmann::ordered_json UiTapOutput::to_json() const { return as_json(*this); }

UiTypeOutput UiTypeOutput::from(core::ui::UiTypeResult r) {
  return {r.success,   std::move(r.typed_text),     r.cleared,
          r.submitted, std::move(r.target_element), std::move(r.message)};
}

std::string UiTypeOutput::to_json_text(bool pretty) const {
  return core::ui::to_json_text(
      core::ui::UiTypeResult{success, typed_text, cleared, submitted, target_element, message}, pretty);
}
nlohmann::ordered_json UiTypeOutput::to_json() const { return as_json(*this); }

std::string UiExistsOutput::to_json_text(bool pretty) const {
  JsonWriter w(pretty);
  w.begin_object();
  w.key("exists");
  w.value(exists);
  w.key("match_count");
  w.value(match_count);
  w.key("message");
  w.value(message);
  w.end_object();
  return w.take();
}
nlohmann::ordered_json UiExistsOutput::to_json() const { return as_json(*this); }

std::string UiSelectOutput::to_json_text(bool pretty) const {
  JsonWriter w(pretty);
  w.begin_object();
  w.key("found");
  w.value(found);
  w.key("element");
  if (element) {
    write_json(w, *element);
  } else {
    w.null();
  }
  w.key("message");
  w.value(message);
  w.end_object();
  return w.take();
}
nlohmann::ordered_json UiSelectOutput::to_json() const { return as_json(*this); }

std::string UiSwipeOutput::to_json_text(bool pretty) const {
  JsonWriter w(pretty);
  w.begin_object();
  w.key("success");
  w.value(success);
  w.key("start");
  write_json(w, start);
  w.key("end");
  write_json(w, end);
  w.key("duration_ms");
  w.value(duration_ms);
  w.key("message");
  w.value(message);
  w.end_object();
  return w.take();
}
nlohmann::ordered_json UiSwipeOutput::to_json() const { return as_json(*this); }

std::string UiWaitOutput::to_json_text(bool pretty) const {
  JsonWriter w(pretty);
  w.begin_object();
  w.key("found");
  w.value(found);
  w.key("match_count");
  w.value(match_count);
  w.key("elapsed_ms");
  w.value(elapsed_ms);
  w.key("attempts");
  w.value(attempts);
  w.key("message");
  w.value(message);
  w.end_object();
  return w.take();
}
nlohmann::ordered_json UiWaitOutput::to_json() const { return as_json(*this); }

std::string UiScrollToFindOutput::to_json_text(bool pretty) const {
  JsonWriter w(pretty);
  w.begin_object();
  w.key("found");
  w.value(found);
  w.key("scroll_count");
  w.value(scroll_count);
  w.key("max_scrolls");
  w.value(max_scrolls);
  w.key("direction");
  w.value(direction);
  w.key("elapsed_ms");
  w.value(elapsed_ms);
  w.key("matched_element");
  write_json(w, matched_element);
  w.key("message");
  w.value(message);
  w.end_object();
  return w.take();
}
nlohmann::ordered_json UiScrollToFindOutput::to_json() const { return as_json(*this); }

}  // namespace qlix_lib::tools::ui
