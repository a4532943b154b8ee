/*
 * Checks whether a type description is complete, prints it for messages and hashes it. All three
 * walk a TypeStruct alike: the name gives the kind, the params give the element, key or value
 * types, and nested types are reached by recursion. Checking answers false for a bad type,
 * printing throws on an empty name or a missing parameter, and hashing accepts both.
 */
#include <tarn/type/Type.h>

#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include <tarn/op/Hash.h>
#include <tarn/type/UniversalName.h>

namespace tarn::type {

void Type::checkName(std::string_view name) { validate_universal_name(name); }

// A named kind is full only when it carries a full uri, so a scopedName gives false. With
// validateUri the validator's exception becomes false as well: "foo" has one part where three are
// needed.
bool Type::isFull(const TypeName& name, bool validateUri) {
  switch (name.getType()) {
    case TypeName::Type::__EMPTY__: return false;
    case TypeName::Type::enumType:
    case TypeName::Type::structType:
    case TypeName::Type::unionType:
    case TypeName::Type::exceptionType: {
      const TypeUri& uri = name.getUri();
      if (uri.getType() != TypeUri::Type::uri) return false;
      if (!validateUri) return true;
      try {
        validate_universal_name(uri.get_uri());
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }
    default: return true;  // typedefType's uri is not examined
  }
}

bool Type::isFull(const TypeStruct& type, bool ensureParams, bool validateUri) {
  // The count must match exactly: one for list and set, two for map, zero for everything else, so
  // an i32 with a parameter fails. Without ensureParams, a list that lacks its element type can
  // still pass.
  if (ensureParams) {
    std::size_t want = 0;
    switch (type.name.getType()) {
      case TypeName::Type::listType:
      case TypeName::Type::setType: want = 1; break;
      case TypeName::Type::mapType: want = 2; break;
      default: break;
    }
    if (type.params.size() != want) return false;
  }
  // Both flags travel down, so a map whose value is a list without an element type fails at the
  // inner list.
  for (const auto& p : type.params)
    if (!isFull(p, ensureParams, validateUri)) return false;
  return isFull(type.name, validateUri);
}

namespace {

[[noreturn]] void invalidType() { throw std::runtime_error("Invalid type."); }

// Indexing a vector past its end is undefined, so a missing parameter is turned into an exception
// first.
const TypeStruct& param(const TypeStruct& t, std::size_t i) {
  if (i >= t.params.size()) throw std::out_of_range("vector");
  return t.params[i];
}

// Gives the text after the last separator: "a.com/b/C" yields "C". Without a separator the result
// is "?", and a trailing separator yields an empty string.
std::string_view shortName(const TypeUri& uri) {
  auto after = [](std::string_view s, char sep) -> std::string_view {
    const auto at = s.rfind(sep);
    if (s.empty() || at == std::string_view::npos) return "?";
    return s.substr(at + 1);
  };
  switch (uri.getType()) {
    case TypeUri::Type::__EMPTY__: invalidType();
    case TypeUri::Type::uri: return after(uri.get_uri(), '/');
    case TypeUri::Type::scopedName: return after(uri.get_scopedName(), '.');
    default: return "?";
  }
}

void appendDebug(std::string& out, const TypeStruct& t) {
  // Indexed by the numeric kind, so the order must follow the enum values. Each kind beyond the
  // table needs its own case in the switch, or the default branch would read past the end.
  static constexpr std::string_view kPrimitive[] = {"",    "bool",  "byte",   "i16",    "i32",
                                                    "i64", "float", "double", "string", "binary"};
  const auto kind = t.name.getType();
  switch (kind) {
    case TypeName::Type::__EMPTY__: invalidType();
    case TypeName::Type::enumType: fmt::format_to(std::back_inserter(out), "enum<{}>", shortName(t.name.getUri())); return;
    case TypeName::Type::structType: fmt::format_to(std::back_inserter(out), "struct<{}>", shortName(t.name.getUri())); return;
    case TypeName::Type::unionType: fmt::format_to(std::back_inserter(out), "union<{}>", shortName(t.name.getUri())); return;
    case TypeName::Type::exceptionType:
      fmt::format_to(std::back_inserter(out), "exception<{}>", shortName(t.name.getUri()));
      return;
    case TypeName::Type::typedefType: fmt::format_to(std::back_inserter(out), "typedef<{}>", shortName(t.name.getUri())); return;
    case TypeName::Type::listType:
    case TypeName::Type::setType: {
      const TypeStruct& e = param(t, 0);
      out += kind == TypeName::Type::listType ? "list<" : "set<";
      appendDebug(out, e);
      out += '>';
      return;
    }
    case TypeName::Type::mapType: {
      // Both parameters are looked up before any text is added. Extra ones are ignored.
      const TypeStruct& k = param(t, 0);
      const TypeStruct& v = param(t, 1);
      out += "map<";
      appendDebug(out, k);
      out += ", ";
      appendDebug(out, v);
      out += '>';
      return;
    }
    default: out += kPrimitive[std::int32_t(kind)]; return;
  }
}

// FNV-1 over the bytes taken as signed, zero-extended.
std::uint64_t fnv1(std::string_view bytes) noexcept {
  std::uint32_t h = 0x811c9dc5u;
  for (char c : bytes) {
    h *= 16777619u;
    // Byte 0x80 becomes 0xffffff80 here and flips the upper 24 bits too, while bytes up to 0x7f
    // give plain FNV-1. The cast through signed char keeps this the same where char is unsigned.
    h ^= std::uint32_t(std::int32_t(static_cast<signed char>(c)));
  }
  return h;
}

}  // namespace

std::string Type::debugString() const {
  std::string out;
  appendDebug(out, data_);
  return out;
}

// The kind is mixed in with the text, so a uri and a scopedName of equal spelling get different
// inputs. std::hash may differ between standard libraries, so the result should not be stored or
// sent.
std::uint64_t hashTypeUri(const TypeUri& uri) noexcept {
  std::uint64_t value = 0;
  switch (uri.getType()) {
    case TypeUri::Type::__EMPTY__: return 0;
    case TypeUri::Type::uri:
    case TypeUri::Type::scopedName: value = std::hash<std::string_view>()(uri.bytes()); break;
    default: value = fnv1(uri.bytes()); break;
  }
  return op::pairMix64(std::uint64_t(uri.getType()), value);
}

// For a list of i32 the name is mixed first, then the hash of i32 is folded into that seed. An
// empty name leaves the seed at 0 instead of throwing, which a noexcept function could not
// survive.
std::uint64_t hashTypeStruct(const TypeStruct& type) noexcept {
  std::uint64_t seed = 0;
  const auto kind = type.name.getType();
  if (kind != TypeName::Type::__EMPTY__) {
    const std::uint64_t value = TypeName::isNamed(kind) ? hashTypeUri(type.name.getUri())
                                                        : std::uint64_t(std::int64_t(type.name.getVoid()));
    seed = op::pairMix64(std::uint64_t(kind), value);
  }
  for (const auto& p : type.params) seed = op::pairMix64(seed, hashTypeStruct(p));
  return seed;
}

std::uint64_t Type::hash() const noexcept { return hashTypeStruct(data_); }

}  // namespace tarn::type
