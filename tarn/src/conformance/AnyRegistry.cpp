/*
 * Keeps a registry of C++ types that can be found by type, by name or by name hash, each with its
 * serializers per protocol. A type is registered first, which yields the entry that serializers
 * are then attached to. All three indexes lead to the same entry, and its checks run before the
 * first insertion, so a refused type leaves the registry unchanged. Malformed names throw, while
 * conflicts are reported through a null or false result.
 */
#include <tarn/conformance/AnyRegistry.h>

#include <algorithm>
#include <any>
#include <stdexcept>

#include <drosk/String.h>

#include <tarn/op/Compare.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn::conformance {

std::string_view Protocol::name() const noexcept {
  if (!custom.empty()) return custom;
  return type::standardProtocolName(std::int32_t(standard));
}

// Standard protocols order by their numeric value; the custom name decides only between equal
// ones, byte by byte.
bool operator<(const Protocol& a, const Protocol& b) noexcept {
  if (a.standard != b.standard) return std::int32_t(a.standard) < std::int32_t(b.standard);
  return op::detail::compareBytes(a.custom, b.custom) < 0;
}

// The first name becomes the primary uri and the rest become alternates: {"a", "b", "c"} gives uri
// "a" with altUris "b" and "c". An empty list throws.
TarnTypeInfo createTarnTypeInfo(std::initializer_list<std::string_view> names, std::int8_t hashBytes) {
  TarnTypeInfo info;
  if (hashBytes != type::kTypeHashBytesUnset) info.set_typeHashBytes(hashBytes);
  if (names.size() == 0) throw std::invalid_argument("At least one name must be provided.");
  auto it = names.begin();
  info.uri = std::string(*it);
  for (++it; it != names.end(); ++it) info.altUris.emplace(*it);
  return info;
}

void validateTarnTypeInfo(const TarnTypeInfo& info) {
  validate_universal_name(info.uri);
  for (const auto& alt : info.altUris) validate_universal_name(alt);
  if (info.altUris.count(info.uri) != 0) throw std::invalid_argument("duplicate uri: " + info.uri);
  if (const auto* n = info.get_typeHashBytes()) type::validateUniversalHashBytes(*n, type::kTypeHashMinBytes);
}

void validateProtocol(const Protocol& protocol) {
  if (!protocol.custom.empty()) validate_universal_name(protocol.custom);
}

void AnySerializer::checkType(const std::type_info& actual, const std::type_info& expected) {
  if (actual != expected) throw std::bad_any_cast();
}

// Appends the full digest of `name` to `hashes` if the name is still free. It does not touch the
// indexes, so the caller can test several names before committing.
bool AnyRegistry::genTypeHashsAndCheckForConflicts(std::string_view name,
                                                   std::vector<drosk::sso_string>* hashes) const noexcept {
  if (name.empty() || entriesByName_.count(name) != 0) return false;
  try {
    drosk::sso_string h = type::getUniversalHash(type::UniversalHashAlgorithm::Sha2_256, name);
    // The test uses just the first kTypeHashMinBytes of the digest, so two different names
    // conflict as soon as those leading bytes agree.
    if (type::containsUniversalHash(entriesByHash_, drosk::StringPiece(h.data(), std::size_t(type::kTypeHashMinBytes))))
      return false;
    hashes->push_back(std::move(h));
    return true;
  } catch (...) {
    return false;  // a digest that cannot be made is a name that cannot be added
  }
}

AnyRegistry::TypeEntry* AnyRegistry::registerTypeImpl(const std::type_info& type, TarnTypeInfo info) {
  validateTarnTypeInfo(info);
  std::vector<drosk::sso_string> hashes;
  hashes.reserve(1 + info.altUris.size());
  if (!genTypeHashsAndCheckForConflicts(info.uri, &hashes)) return nullptr;
  for (const auto& alt : info.altUris)
    if (!genTypeHashsAndCheckForConflicts(alt, &hashes)) return nullptr;
  if (entriesByType_.count(std::type_index(type)) != 0) return nullptr;

  const std::int8_t* stated = info.get_typeHashBytes();
  // Must run before `info` is moved into the entry below, because both `info.uri` and the `stated`
  // pointer refer into it.
  drosk::sso_string prefix = type::maybeGetUniversalHashPrefix(type::UniversalHashAlgorithm::Sha2_256, info.uri,
                                                               stated ? *stated : type::kTypeHashDefaultBytes);
  auto [it, added] = entriesByType_.try_emplace(std::type_index(type),
                                                TypeEntry{std::type_index(type), std::move(prefix), std::move(info), {}});
  TypeEntry* entry = &it->second;
  // The name index holds views, not copies. They must come from the strings owned by the stored
  // entry, since the local `info` has been moved from.
  entriesByName_.try_emplace(std::string_view(entry->info.uri), entry);
  for (const auto& alt : entry->info.altUris) entriesByName_.try_emplace(std::string_view(alt), entry);
  for (auto& h : hashes) entriesByHash_.emplace(std::move(h), entry);
  return entry;
}

// The first serializer for a protocol wins and a second one returns false. The entry keeps the
// bare pointer, so the serializer must outlive it, and `entry` itself must not be null.
bool AnyRegistry::registerSerializerImpl(const AnySerializer* serializer, TypeEntry* entry) {
  if (serializer == nullptr) return false;
  const Protocol& protocol = serializer->getProtocol();
  validateProtocol(protocol);
  return entry->serializersByProtocol.try_emplace(protocol, serializer).second;
}

std::string AnyRegistry::debugString() const {
  std::string out = "AnyRegistry[\n";
  // Walks the hash index, so a type with two alternates is listed three times, each under its
  // primary uri but with another hash.
  for (const auto& [hash, entry] : entriesByHash_) {
    std::string hex;
    if (!drosk::hexlify(hash, hex)) throw std::runtime_error("hexlify failed");
    out += "  " + entry->info.uri + " (" + hex + ")";
    if (entry->serializersByProtocol.empty()) {
      out += ",\n";
      continue;
    }
    out += ":\n";
    std::vector<const Protocol*> protocols;
    protocols.reserve(entry->serializersByProtocol.size());
    for (const auto& [protocol, serializer] : entry->serializersByProtocol) protocols.push_back(&protocol);
    // Sorting makes the listed order independent of how the map iterates.
    std::sort(protocols.begin(), protocols.end(), [](const Protocol* a, const Protocol* b) { return *a < *b; });
    for (const Protocol* protocol : protocols) {
      out += "    ";
      out += protocol->name();
      out += ",\n";
    }
  }
  out += "]";
  return out;
}

const AnyRegistry::TypeEntry* AnyRegistry::findByType(const std::type_info& type) const {
  auto it = entriesByType_.find(std::type_index(type));
  return it == entriesByType_.end() ? nullptr : &it->second;
}
const AnyRegistry::TypeEntry* AnyRegistry::findByName(std::string_view name) const {
  auto it = entriesByName_.find(name);
  return it == entriesByName_.end() ? nullptr : it->second;
}

namespace detail {
AnyRegistry& getGeneratedAnyRegistry() {
  // Never deleted, so the reference stays valid even while other static objects are being
  // destroyed at exit.
  static AnyRegistry* const kRegistry = new AnyRegistry();
  return *kRegistry;
}
DROSK_MAKE_AT_LOAD(getGeneratedAnyRegistry());
}  // namespace detail

}  // namespace tarn::conformance
