#include "devtelemetry/event.h"

#include <chrono>

#include <nlohmann/json.hpp>

namespace devtelemetry::event {

TelemetryEvent TelemetryEvent::make(std::string name) {
  TelemetryEvent e;
  e.name = std::move(name);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double secs = std::chrono::duration<double>(since).count();
  e.timestamp = secs > 0 ? secs : 0.0;
  return e;
}

TelemetryEvent& TelemetryEvent::set(const std::string& key, std::string text) {
  return set(key, ExtraValue(std::move(text)));
}

TelemetryEvent& TelemetryEvent::set(const std::string& key, ExtraValue value) {
  extras.insert_or_assign(key, std::move(value));
  return *this;
}

Expected<std::string> TelemetryEvent::extras_json() const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, v] : extras) {
    std::visit([&](const auto& x) { j[key] = x; }, v.value());
  }
  try {
    std::string out;
    out.reserve(128);
    out = j.dump();
    return out;
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error(e.what()));
  }
}

}  // namespace devtelemetry::event
