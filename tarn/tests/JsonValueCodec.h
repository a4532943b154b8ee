// Reading typed values back from the JSON protocols, which carry no types,
// field ids or sizes: a schema says what to expect.
//
// A schema is {"t": <scalar type>} for a scalar ("string" and "binary"
// differ here), {"t": "struct", "fields": [{"name", "id", "type": schema}]},
// {"t": "list"|"set", "elem": schema} or {"t": "map", "key": schema, "val":
// schema}. schemaOf() derives one from a value, merging the structs met at
// the same place (the fields of all elements of a list of structs, for
// instance) by field name; the first occurrence of a name fixes its id and
// type. A decoded struct lists its fields as {"id", "name", "v"} in the order
// read; members whose names the schema does not hold are skipped.
#pragma once

#include <string>

#include <tarn/protocol/SimpleJSONProtocol.h>

#include "WireTestUtil.h"

namespace tarn::testing {

inline void mergeSchema(Json& into, const Json& more) {
  const std::string t = into.at("t").get<std::string>();
  if (t != more.at("t")) return;
  if (t == "struct") {
    for (const auto& f : more.at("fields")) {
      bool found = false;
      for (auto& g : into.at("fields")) {
        if (g.at("name") == f.at("name")) {
          mergeSchema(g.at("type"), f.at("type"));
          found = true;
          break;
        }
      }
      if (!found) into.at("fields").push_back(f);
    }
  } else if (t == "list" || t == "set") {
    mergeSchema(into.at("elem"), more.at("elem"));
  } else if (t == "map") {
    mergeSchema(into.at("key"), more.at("key"));
    mergeSchema(into.at("val"), more.at("val"));
  }
}

// The schema of an element type named `name` met in the values `items`.
inline Json schemaOf(const Json& value);
inline Json schemaOfItems(const Json& name, const Json& items, int index) {
  Json s;
  if (name == "struct") s = Json{{"t", "struct"}, {"fields", Json::array()}};
  else if (name == "list" || name == "set") s = Json{{"t", name}, {"elem", Json{{"t", "i32"}}}};
  else if (name == "map") s = Json{{"t", "map"}, {"key", Json{{"t", "i32"}}}, {"val", Json{{"t", "i32"}}}};
  else return Json{{"t", name}};
  bool first = true;
  for (const auto& item : items) {
    const Json one = schemaOf(index < 0 ? item : item.at(index));
    if (first) s = one;
    else mergeSchema(s, one);
    first = false;
  }
  return s;
}

inline Json schemaOf(const Json& value) {
  const std::string t = value.at("t").get<std::string>();
  if (t == "struct") {
    Json s{{"t", "struct"}, {"fields", Json::array()}};
    for (const auto& f : value.at("fields")) {
      Json one{{"t", "struct"},
               {"fields", Json::array({Json{{"name", fieldName(f)}, {"id", f.at("id")}, {"type", schemaOf(f.at("v"))}}})}};
      mergeSchema(s, one);
    }
    return s;
  }
  if (t == "list" || t == "set") return Json{{"t", t}, {"elem", schemaOfItems(value.at("elem"), value.at("v"), -1)}};
  if (t == "map")
    return Json{{"t", "map"},
                {"key", schemaOfItems(value.at("key"), value.at("v"), 0)},
                {"val", schemaOfItems(value.at("val"), value.at("v"), 1)}};
  return Json{{"t", t}};
}

template <class R>
Json readJsonValue(R& in, const Json& schema);

template <class R>
Json readJsonStruct(R& in, const Json& schema) {
  std::string name;
  Json fields = Json::array();
  in.readStructBegin(name);
  for (;;) {
    FieldTypeCode t;
    std::int16_t id;
    in.readFieldBegin(name, t, id);
    if (t == FieldTypeCode::Stop) break;
    const Json* known = nullptr;
    for (const auto& f : schema.at("fields"))
      if (f.at("name") == name) known = &f;
    if (known) {
      fields.push_back(Json{{"id", known->at("id")}, {"name", name}, {"v", readJsonValue(in, known->at("type"))}});
    } else {
      skip(in, t);
    }
    in.readFieldEnd();
  }
  in.readStructEnd();
  return Json{{"t", "struct"}, {"fields", std::move(fields)}};
}

template <class R>
Json readJsonValue(R& in, const Json& schema) {
  const std::string t = schema.at("t").get<std::string>();
  Json out{{"t", t}};
  if (t == "string" || t == "binary") {
    std::string s;
    t == "string" ? in.readString(s) : in.readBinary(s);
    out["v"] = hexOf(s);
    return out;
  }
  if (t == "struct") return readJsonStruct(in, schema);
  if (t == "list" || t == "set") {
    FieldTypeCode e = FieldTypeCode::Stop;
    std::uint32_t n;
    t == "list" ? in.readListBegin(e, n) : in.readSetBegin(e, n);
    Json items = Json::array();
    while (in.peekList()) items.push_back(readJsonValue(in, schema.at("elem")));
    t == "list" ? in.readListEnd() : in.readSetEnd();
    out["elem"] = schema.at("elem").at("t");
    out["v"] = std::move(items);
    return out;
  }
  if (t == "map") {
    FieldTypeCode k = FieldTypeCode::Stop, v = FieldTypeCode::Stop;
    std::uint32_t n;
    in.readMapBegin(k, v, n);
    Json items = Json::array();
    while (in.peekMap()) {
      Json key = readJsonValue(in, schema.at("key"));
      items.push_back(Json::array({std::move(key), readJsonValue(in, schema.at("val"))}));
    }
    in.readMapEnd();
    out["key"] = schema.at("key").at("t");
    out["val"] = schema.at("val").at("t");
    out["v"] = std::move(items);
    return out;
  }
  auto num = [&](auto x, auto read) {
    read(x);
    out["v"] = x;
    return out;
  };
  if (t == "bool") return num(false, [&](bool& x) { in.readBool(x); });
  if (t == "byte") return num(std::int8_t{}, [&](std::int8_t& x) { in.readByte(x); });
  if (t == "i16") return num(std::int16_t{}, [&](std::int16_t& x) { in.readI16(x); });
  if (t == "i32") return num(std::int32_t{}, [&](std::int32_t& x) { in.readI32(x); });
  if (t == "i64") return num(std::int64_t{}, [&](std::int64_t& x) { in.readI64(x); });
  if (t == "double") {
    double x;
    in.readDouble(x);
    out["v"] = jsonOfDouble(x);
    return out;
  }
  if (t == "float") {
    float x;
    in.readFloat(x);
    out["v"] = jsonOfDouble(double(x));
    return out;
  }
  throw std::invalid_argument("no schema type " + t);
}

// Encodes any value (a struct or not) at the top level.
template <class Writer>
std::string encodeJsonValue(const Json& value) {
  return encodeWith<Writer>([&](Writer& w) { writeValue(w, typeNamed(value.at("t")), value); });
}

// Decodes one value by its schema; sets `consumed`.
template <class Reader>
Json decodeJsonValue(const drosk::IoChunk& chain, const Json& schema, std::size_t& consumed) {
  Reader r;
  r.setInput(&chain);
  Json v = readJsonValue(r, schema);
  consumed = r.cursor().getCurrentPosition();
  return v;
}

}  // namespace tarn::testing
