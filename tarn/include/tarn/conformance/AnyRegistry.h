// The conformance registry: C++ types of generated structures tied to
// their universal names, the SHA2-256 hashes of those names, and one
// serializer per protocol. No two registered names are equal and no two
// registered hashes share their first 8 bytes (names of one type are not
// compared with each other).
//
// Filled during static initialisation and read afterwards; no lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <drosk/SsoString.h>
#include <drosk/io/Cursor.h>

#include <tarn/type/UniversalName.h>

namespace tarn::conformance {

enum class StandardProtocol : std::int32_t { Custom = 0, Binary = 1, Compact = 2, Json = 3, SimpleJson = 4 };

// The protocol of a serializer: a standard one, or a custom universal name.
struct Protocol {
  StandardProtocol standard = StandardProtocol::Custom;
  std::string custom;

  // `custom` when not empty, else the standard name, else empty.
  std::string_view name() const noexcept;

  friend bool operator==(const Protocol& a, const Protocol& b) noexcept {
    return a.standard == b.standard && a.custom == b.custom;
  }
  // The standard value as a signed number, then the custom name bytewise.
  friend bool operator<(const Protocol& a, const Protocol& b) noexcept;
};

// A type's description: its primary universal name, its alternative names
// and the length of the hash prefix that stands for it.
struct TarnTypeInfo {
  std::string uri;
  std::set<std::string> altUris;

  const std::int8_t* get_typeHashBytes() const noexcept { return typeHashBytesSet_ ? &typeHashBytes_ : nullptr; }
  void set_typeHashBytes(std::int8_t v) noexcept {
    typeHashBytes_ = v;
    typeHashBytesSet_ = true;
  }

  friend bool operator==(const TarnTypeInfo& a, const TarnTypeInfo& b) {
    return a.uri == b.uri && a.altUris == b.altUris && a.typeHashBytesSet_ == b.typeHashBytesSet_ &&
           (!a.typeHashBytesSet_ || a.typeHashBytes_ == b.typeHashBytes_);
  }

 private:
  std::int8_t typeHashBytes_ = 0;
  bool typeHashBytesSet_ = false;
};

// Throws std::invalid_argument "At least one name must be provided.".
TarnTypeInfo createTarnTypeInfo(std::initializer_list<std::string_view> names,
                                std::int8_t hashBytes = type::kTypeHashBytesUnset);
// The names are universal names, the alternatives do not repeat the uri,
// and a stated hash length is 0 or at least 8; else std::invalid_argument.
void validateTarnTypeInfo(const TarnTypeInfo& info);
// A custom protocol name must be a universal name.
void validateProtocol(const Protocol& protocol);

struct any_ref;

// Writes and reads values of one C++ type in one protocol.
class AnySerializer {
 public:
  virtual ~AnySerializer() = default;
  virtual const Protocol& getProtocol() const = 0;
  virtual void encode(any_ref value, drosk::io::QueueAppender&& out) const = 0;
  virtual void decode(const std::type_info& type, drosk::io::Cursor& in, any_ref value) const = 0;

  // std::bad_any_cast unless both denote the same type.
  static void checkType(const std::type_info& actual, const std::type_info& expected);
};

class AnyRegistry {
 public:
  struct TypeEntry {
    std::type_index cppType;
    drosk::sso_string hashPrefix;
    TarnTypeInfo info;
    // Protocol order is total here (standard value, then custom name).
    std::map<Protocol, const AnySerializer*> serializersByProtocol;
  };

  // Null when a name or an 8-byte hash prefix is taken or the type is
  // registered already (nothing changes then). Throws std::invalid_argument
  // for an invalid description.
  TypeEntry* registerTypeImpl(const std::type_info& type, TarnTypeInfo info);
  // False for a null serializer or a protocol that has one already.
  bool registerSerializerImpl(const AnySerializer* serializer, TypeEntry* entry);
  // Whether `name` may be added; if so its full hash is appended to `hashes`.
  bool genTypeHashsAndCheckForConflicts(std::string_view name, std::vector<drosk::sso_string>* hashes) const noexcept;

  // "AnyRegistry[\n" then one line per registered name, in hash order, with
  // the entry's uri, the name's hash in hex and its protocols; then "]".
  std::string debugString() const;

  const TypeEntry* findByType(const std::type_info& type) const;
  const TypeEntry* findByName(std::string_view name) const;
  std::size_t size() const noexcept { return entriesByType_.size(); }

 private:
  std::unordered_map<std::type_index, TypeEntry> entriesByType_;
  std::unordered_map<std::string_view, TypeEntry*> entriesByName_;
  std::map<drosk::sso_string, TypeEntry*> entriesByHash_;
};

namespace detail {
AnyRegistry& getGeneratedAnyRegistry();
}  // namespace detail

}  // namespace tarn::conformance
