// Field tables of agent request records.
//
// A request record (the JSON arguments of one agent tool call) declares its
// fields once, in declaration order, in a `Record` table: JSON member name,
// the C++ member it fills, its presence (required, optional, or with a
// reader's default) and its description. That one table drives
//   - `decode`: the strict reader of a call's arguments,
//   - `schema`: the JSON Schema (2020-12) published as the tool's input schema,
//   - `telemetry_json`: the compact JSON recorded for the call,
// so the three cannot disagree.
//
// Member types: std::string, bool, the fixed-width integers
// (u)int32_t/(u)int64_t, std::vector of those, and std::optional of any of
// them for optional fields. A record type R exposes its table as
//   static const qlix_lib::tools::fields::Record<R>& fields();
//
// Reader rules: members are matched by exact name; unknown members are
// ignored by `decode` (a configuration file's) and refused by
// `decode_arguments` (an agent call's); a missing required member fails with "missing field `x`"; a member
// given twice (reported by the message parser, see `decode`) fails with
// "duplicate field `x`"; a wrong JSON type fails with "invalid type: {found},
// expected {expected}" (null is absent for an optional field and a wrong type
// otherwise); an integer outside its field's width fails with "invalid value:
// integer N, expected u32" (or u64, i32, i64); a fractional number for an
// integer field is a wrong type.
//
// Everything here is pure and thread-safe; tables are built once and never
// change.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "utils/json.h"

namespace qlix_lib::tools::fields {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The reader's message, for example "missing field `key`". The agent server
// puts "failed to deserialize parameters: " before it.
class DecodeError {
 public:
  explicit DecodeError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// How one member of a JSON value type is read, written and described.
template <typename T, typename = void>
struct FieldType;

template <>
struct FieldType<std::string> {
  static constexpr std::string_view expected = "a string";
  [[nodiscard]] static tl::expected<std::string, std::string> read(const Json& j) {
    if (!j.is_string()) return tl::unexpected(utils::json_invalid_type(j, expected));
    return j.get<std::string>();
  }
  static OrderedJson write(const std::string& v) { return v; }
  static OrderedJson schema() { return OrderedJson{{"type", "string"}}; }
};

template <>
struct FieldType<bool> {
  static constexpr std::string_view expected = "a boolean";
  [[nodiscard]] static tl::expected<bool, std::string> read(const Json& j) {
    if (!j.is_boolean()) return tl::unexpected(utils::json_invalid_type(j, expected));
    return j.get<bool>();
  }
  static OrderedJson write(bool v) { return v; }
  static OrderedJson schema() { return OrderedJson{{"type", "boolean"}}; }
};

namespace detail {
template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}
}  // namespace detail

template <typename T>
struct FieldType<T, std::enable_if_t<std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                                     std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>>> {
  static constexpr std::string_view expected = detail::integer_name<T>();
  [[nodiscard]] static tl::expected<T, std::string> read(const Json& j) {
    using L = std::numeric_limits<T>;
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(L::max())) return tl::unexpected(invalid_value(std::to_string(v)));
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      const auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return tl::unexpected(invalid_value(std::to_string(v)));
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(L::max())) {
          return tl::unexpected(invalid_value(std::to_string(v)));
        }
      } else {
        if (v < static_cast<std::int64_t>(L::min()) || v > static_cast<std::int64_t>(L::max())) {
          return tl::unexpected(invalid_value(std::to_string(v)));
        }
      }
      return static_cast<T>(v);
    }
    return tl::unexpected(utils::json_invalid_type(j, expected));
  }
  static OrderedJson write(T v) { return v; }
  static OrderedJson schema() {
    using L = std::numeric_limits<T>;
    return OrderedJson{{"type", "integer"}, {"minimum", L::min()}, {"maximum", L::max()}};
  }

 private:
  static std::string invalid_value(const std::string& number) {
    return "invalid value: integer " + number + ", expected " + std::string(expected);
  }
};

template <typename T>
struct FieldType<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  [[nodiscard]] static tl::expected<std::vector<T>, std::string> read(const Json& j) {
    if (!j.is_array()) return tl::unexpected(utils::json_invalid_type(j, expected));
    std::vector<T> out;
    out.reserve(j.size());
    for (const Json& item : j) {
      auto v = FieldType<T>::read(item);
      if (!v) return tl::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }
  static OrderedJson write(const std::vector<T>& v) {
    OrderedJson out = OrderedJson::array();
    for (const T& item : v) out.push_back(FieldType<T>::write(item));
    return out;
  }
  static OrderedJson schema() { return OrderedJson{{"type", "array"}, {"items", FieldType<T>::schema()}}; }
};

enum class Presence {
  Required,   // must be present and not null
  Optional,   // std::optional member; missing or null is absent
  Defaulted,  // missing takes the reader's default; null is a wrong type
};

// One row of a record's table. Build rows with `required`, `optional` and
// `defaulted` below.
template <typename R>
struct Field {
  std::string name;
  std::string description;  // empty: the property has no description
  Presence presence = Presence::Required;
  // Reads `value` (nullptr: the member is missing) into the record; the
  // error is the reader's message.
  std::function<tl::expected<void, std::string>(R&, const Json*)> read;
  // The member's value for the telemetry JSON (null when absent).
  std::function<OrderedJson(const R&)> write;
  // The property's schema (type, range, description, default).
  OrderedJson property_schema;

  // An optional field whose schema states "default": null.
  Field&& with_null_default() && {
    property_schema["default"] = nullptr;
    return std::move(*this);
  }
};

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

inline std::string missing(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

inline OrderedJson describe(OrderedJson schema, std::string_view description) {
  if (!description.empty()) schema["description"] = std::string(description);
  return schema;
}

// The schema of T admitting null as well.
inline OrderedJson nullable(OrderedJson schema) {
  OrderedJson& type = schema["type"];
  type = OrderedJson::array({type, "null"});
  return schema;
}
}  // namespace detail

// A required field of type T.
template <typename R, typename T>
Field<R> required(T R::*member, std::string_view name, std::string_view description) {
  static_assert(!detail::is_optional<T>::value, "an optional field is declared with `optional`");
  Field<R> f;
  f.name = std::string(name);
  f.description = std::string(description);
  f.presence = Presence::Required;
  f.read = [member, n = f.name](R& r, const Json* v) -> tl::expected<void, std::string> {
    if (v == nullptr) return tl::unexpected(detail::missing(n));
    auto got = FieldType<T>::read(*v);
    if (!got) return tl::unexpected(std::move(got.error()));
    r.*member = std::move(*got);
    return {};
  };
  f.write = [member](const R& r) { return FieldType<T>::write(r.*member); };
  f.property_schema = detail::describe(FieldType<T>::schema(), description);
  return f;
}

// An optional field: a std::optional<T> member, absent when the member is
// missing or null. Its schema admits null.
template <typename R, typename T>
Field<R> optional(std::optional<T> R::*member, std::string_view name, std::string_view description) {
  Field<R> f;
  f.name = std::string(name);
  f.description = std::string(description);
  f.presence = Presence::Optional;
  f.read = [member](R& r, const Json* v) -> tl::expected<void, std::string> {
    if (v == nullptr || v->is_null()) {
      r.*member = std::nullopt;
      return {};
    }
    auto got = FieldType<T>::read(*v);
    if (!got) return tl::unexpected(std::move(got.error()));
    r.*member = std::move(*got);
    return {};
  };
  f.write = [member](const R& r) -> OrderedJson {
    const auto& v = r.*member;
    return v ? FieldType<T>::write(*v) : OrderedJson(nullptr);
  };
  f.property_schema = detail::describe(detail::nullable(FieldType<T>::schema()), description);
  return f;
}

// A field with the reader's default: a missing member takes `fallback`; null
// is a wrong type. The schema states the default.
template <typename R, typename T, typename D>
Field<R> defaulted(T R::*member, std::string_view name, std::string_view description, D fallback) {
  T value = T(std::move(fallback));
  Field<R> f;
  f.name = std::string(name);
  f.description = std::string(description);
  f.presence = Presence::Defaulted;
  f.read = [member, value](R& r, const Json* v) -> tl::expected<void, std::string> {
    if (v == nullptr) {
      r.*member = value;
      return {};
    }
    auto got = FieldType<T>::read(*v);
    if (!got) return tl::unexpected(std::move(got.error()));
    r.*member = std::move(*got);
    return {};
  };
  f.write = [member](const R& r) { return FieldType<T>::write(r.*member); };
  f.property_schema = detail::describe(FieldType<T>::schema(), description);
  f.property_schema["default"] = FieldType<T>::write(value);
  return f;
}

// The table of one request record.
template <typename R>
struct Record {
  std::string title;        // the record's type name, the schema's "title"
  std::string description;  // the schema's top-level "description"
  std::vector<Field<R>> fields;
  // A record without fields that is written without "properties" in its
  // schema and that also reads from an empty array.
  bool unit = false;
};

template <typename R>
concept DescribedRecord = requires {
  { R::fields() } -> std::same_as<const Record<R>&>;
};

// The JSON Schema keyword naming the edition used.
inline constexpr const char* kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// Reads a call's `arguments` (nullptr: the call carried none, read as an empty
// object). `duplicates` names members that the message parser saw twice in
// this object; a duplicate of a known field fails, of an unknown member is
// ignored. Fields are checked in declaration order; the first failure wins.
template <DescribedRecord R>
[[nodiscard]] tl::expected<R, DecodeError> decode(const Json* arguments, std::span<const std::string> duplicates = {}) {
  const Record<R>& table = R::fields();
  static const Json empty = Json::object();
  const Json& args = arguments ? *arguments : empty;
  const std::string expected = "struct " + table.title;
  if (table.unit && args.is_array()) {
    if (!args.empty()) {
      return tl::unexpected(DecodeError("invalid length " + std::to_string(args.size()) + ", expected " + expected));
    }
    return R{};
  }
  if (!args.is_object()) return tl::unexpected(DecodeError(utils::json_invalid_type(args, expected)));
  R record{};
  for (const Field<R>& field : table.fields) {
    for (const std::string& d : duplicates) {
      if (d == field.name) return tl::unexpected(DecodeError("duplicate field `" + field.name + "`"));
    }
    auto it = args.find(field.name);
    auto done = field.read(record, it == args.end() ? nullptr : &*it);
    if (!done) return tl::unexpected(DecodeError(std::move(done.error())));
  }
  return record;
}

template <DescribedRecord R>
[[nodiscard]] tl::expected<R, DecodeError> decode(const Json& arguments, std::span<const std::string> duplicates = {}) {
  return decode<R>(&arguments, duplicates);
}

// The refusal of a member that no field of a record (or of a tool without
// parameters: `known` empty) defines, naming the member and what is known.
inline DecodeError unknown_field(std::string_view name, std::span<const std::string_view> known) {
  std::string text = "unknown field `" + std::string(name) + "`, ";
  if (known.empty()) return DecodeError(text + "this tool takes no arguments");
  text += known.size() == 1 ? "expected " : "expected one of ";
  for (size_t i = 0; i < known.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(known[i]) + "`";
  }
  return DecodeError(std::move(text));
}

// `decode` for an agent tool call: a member that the record does not define
// is refused rather than dropped, so a misspelt or unsupported argument
// never leaves the call to run as if it had not been given.
template <DescribedRecord R>
[[nodiscard]] tl::expected<R, DecodeError> decode_arguments(const Json* arguments,
                                                            std::span<const std::string> duplicates = {}) {
  if (arguments != nullptr && arguments->is_object()) {
    const Record<R>& table = R::fields();
    for (const auto& member : arguments->items()) {
      const bool known = std::any_of(table.fields.begin(), table.fields.end(),
                                     [&](const Field<R>& f) { return f.name == member.key(); });
      if (known) continue;
      std::vector<std::string_view> names;
      for (const Field<R>& f : table.fields) names.push_back(f.name);
      return tl::unexpected(unknown_field(member.key(), names));
    }
  }
  return decode<R>(arguments, duplicates);
}

// The record's input schema: "$schema", "title", "description", "type"
// "object", "properties" (one per field, in declaration order) and
// "required" (required fields in declaration order, only when there is one).
template <DescribedRecord R>
OrderedJson schema() {
  const Record<R>& table = R::fields();
  OrderedJson s;
  s["$schema"] = kSchemaDialect;
  s["title"] = table.title;
  s["description"] = table.description;
  s["type"] = "object";
  if (!table.unit) {
    OrderedJson props = OrderedJson::object();
    OrderedJson req = OrderedJson::array();
    for (const Field<R>& field : table.fields) {
      props[field.name] = field.property_schema;
      if (field.presence == Presence::Required) req.push_back(field.name);
    }
    s["properties"] = std::move(props);
    if (!req.empty()) s["required"] = std::move(req);
  }
  return s;
}

// Every field in declaration order, absent optional values as null.
template <DescribedRecord R>
OrderedJson to_json(const R& record) {
  OrderedJson out = OrderedJson::object();
  for (const Field<R>& field : R::fields().fields) out[field.name] = field.write(record);
  return out;
}

// The compact telemetry form of `to_json` ("{}" for a record without fields).
template <DescribedRecord R>
std::string telemetry_json(const R& record) {
  return to_json(record).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace qlix_lib::tools::fields
