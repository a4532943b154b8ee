// dynamic: value semantics, equality, order and hash across types, element
// access with its errors, conversions, the merge patch, and JSON pointers.
#include "drosk/Conv.h"
#include "drosk/hash/SpookyHashV2.h"
#include "drosk/json/dynamic.h"
#include "drosk/json/json.h"

#include <gtest/gtest.h>

#include "MessageOf.h"

#include <cmath>
#include <limits>

namespace drosk {
namespace {

using testing_support::messageOf;

TEST(Dynamic, NumbersOfBothKindsAreEqualHashAlikeAndFindTheSameKey) {
  const dynamic one(1), oneD(1.0);
  EXPECT_EQ(one, oneD);
  EXPECT_EQ(one.hash(), oneD.hash());
  EXPECT_TRUE(dynamic(1) < dynamic(1.5));
  EXPECT_TRUE(dynamic(7) < dynamic("a"));  // by type: int64 before string
  EXPECT_FALSE(dynamic(std::nan("")) == dynamic(std::nan("")));
  dynamic obj = dynamic::object(1, "x");
  EXPECT_EQ(obj.at(oneD), "x");
  EXPECT_EQ(obj.find(StringPiece("1")), obj.items_end());  // text finds string keys only
  // The text "1" is a different key from the number 1, so this adds a second entry instead of
  // replacing "x".
  obj["1"] = "text";
  EXPECT_EQ(obj.size(), 2U);
  EXPECT_EQ(obj.at(StringPiece("1")), "text");
  EXPECT_EQ(obj.at(1), "x");
}

// Exact values are pinned, so a change to the hash method shows up here. Different types may share
// a hash, as false and the empty array do at 0; equality tells them apart.
TEST(Dynamic, HashConstants) {
  EXPECT_EQ(dynamic().hash(), 0xBAAAAAADU);
  EXPECT_EQ(dynamic(true).hash(), ~std::size_t{0});
  EXPECT_EQ(dynamic(false).hash(), 0U);
  EXPECT_EQ(dynamic::object().hash(), 728775U);
  EXPECT_EQ(dynamic::array().hash(), 0U);
  EXPECT_EQ(dynamic("abc").hash(), hash::SpookyHashV2::Hash64("abc", 3, 0));
  // Objects hash independently of insertion order.
  dynamic a = dynamic::object(), b = dynamic::object();
  for (int i = 0; i < 50; ++i) a[std::to_string(i)] = i;
  // Inserting in reverse order gives the two tables different histories with the same contents.
  for (int i = 49; i >= 0; --i) b[std::to_string(i)] = i;
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(a, b);
  b["7"] = 8;
  EXPECT_NE(a, b);
}

TEST(Dynamic, OrderingObjectsThrowsButEqualityDoesNot) {
  const dynamic obj = dynamic::object();
  // An object on either side of the comparison throws, and the message names 'object' first in
  // both orders.
  EXPECT_EQ(messageOf<TypeError>([&] { (void)(obj < dynamic(1)); }),
            "TypeError: expected dynamic type 'object', but had type 'int64'");
  EXPECT_EQ(messageOf<TypeError>([&] { (void)(dynamic(1) < obj); }),
            "TypeError: expected dynamic type 'object', but had type 'int64'");
  EXPECT_FALSE(obj == dynamic(1));
  // Arrays order lexicographically; a proper prefix is less.
  EXPECT_TRUE(dynamic::array(1, 2) < dynamic::array(1, 2, 0));
  EXPECT_TRUE(dynamic::array(1, "a") < dynamic::array(1, "b"));
  // Values of different types are ordered by type, with null before arrays.
  EXPECT_TRUE(dynamic() < dynamic::array());
  EXPECT_TRUE(dynamic(false) < dynamic(true));
}

TEST(Dynamic, AccessErrors) {
  const dynamic obj = dynamic::object("a", 1);
  const dynamic arr = dynamic::array(1, 2);
  struct Case {
    std::function<void()> f;
    std::string message;
  };
  // A missing key is rendered into the message, whether it is text or a number. An index of -1 is
  // out of range and does not count from the end.
  const Case outOfRange[] = {
      {[&] { obj.at(StringPiece("k")); }, "couldn't find key k in dynamic object"},
      {[&] { obj.at(dynamic(5)); }, "couldn't find key 5 in dynamic object"},
      {[&] { arr.at(dynamic(-1)); }, "out of range in dynamic array"},
      {[&] { arr.at(2); }, "out of range in dynamic array"},
  };
  for (const auto& c : outOfRange) EXPECT_EQ(messageOf<std::out_of_range>(c.f), c.message);
  // An array refuses the index 1.0 although it equals 1, whereas an object accepts a double as a
  // key. A container used as a key gives a TypeError, not a missing-key error.
  const Case typeErrors[] = {
      {[&] { arr.at(dynamic(1.0)); }, "TypeError: expected dynamic type 'int64', but had type 'double'"},
      {[&] { (void)dynamic(3).size(); },
       "TypeError: expected dynamic type 'array/object/string', but had type 'int64'"},
      {[&] { (void)dynamic("s").at(0); },
       "TypeError: expected dynamic type 'object/array', but had type 'string'"},
      {[&] { (void)dynamic().asInt(); },
       "TypeError: expected dynamic type 'int/double/bool/string', but had type 'null'"},
      {[&] { obj.at(dynamic::array()); },
       "TypeError: expected dynamic type 'int/double/bool/string', but had type 'array'"},
      {[&] { (void)arr.get_ptr(StringPiece("a")); },
       "TypeError: expected dynamic type 'object', but had type 'array'"},
  };
  for (const auto& c : typeErrors) EXPECT_EQ(messageOf<TypeError>(c.f), c.message);
  dynamic mutableArr = dynamic::array(1, 2, 3);
  EXPECT_EQ(messageOf<std::out_of_range>([&] { mutableArr[3]; }), "out of range in dynamic array");
  dynamic empty = dynamic::object();
  // On an object, the subscript inserts null under a missing key, so a mere lookup grows it. On an
  // array, as above, it throws.
  EXPECT_TRUE(empty[std::size_t{3}].isNull());
  EXPECT_EQ(empty.size(), 1U);
  EXPECT_TRUE(empty.find(dynamic(3)) != empty.items_end());
  // get_ptr reports an absent element as null, but it still throws when the value has the wrong
  // type.
  EXPECT_EQ(arr.get_ptr(dynamic(5)), nullptr);
  EXPECT_EQ(obj.getDefault("zz", 9), 9);
  EXPECT_EQ(obj.getDefault("a", 9), 1);
}

TEST(Dynamic, GetDefaultMovesOutOfRvalues) {
  dynamic obj = dynamic::object("k", std::string(100, 'x'));
  // Called on an rvalue, getDefault moves the string out of the object. The entry itself stays, so
  // the key can still be looked up afterwards.
  dynamic taken = std::move(obj).getDefault("k");
  EXPECT_EQ(taken.size(), 100U);
  EXPECT_EQ(obj.at(StringPiece("k")).size(), 0U);  // moved out, still a string
}

TEST(Dynamic, Conversions) {
  EXPECT_EQ(dynamic("true").asBool(), true);
  EXPECT_EQ(dynamic("0").asBool(), false);
  EXPECT_THROW(dynamic("maybe").asBool(), CheckedCastError);
  // NaN is not equal to zero, so it counts as true.
  EXPECT_TRUE(dynamic(std::nan("")).asBool());
  EXPECT_THROW(dynamic().asBool(), TypeError);
  EXPECT_EQ(dynamic(2.0).asInt(), 2);
  try {
    (void)dynamic(2.5).asInt();
    ADD_FAILURE();
  } catch (const CheckedCastError& e) {
    EXPECT_EQ(e.errorCode(), CheckedCastCode::ARITH_PRECISION_LOSS);
  }
  // 2^53 + 1 is the first positive integer without an exact double.
  EXPECT_THROW(dynamic(std::int64_t{(1LL << 53) + 1}).asDouble(), CheckedCastError);
  EXPECT_EQ(dynamic(0.5).asString(), "0.5");
  EXPECT_EQ(dynamic(1e21).asString(), "1E21");
  EXPECT_EQ(dynamic(true).asString(), "1");
  EXPECT_EQ(dynamic(-12).asString(), "-12");
  EXPECT_EQ(dynamic(" 42 ").asInt(), 42);
  // An unsigned value beyond the signed range is refused, not wrapped.
  EXPECT_THROW(dynamic(std::uint64_t{1} << 63), CheckedCastError);
  // INT64_MAX is the largest unsigned value accepted; 2^63, one more, throws above.
  EXPECT_EQ(dynamic(std::uint64_t{INT64_MAX}).getInt(), INT64_MAX);
}

TEST(Dynamic, MoveLeavesAnEmptyPayloadOfTheSameType) {
  dynamic a = dynamic::array(1, 2);
  dynamic b = std::move(a);
  EXPECT_TRUE(a.isArray());
  EXPECT_EQ(a.size(), 0U);
  dynamic& self = b;
  // Self-assignment by copy and then by move must keep the payload. Releasing the old contents
  // before taking the new ones would lose both.
  b = self;
  b = std::move(self);
  EXPECT_EQ(b, dynamic::array(1, 2));
  // Assigning an element of a value to the value itself.
  dynamic nested = dynamic::array(dynamic::array(1, dynamic::array(2)), 3);
  // The source lives inside the value being replaced, so it has to be secured before the old array
  // is destroyed. The object and move cases below need the same care.
  nested = nested[0];
  EXPECT_EQ(nested, dynamic::array(1, dynamic::array(2)));
  dynamic obj = dynamic::object("inner", dynamic::object("x", 1));
  obj = obj["inner"];
  EXPECT_EQ(obj, dynamic::object("x", 1));
  dynamic moved = dynamic::object("inner", dynamic::object("x", 1));
  moved = std::move(moved["inner"]);
  EXPECT_EQ(moved, dynamic::object("x", 1));
  dynamic movedArr = dynamic::array(dynamic::array(1, 2), 3);
  movedArr = std::move(movedArr[0]);
  EXPECT_EQ(movedArr, dynamic::array(1, 2));
  obj = nullptr;
  EXPECT_TRUE(obj.isNull());
}

TEST(Dynamic, MergePatch) {
  const dynamic src = parseJson(R"({"a":1,"b":{"c":1,"d":2}})");
  const dynamic dst = parseJson(R"({"a":1,"b":{"c":2,"d":2},"e":3})");
  // The patch holds just the differences: "a" and "d" are equal and left out, "c" changed inside a
  // nested object, and "e" is new.
  EXPECT_EQ(make_merge_patch(src, dst), parseJson(R"({"b":{"c":2},"e":3})"));
  // A key missing from the target is written as null, which means removal.
  EXPECT_EQ(make_merge_patch(parseJson(R"({"a":1})"), dynamic::object()), parseJson(R"({"a":null})"));
  // When the two sides aren't both objects, the patch is the target itself.
  EXPECT_EQ(make_merge_patch(dynamic(1), dynamic::array(1)), dynamic::array(1));
  EXPECT_EQ(make_merge_patch(src, src), dynamic::object());
}

TEST(JsonPointer, Parse) {
  EXPECT_TRUE(json_pointer::parse("").tokens().empty());
  // Each slash starts a token, so "/" has one empty token, while the empty string has none.
  EXPECT_EQ(json_pointer::parse("/").tokens(), std::vector<std::string>{""});
  EXPECT_EQ(json_pointer::parse("/a//b").tokens(), (std::vector<std::string>{"a", "", "b"}));
  // The text "~0" stands for "~", and the "1" after it is plain. Unescaping "~0" first and "~1" in
  // a second pass would wrongly give "/".
  EXPECT_EQ(json_pointer::parse("/~01").tokens(), std::vector<std::string>{"~1"});
  EXPECT_EQ(json_pointer::parse("/a~1b").tokens(), std::vector<std::string>{"a/b"});
  EXPECT_EQ(messageOf<json_pointer::parse_exception>([] { json_pointer::parse("a"); }),
            "non-empty JSON pointer string does not start with '/'");
  for (const char* bad : {"/a~2", "/a~", "/~"}) {
    EXPECT_EQ(messageOf<json_pointer::parse_exception>([&] { json_pointer::parse(bad); }),
              "Invalid escape sequence in JSON pointer string")
        << bad;
  }
  // Prefixes are compared token by token, and the empty pointer is a prefix of "/x".
  EXPECT_TRUE(json_pointer::parse("").is_prefix_of(json_pointer::parse("/x")));
  EXPECT_TRUE(json_pointer::parse("/a").is_prefix_of(json_pointer::parse("/a/b")));
  EXPECT_FALSE(json_pointer::parse("/a/b").is_prefix_of(json_pointer::parse("/a")));
  EXPECT_FALSE(json_pointer::parse("/a/c").is_prefix_of(json_pointer::parse("/a/b")));
}

TEST(JsonPointer, Resolution) {
  using Code = dynamic::JsonPointerResolutionErrorCode;
  const dynamic arr = dynamic::array(10, 11);
  struct Case {
    const char* ptr;
    int value;  // -1: error
    Code code;
    std::uint64_t tokenIndex;
  };
  // A space before an index is tolerated, but a plus sign is not. "-" names the place after the
  // last element, so "/-" reports WANTS_APPEND, and "/-/x" fails at token 1 because nothing exists
  // there to enter. "/0/a" also fails at token 1, as element 0 is a number. The code of a
  // successful row is not checked.
  const Case cases[] = {
      {"/0", 10, Code::OTHER, 0},
      {"/ 1", 11, Code::OTHER, 0},
      {"/2", -1, Code::INDEX_OUT_OF_BOUNDS, 0},
      {"/-", -1, Code::WANTS_APPEND, 0},
      {"/-/x", -1, Code::POINTER_PAST_END, 1},
      {"/01", -1, Code::INDEX_LEADING_ZERO, 0},
      {"/x", -1, Code::INDEX_NOT_NUMERIC, 0},
      {"/+1", -1, Code::INDEX_NOT_NUMERIC, 0},
      {"/0/a", -1, Code::NOT_CONTAINER, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ptr);
    auto r = arr.try_get_ptr(json_pointer::parse(c.ptr));
    if (c.value >= 0) {
      ASSERT_TRUE(r.hasValue());
      EXPECT_EQ(*r.value().value, c.value);
      EXPECT_EQ(r.value().parent, &arr);
    } else {
      ASSERT_TRUE(r.hasError());
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().tokenIndex, c.tokenIndex);
    }
  }
  // An index beyond the end is an ordinary miss and gives null, while a malformed index such as
  // "01" throws.
  EXPECT_EQ(arr.get_ptr(json_pointer::parse("/2")), nullptr);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { arr.get_ptr(json_pointer::parse("/01")); }),
            "leading zero not allowed when indexing arrays");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { arr.get_ptr(json_pointer::parse("/x")); }),
            "array index is not numeric");
  EXPECT_THROW(dynamic(1).get_ptr(json_pointer::parse("/a")), TypeError);

  const dynamic doc = parseJson(R"({"a":{"b":[0,{"c":true}]},"":5})");
  auto r = doc.try_get_ptr(json_pointer::parse("/a/b/1/c"));
  ASSERT_TRUE(r.hasValue());
  EXPECT_EQ(*r.value().value, true);
  EXPECT_EQ(std::string(r.value().parentKey.data(), r.value().parentKey.size()), "c");
  // The last step used the key "c"; the index 1 matches the array step before it.
  EXPECT_EQ(r.value().parentIndex, 1U);
  EXPECT_EQ(*doc.get_ptr(json_pointer::parse("/")), 5);
  // An empty pointer resolves to the document itself, not to a copy or to the empty key.
  EXPECT_EQ(doc.get_ptr(json_pointer::parse("")), &doc);
  auto miss = doc.try_get_ptr(json_pointer::parse("/a/zz"));
  ASSERT_TRUE(miss.hasError());
  EXPECT_EQ(miss.error().code, Code::KEY_NOT_FOUND);
  // The error points to the last value reached before the miss, so a caller can see where the path
  // broke off.
  EXPECT_EQ(miss.error().context, &doc.at(StringPiece("a")));
}

TEST(JsonPointer, ParentKeyOutlivesThePointer) {
  const dynamic doc = parseJson(R"({"key":{"inner":1}})");
  dynamic::json_pointer_resolved_value r;
  {
    // The pointer and its tokens are destroyed at the end of this statement, so parentKey must not
    // refer to them.
    auto res = doc.try_get_ptr(json_pointer::parse("/key/inner"));  // a temporary pointer
    ASSERT_TRUE(res.hasValue());
    r = res.value();
  }
  EXPECT_EQ(std::string(r.parentKey.data(), r.parentKey.size()), "inner");
}

}  // namespace
}  // namespace drosk
