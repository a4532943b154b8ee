// Universal names of RPC types and custom protocols, and their hashes.
//
// A universal name is a domain of at least two lower-case labels, one or more
// lower-case path segments and a type segment, joined by "/", for example
// "one.two/path_a/Name". Its universal hash is the SHA2-256 digest of
// "corvtarn://" followed by the name; leading bytes of it (a hash prefix) can
// stand in for the name.
#pragma once

#include <cstdint>
#include <string_view>

#include <drosk/Range.h>
#include <drosk/SsoString.h>

namespace tarn {

// Throws std::invalid_argument `Not a valid Tarn URI: "<name>" (<fault>)`
// naming the first rule the name breaks.
void validate_universal_name(std::string_view name);

namespace type {

enum class UniversalHashAlgorithm : std::int32_t { Sha2_256 = 2 };

// Hash byte counts: 0 uses no hash, -1 states none, above 32 is the whole hash.
inline constexpr std::int8_t kTypeHashMinBytes = 8;
inline constexpr std::int8_t kTypeHashDefaultBytes = 16;
inline constexpr std::int8_t kTypeHashBytesUnset = -1;

// The 32 raw digest bytes. Throws std::runtime_error for an unsupported
// algorithm or a failing digest. Safe from any thread.
drosk::sso_string getUniversalHash(UniversalHashAlgorithm alg, std::string_view name);

// Passes when count is 0 or at least `minBytes`; else std::invalid_argument
// "Hash size must be >= <min>, was <count>.".
void validateUniversalHashBytes(std::int8_t count, std::int8_t minBytes);

// True when `prefix` is non-empty, no longer than `hash` and begins it.
bool matchesUniversalHash(drosk::StringPiece hash, drosk::StringPiece prefix) noexcept;

// The first min(size, count) bytes of `hash`; a negative count is the whole hash.
drosk::StringPiece getUniversalHashPrefix(drosk::StringPiece hash, std::int8_t count) noexcept;

// The count-byte prefix of the name's hash, or empty when the count is 0 or
// not shorter than the name (a negative count included).
drosk::sso_string maybeGetUniversalHashPrefix(UniversalHashAlgorithm alg, std::string_view name, std::int8_t count);

// Whether a map keyed by full hashes (ordered bytewise) holds a key that
// begins with `prefix`.
template <class SortedMap>
bool containsUniversalHash(const SortedMap& map, drosk::StringPiece prefix) {
  auto it = map.lower_bound(typename SortedMap::key_type(prefix));
  return it != map.end() && matchesUniversalHash(drosk::StringPiece(it->first), prefix);
}

}  // namespace type
}  // namespace tarn
