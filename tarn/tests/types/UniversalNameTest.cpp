/*
 * Checks the rules for Tarn URIs and the SHA-256 hashes that can stand in for them. Names go
 * through validate_universal_name, whose error text is compared in full. Digests are compared with
 * fixed hex values first, and then serve as input to the functions that shorten, match and look up
 * hashes. Hashes are raw bytes, which is why they pass through hex before being compared with text
 * or with each other's prefixes.
 */
#include <tarn/type/UniversalName.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <drosk/String.h>

namespace {

using namespace tarn;
using namespace tarn::type;

std::string hex(drosk::StringPiece bytes) {
  std::string out;
  drosk::hexlify(bytes, out);
  return out;
}

// Returns the error text, or "" for an accepted name. Only invalid_argument is caught, so a
// failure of another type breaks the test instead of passing as a validation error.
std::string validationError(std::string_view name) {
  try {
    validate_universal_name(name);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(UniversalName, WellFormedNamesPass) {
  // The last name shows the lower limits: two domain components, one path segment and a type that
  // is a lone underscore.
  for (const char* name : {"one.two/path_a/Name", "one.two/a/b_c/Name_2", "x1.y2.z3/p/T", "a.b/c/_"})
    EXPECT_EQ(validationError(name), "") << name;
}

TEST(UniversalName, EveryFaultHasItsMessage) {
  struct Case {
    std::string name;
    std::string inner;
  };
  // The name is split at slashes: the first part is the domain, the last the type, the rest the
  // path. A leading slash therefore gives an empty domain, counted as one component. Parts are
  // checked from left to right, so in "one.two/path/Name/" the capital N of the second path
  // segment is reported before the empty type. Positions count bytes within the part: "two:80"
  // fails at 3. Unprintable bytes appear as hex without padding, as in \x9 for a tab.
  const std::vector<Case> cases = {
      {"", "Not enough parts: expected at least 3, got: 1"},
      {"one.two/Name", "Not enough parts: expected at least 3, got: 2"},
      {"one/path/Name", "Not enough domain components: expected at least 2, got 1"},
      {"/one.two/path/Name", "Not enough domain components: expected at least 2, got 1"},
      {"one..two/path/Name", "URI domain component at index 1 is empty"},
      {".two/path/Name", "URI domain component at index 0 is empty"},
      {"One.two/path/Name", "URI domain component #0 has invalid character at position 0: 'O'"},
      {"one-x.two/path/Name", "URI domain component #0 has invalid character at position 3: '-'"},
      {"one.tw_o/path/Name", "URI domain component #1 has invalid character at position 2: '_'"},
      {"one.two//Name", "URI path segment at index 0 is empty"},
      {"one.two/a//Name", "URI path segment at index 1 is empty"},
      {"one.two/Path/Name", "URI path segment #0 has invalid character at position 0: 'P'"},
      {"one.two/path/", "Empty URI type segment"},
      {"one.two/path/Na me", "URI type segment has invalid character at position 2: ' '"},
      {"one.two/path/Na\tme", "URI type segment has invalid character at position 2: '\\x9'"},
      {"one.two/path/N\xc3\xa9", "URI type segment has invalid character at position 1: '\\xc3'"},
      {"one.two/path/Name/", "URI path segment #1 has invalid character at position 0: 'N'"},
      {"one.two:80/path/Name", "URI domain component #1 has invalid character at position 3: ':'"},
  };
  for (const auto& c : cases) {
    // The name is quoted as given, tab and all; just the offending character is escaped.
    EXPECT_EQ(validationError(c.name), "Not a valid Tarn URI: \"" + c.name + "\" (" + c.inner + ")") << c.name;
  }
}

// Expected digests are `printf 'corvtarn://%s' NAME | sha256sum`.
TEST(UniversalHash, EqualsSha256OfSchemeAndName) {
  // With the 11-byte scheme the input is 211 bytes, which fills four SHA-256 blocks after padding.
  // Neither this name nor the empty one is a valid URI, so hashing must not validate.
  const std::string longName(200, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one.two/path_a/Name", "c23f33f2c1bf2f95dff28939800512e1d34f5a9d610d3c4c5096a4c223e76e29"},
      {"", "7388473fd72aeb28b7acb79a8aa28c11fa26006292c884bc30f32dcc7a12b08c"},
      {longName, "bfd0a53ad466a6ba8a34350a75bb4c084cf177fcb9bd1ae6ab8136db743395a1"},
  };
  for (const auto& [name, digest] : cases) {
    const auto h = getUniversalHash(UniversalHashAlgorithm::Sha2_256, name);
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(hex(h), digest) << name;
  }
}

TEST(UniversalHash, UnsupportedAlgorithm) {
  try {
    // The cast gives a value that the function doesn't support, and its number has to appear in
    // the message.
    getUniversalHash(UniversalHashAlgorithm(1), "a.b/c/D");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported type hash algorithm: 1");
  }
}

TEST(UniversalHash, Prefixes) {
  const auto alg = UniversalHashAlgorithm::Sha2_256;
  EXPECT_TRUE(maybeGetUniversalHashPrefix(alg, "a.b/c/DE", 8).empty());  // 8 bytes: not shorter
  // An empty result means that the name is to be used itself: a hash is worth having only when it
  // is shorter than the name. Sizes of 0 and below give no hash either.
  EXPECT_TRUE(maybeGetUniversalHashPrefix(alg, "a.b/c/D", 8).empty());
  EXPECT_TRUE(maybeGetUniversalHashPrefix(alg, std::string(40, 'x'), 0).empty());
  EXPECT_TRUE(maybeGetUniversalHashPrefix(alg, std::string(40, 'x'), -1).empty());
  // 19 + 21 = 40 characters, longer than the 16 bytes asked for, so a prefix is returned.
  const std::string forty = "one.two/path_a/Name" + std::string(21, 'x');
  const auto full = getUniversalHash(alg, forty);
  EXPECT_EQ(hex(maybeGetUniversalHashPrefix(alg, forty, 16)), hex(drosk::StringPiece(full.data(), 16)));
  // The name is longer than 100, but the digest has 32 bytes and the result stops there.
  EXPECT_EQ(maybeGetUniversalHashPrefix(alg, std::string(200, 'a'), 100).size(), 32u);

  EXPECT_EQ(getUniversalHashPrefix(full, 8).size(), 8u);
  EXPECT_EQ(getUniversalHashPrefix(full, 100).size(), 32u);
  // Here a negative size yields the whole digest, unlike maybeGetUniversalHashPrefix, which
  // returns nothing for it.
  EXPECT_EQ(getUniversalHashPrefix(full, -1).size(), 32u);

  // An empty prefix matches nothing, although every string starts with it. A prefix longer than
  // the hash doesn't match either.
  EXPECT_FALSE(matchesUniversalHash(full, ""));
  EXPECT_FALSE(matchesUniversalHash(drosk::StringPiece(full.data(), 4), drosk::StringPiece(full.data(), 5)));
  EXPECT_TRUE(matchesUniversalHash(full, drosk::StringPiece(full.data(), 8)));
  EXPECT_FALSE(matchesUniversalHash(full, "\x01\x02"));
}

TEST(UniversalHash, ValidateHashBytes) {
  // 0 is allowed although it is below the minimum of 8. There is no upper limit at the digest's
  // length, as 100 shows.
  EXPECT_NO_THROW(validateUniversalHashBytes(0, 8));
  EXPECT_NO_THROW(validateUniversalHashBytes(8, 8));
  EXPECT_NO_THROW(validateUniversalHashBytes(100, 8));
  for (std::int8_t bad : {std::int8_t(7), std::int8_t(-1)}) {
    try {
      validateUniversalHashBytes(bad, 8);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Hash size must be >= 8, was " + std::to_string(bad) + ".");
    }
  }
}

TEST(UniversalHash, ContainsFindsAnyKeyWithThePrefix) {
  std::map<drosk::sso_string, int> map;
  EXPECT_FALSE(containsUniversalHash(map, "\x01"));
  const auto alg = UniversalHashAlgorithm::Sha2_256;
  const auto a = getUniversalHash(alg, "a.b/c/A");
  const auto b = getUniversalHash(alg, "a.b/c/B");
  map.emplace(a, 1);
  map.emplace(b, 2);
  // A prefix finds its key wherever that key sorts in the map, and a whole key counts as its own
  // prefix.
  EXPECT_TRUE(containsUniversalHash(map, drosk::StringPiece(a.data(), 8)));
  EXPECT_TRUE(containsUniversalHash(map, drosk::StringPiece(b.data(), 8)));
  EXPECT_TRUE(containsUniversalHash(map, a));
  const auto c = getUniversalHash(alg, "a.b/c/C");
  EXPECT_FALSE(containsUniversalHash(map, drosk::StringPiece(c.data(), 8)));
  // The map has entries by now, so the empty prefix is refused as such, not for want of keys.
  EXPECT_FALSE(containsUniversalHash(map, ""));
}

}  // namespace
