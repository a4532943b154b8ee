// The event value every telemetry call fills: a name, named extra values and
// the time it was made.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>

#include "devtelemetry/host.h"

namespace devtelemetry::event {

// One extra value: text, signed or unsigned 64-bit integer, 64-bit float or
// boolean. Its JSON form is the bare value (a float that is not finite is
// `null`).
class ExtraValue {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  ExtraValue(std::string text) : value_(std::move(text)) {}
  ExtraValue(const char* text) : value_(std::string(text)) {}
  static ExtraValue Int(std::int64_t v) { return ExtraValue(Value(std::in_place_index<1>, v)); }
  static ExtraValue UInt(std::uint64_t v) { return ExtraValue(Value(std::in_place_index<2>, v)); }
  static ExtraValue Float(double v) { return ExtraValue(Value(std::in_place_index<3>, v)); }
  static ExtraValue Bool(bool v) { return ExtraValue(Value(std::in_place_index<4>, v)); }

  const Value& value() const { return value_; }
  // The text of a `String`, else nullptr.
  const std::string* text() const { return std::get_if<0>(&value_); }
  bool operator==(const ExtraValue&) const = default;

 private:
  explicit ExtraValue(Value v) : value_(std::move(v)) {}
  Value value_;
};

struct TelemetryEvent {
  std::string name;
  std::unordered_map<std::string, ExtraValue> extras;
  // Seconds since the Unix epoch with the fraction; 0.0 before the epoch.
  double timestamp = 0.0;

  // An event named `name` with no extras and the current time.
  static TelemetryEvent make(std::string name);
  // Inserts or replaces the text extra `key`; returns the event for chaining.
  TelemetryEvent& set(const std::string& key, std::string text);
  TelemetryEvent& set(const std::string& key, const char* text) { return set(key, std::string(text)); }
  TelemetryEvent& set(const std::string& key, ExtraValue value);

  // The extras as one compact JSON object; an error when a text is not
  // valid UTF-8.
  [[nodiscard]] Expected<std::string> extras_json() const;
};

}  // namespace devtelemetry::event
