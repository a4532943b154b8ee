// Typed values as JSON, written and read through any of the protocols.
//
// A value is {"t": <type>, ...}: scalars carry "v" (strings as hex of their
// bytes, doubles also as "nan", "inf", "-inf"), a struct carries "fields"
// ([{"id": n, "v": value}] in the order written), lists and sets "elem" and
// "v", maps "key", "val" and "v" ([[key, value]]). "binary" is a string
// written as bytes (it differs from "string" only in the JSON protocols,
// where it is base64 text; the others read it back as "string"). A field may
// carry a "name", which the JSON protocols write (the decimal id when it
// has none). The differential driver, the value tool, the byte tables and
// the fuzzers all share this form.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include <tarn/protocol/Protocol.h>

namespace tarn::testing {

using Json = nlohmann::ordered_json;
using protocol::FieldTypeCode;

inline FieldTypeCode typeNamed(const Json& name) {
  static const std::pair<const char*, FieldTypeCode> kNames[] = {
      {"bool", FieldTypeCode::Bool},     {"byte", FieldTypeCode::Byte},     {"i16", FieldTypeCode::I16},
      {"i32", FieldTypeCode::I32},       {"i64", FieldTypeCode::I64},       {"double", FieldTypeCode::Double},
      {"float", FieldTypeCode::Float},   {"string", FieldTypeCode::String}, {"binary", FieldTypeCode::String},
      {"struct", FieldTypeCode::Struct},
      {"list", FieldTypeCode::List},     {"set", FieldTypeCode::Set},       {"map", FieldTypeCode::Map},
  };
  const std::string s = name.get<std::string>();
  for (const auto& [n, t] : kNames)
    if (s == n) return t;
  throw std::invalid_argument("unknown type name: " + s);
}

inline Json nameOf(FieldTypeCode t) {
  switch (t) {
    case FieldTypeCode::Stop: return nullptr;
    case FieldTypeCode::Bool: return "bool";
    case FieldTypeCode::Byte: return "byte";
    case FieldTypeCode::I16: return "i16";
    case FieldTypeCode::I32: return "i32";
    case FieldTypeCode::I64: return "i64";
    case FieldTypeCode::Double: return "double";
    case FieldTypeCode::Float: return "float";
    case FieldTypeCode::String: return "string";
    case FieldTypeCode::Struct: return "struct";
    case FieldTypeCode::List: return "list";
    case FieldTypeCode::Set: return "set";
    case FieldTypeCode::Map: return "map";
    default: throw std::invalid_argument("type " + std::to_string(unsigned(t)) + " has no value form");
  }
}

inline std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Spaces are allowed between digit pairs, for readable tables.
inline std::string bytesOfHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int n = nibble(c);
    if (hi < 0) {
      hi = n;
    } else {
      out.push_back(char(hi << 4 | n));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline double doubleOf(const Json& v) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
    throw std::invalid_argument("not a number: " + s);
  }
  return v.get<double>();
}

inline Json jsonOfDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return d;
}

template <class T>
T integerOf(const Json& v) {
  if (!v.is_number_integer()) throw std::invalid_argument("not an integer");
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<T>::max())) throw std::invalid_argument("integer out of range");
    return T(u);
  }
  const auto i = v.get<std::int64_t>();
  if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
    throw std::invalid_argument("integer out of range");
  return T(i);
}

// The name a field is written under by the protocols that carry names: its
// "name", or the decimal id.
inline std::string fieldName(const Json& field) {
  return field.contains("name") ? field.at("name").get<std::string>()
                                : std::to_string(field.at("id").get<std::int64_t>());
}

template <class W>
void writeValue(W& out, FieldTypeCode type, const Json& v);

template <class W>
void writeStruct(W& out, const Json& value) {
  out.writeStructBegin("");
  for (const auto& f : value.at("fields")) {
    const Json& fv = f.at("v");
    const FieldTypeCode t = typeNamed(fv.at("t"));
    const auto id = integerOf<std::int16_t>(f.at("id"));
    out.writeFieldBegin(fieldName(f).c_str(), t, id);
    writeValue(out, t, fv);
    out.writeFieldEnd();
  }
  out.writeFieldStop();
  out.writeStructEnd();
}

template <class W>
void writeValue(W& out, FieldTypeCode type, const Json& value) {
  if (typeNamed(value.at("t")) != type) throw std::invalid_argument("element of the wrong type");
  const Json& v = value.contains("v") ? value.at("v") : value;
  switch (type) {
    case FieldTypeCode::Bool: out.writeBool(v.get<bool>()); return;
    case FieldTypeCode::Byte: out.writeByte(integerOf<std::int8_t>(v)); return;
    case FieldTypeCode::I16: out.writeI16(integerOf<std::int16_t>(v)); return;
    case FieldTypeCode::I32: out.writeI32(integerOf<std::int32_t>(v)); return;
    case FieldTypeCode::I64: out.writeI64(integerOf<std::int64_t>(v)); return;
    case FieldTypeCode::Double: out.writeDouble(doubleOf(v)); return;
    case FieldTypeCode::Float: out.writeFloat(float(doubleOf(v))); return;
    case FieldTypeCode::String:
      // Text and bytes differ only in the JSON protocols.
      if (value.at("t") == "binary") out.writeBinary(bytesOfHex(v.get<std::string>()));
      else out.writeString(bytesOfHex(v.get<std::string>()));
      return;
    case FieldTypeCode::Struct: writeStruct(out, value); return;
    case FieldTypeCode::List:
    case FieldTypeCode::Set: {
      const FieldTypeCode e = typeNamed(value.at("elem"));
      const bool list = type == FieldTypeCode::List;
      list ? out.writeListBegin(e, std::uint32_t(v.size())) : out.writeSetBegin(e, std::uint32_t(v.size()));
      for (const auto& x : v) writeValue(out, e, x);
      list ? out.writeListEnd() : out.writeSetEnd();
      return;
    }
    case FieldTypeCode::Map: {
      // An empty map may name no types (as a Compact one reads back).
      const FieldTypeCode k = value.at("key").is_null() ? FieldTypeCode::Stop : typeNamed(value.at("key"));
      const FieldTypeCode t = value.at("val").is_null() ? FieldTypeCode::Stop : typeNamed(value.at("val"));
      out.writeMapBegin(k, t, std::uint32_t(v.size()));
      for (const auto& kv : v) {
        writeValue(out, k, kv.at(0));
        writeValue(out, t, kv.at(1));
      }
      out.writeMapEnd();
      return;
    }
    default: throw std::invalid_argument("type without a value form");
  }
}

template <class R>
Json readValue(R& in, FieldTypeCode type);

template <class R>
Json readStruct(R& in) {
  std::string name;
  Json fields = Json::array();
  in.readStructBegin(name);
  for (;;) {
    FieldTypeCode t;
    std::int16_t id = 0;
    in.readFieldBegin(name, t, id);
    if (t == FieldTypeCode::Stop) break;
    fields.push_back(Json{{"id", id}, {"v", readValue(in, t)}});
    in.readFieldEnd();
  }
  in.readStructEnd();
  return Json{{"t", "struct"}, {"fields", std::move(fields)}};
}

// Elements are appended one by one: a count from the input never sizes an
// allocation on its own.
template <class R>
Json readValue(R& in, FieldTypeCode type) {
  Json out{{"t", nameOf(type)}};
  switch (type) {
    case FieldTypeCode::Bool: {
      bool b;
      in.readBool(b);
      out["v"] = b;
      return out;
    }
    case FieldTypeCode::Byte: {
      std::int8_t x;
      in.readByte(x);
      out["v"] = x;
      return out;
    }
    case FieldTypeCode::I16: {
      std::int16_t x;
      in.readI16(x);
      out["v"] = x;
      return out;
    }
    case FieldTypeCode::I32: {
      std::int32_t x;
      in.readI32(x);
      out["v"] = x;
      return out;
    }
    case FieldTypeCode::I64: {
      std::int64_t x;
      in.readI64(x);
      out["v"] = x;
      return out;
    }
    case FieldTypeCode::Double: {
      double x;
      in.readDouble(x);
      out["v"] = jsonOfDouble(x);
      return out;
    }
    case FieldTypeCode::Float: {
      float x;
      in.readFloat(x);
      out["v"] = jsonOfDouble(double(x));
      return out;
    }
    case FieldTypeCode::String: {
      std::string s;
      in.readBinary(s);
      out["v"] = hexOf(s);
      return out;
    }
    case FieldTypeCode::Struct: return readStruct(in);
    case FieldTypeCode::List:
    case FieldTypeCode::Set: {
      FieldTypeCode e;
      std::uint32_t n;
      const bool list = type == FieldTypeCode::List;
      list ? in.readListBegin(e, n) : in.readSetBegin(e, n);
      // Only an empty Compact map has no types in the value form.
      if (e == FieldTypeCode::Stop) throw std::invalid_argument("type 0 has no value form");
      out["elem"] = nameOf(e);
      Json items = Json::array();
      for (std::uint32_t i = 0; i < n; ++i) items.push_back(readValue(in, e));
      out["v"] = std::move(items);
      list ? in.readListEnd() : in.readSetEnd();
      return out;
    }
    case FieldTypeCode::Map: {
      FieldTypeCode k, v;
      std::uint32_t n;
      in.readMapBegin(k, v, n);
      out["key"] = nameOf(k);
      out["val"] = nameOf(v);
      Json items = Json::array();
      for (std::uint32_t i = 0; i < n; ++i) {
        Json key = readValue(in, k);
        items.push_back(Json::array({std::move(key), readValue(in, v)}));
      }
      out["v"] = std::move(items);
      in.readMapEnd();
      return out;
    }
    default: throw std::invalid_argument("type " + std::to_string(unsigned(type)) + " has no value form");
  }
}

}  // namespace tarn::testing
