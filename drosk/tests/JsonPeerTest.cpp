// Interoperation with another JSON implementation: everything the writer
// prints parses there and comes back equal, and JSON pointers resolve the
// same way on both sides.
#include "drosk/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace drosk {
namespace {

// Builds a random document. Up to depth 3 the draw is out of 7 and can pick an array or object;
// from depth 4 it is out of 5, which leaves only scalars and ends the recursion.
dynamic randomValue(std::mt19937_64& rng, int depth) {
  // Each piece is a complete UTF-8 sequence, so any combination stays valid text while still
  // covering characters that need escaping.
  static const char* pieces[] = {"a", "~", "/", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xf0\x9f\x98\x80", " "};
  const auto text = [&] {
    std::string s;
    for (unsigned n = rng() % 5; n; --n) s += pieces[rng() % 10];
    return s;
  };
  switch (rng() % (depth < 4 ? 7 : 5)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<std::int64_t>(rng());
    // An integer from -500000 to 499999 scaled by 2^-40 to 2^39 is always finite and exactly
    // representable, so the value itself cannot be a source of inequality.
    case 3: return std::ldexp(static_cast<double>(rng() % 1000000) - 500000, int(rng() % 80) - 40);
    case 4: return text();
    case 5: {
      dynamic a = dynamic::array();
      for (unsigned n = rng() % 5; n; --n) a.push_back(randomValue(rng, depth + 1));
      return a;
    }
    default: {
      dynamic o = dynamic::object();
      // Two equal random keys overwrite each other, so an object may end up with fewer members
      // than were drawn.
      for (unsigned n = rng() % 5; n; --n) o[text()] = randomValue(rng, depth + 1);
      return o;
    }
  }
}

TEST(JsonPeer, OutputsParseElsewhereAndComeBackEqual) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 500; ++i) {
    const dynamic d = randomValue(rng, 0);
    for (const std::string& text : {toJson(d), toPrettyJson(d)}) {
      SCOPED_TRACE(text);
      nlohmann::json peer;
      ASSERT_NO_THROW(peer = nlohmann::json::parse(text));
      // The peer's own output is read back, so a value it misunderstood would show up here as a
      // difference.
      EXPECT_EQ(parseJson(peer.dump()), d);
    }
  }
}

TEST(JsonPeer, PointersResolveAlike) {
  const char* doc = R"({"a":{"b":[10,{"c~d":true,"e/f":null}]},"":5,"0":[1,2],"x y":"s"})";
  const dynamic ours = parseJson(doc);
  const nlohmann::json peer = nlohmann::json::parse(doc);
  for (const char* ptr : {"", "/", "/a", "/a/b", "/a/b/0", "/a/b/1", "/a/b/1/c~0d", "/a/b/1/e~1f",
                          "/a/b/2", "/a/b/-", "/0", "/0/1", "/0/2", "/x y", "/nope", "/a/nope/c",
                          "/a/b/00", "/a/b/x", "/x y/0"}) {
    SCOPED_TRACE(ptr);
    const nlohmann::json::json_pointer p(ptr);
    bool peerHas = false;
    nlohmann::json peerValue;
    try {
      // at() throws when the pointer leads nowhere, which includes forms such as "-" and "00" on
      // an array.
      peerValue = peer.at(p);
      peerHas = true;
    } catch (const nlohmann::json::exception&) {
    }
    const dynamic* mine = nullptr;
    bool threw = false;
    try {
      // A missing target may come back as null or as an exception. Both leave the pointer null and
      // count as not found; only the failure message tells them apart.
      mine = ours.get_ptr(json_pointer::parse(ptr));
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_EQ(peerHas, mine != nullptr) << (threw ? "threw" : "");
    if (peerHas && mine) {
      EXPECT_EQ(parseJson(peerValue.dump()), *mine);
    }
  }
}

}  // namespace
}  // namespace drosk
