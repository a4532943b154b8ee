// Poly: placement, operations, reference forms and cast errors, over an
// interface shaped like the RPC layer's dynamically typed values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "drosk/Poly.h"

namespace drosk {
namespace {

// Thunks is the table of operations for one held type, thunks() fills it for a concrete T, and
// Interface supplies the members that callers see. A call such as value.empty() goes through
// poly_call with a pointer to the matching Thunks member, and the chosen lambda casts the void
// pointer back to T.
struct IData {
  struct Thunks {
    bool (*empty)(const void*);
    void (*clear)(void*);
    bool (*identical)(const void*, const detail::poly::PolyRoot<IData>&);
  };

  template <class T>
  static bool isEmpty(const T& v) {
    // An == test would also accept -0.0, so floating-point values are compared byte by byte with a
    // zero.
    if constexpr (std::is_floating_point_v<T>) {
      T zero{};
      return std::memcmp(&v, &zero, sizeof v) == 0;  // +0.0 only
    } else if constexpr (std::is_same_v<T, std::string>) {
      return v.empty();
    } else {
      return v == T{};
    }
  }
  template <class T>
  static bool same(const T& a, const T& b) {
    // With ==, a NaN would differ from itself and 0.0f would equal -0.0f; comparing the bytes
    // gives the opposite answer in both cases.
    if constexpr (std::is_floating_point_v<T>) return std::memcmp(&a, &b, sizeof a) == 0;
    else return a == b;
  }

  template <class T, bool Mutable>
  static constexpr Thunks thunks() {
    // The unary plus turns the lambda into a plain function pointer, so both arms of the
    // conditional have a common type. An immutable T gets a null clear entry.
    return Thunks{
        [](const void* p) { return isEmpty(*static_cast<const T*>(p)); },
        Mutable ? +[](void* p) { *static_cast<T*>(p) = T{}; } : nullptr,
        [](const void* p, const detail::poly::PolyRoot<IData>& other) {
          // T is the type held on the left. The right side has to hold the same T, or polyTarget
          // throws instead of the comparison returning false.
          return same(*static_cast<const T*>(p), *other.polyTarget<T>());
        }};
  }

  template <class Self>
  struct Interface {
    bool empty() const { return poly_call(self(), &Thunks::empty); }
    void clear() { poly_call(self(), &Thunks::clear); }
    template <class Other>
    bool identical(const Other& other) const {
      return poly_call(self(), &Thunks::identical, other);
    }

   private:
    // The downcast needs Self to derive from Interface<Self>. clear() also passes through this
    // const reference, so whether it may modify the object is settled by the thunk table.
    const Self& self() const { return static_cast<const Self&>(*this); }
  };
};

using Any = Poly<IData>;

TEST(Poly, PlacementAndOperations) {
  static_assert(sizeof(Any) == 24);
  Any f(0.0f);
  EXPECT_EQ(f.polyVtable()->state, detail::poly::State::InSitu);
  Any s(std::string(40, 's'));
  EXPECT_EQ(s.polyVtable()->state, detail::poly::State::OnHeap);
  EXPECT_EQ(poly_type(s), typeid(std::string));

  Any copy = s;
  EXPECT_NE(&poly_cast<std::string>(copy), &poly_cast<std::string>(s));  // a new string
  const std::string* heapObj = &poly_cast<std::string>(s);
  Any moved = std::move(s);
  EXPECT_EQ(&poly_cast<std::string>(moved), heapObj);  // the pointer moved
  EXPECT_TRUE(poly_empty(s));
  // poly_empty() asks whether anything is held; empty() asks the held object, so it throws when
  // there is none.
  EXPECT_THROW(s.empty(), PolyEmptyAccess);
  EXPECT_THROW(poly_cast<std::string>(s), PolyEmptyAccess);
  EXPECT_EQ(poly_type(s), typeid(void));

  Any i(5);
  Any j = std::move(i);
  EXPECT_TRUE(poly_empty(i));  // in place: the source's object was destroyed
  EXPECT_EQ(poly_cast<int>(j), 5);
  // clear() assigns int{} and keeps the int in place, so j is still engaged and empty() then sees
  // 0.
  j.clear();
  EXPECT_TRUE(j.empty());
  j = Any(std::string("now a string"));
  EXPECT_EQ(poly_cast<std::string>(j), "now a string");
}

TEST(Poly, IdenticalComparesBitsAndRefusesOtherTypes) {
  EXPECT_FALSE(Any(0.0f).identical(Any(-0.0f)));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(Any(nan).identical(Any(nan)));
  EXPECT_FALSE(Any(-0.0).empty());
  EXPECT_TRUE(Any(0.0).empty());
  EXPECT_THROW(Any(int(1)).identical(Any(1LL)), PolyCastError);
  Any one(int(1));
  // A cast must name the exact held type; an int is not widened to long long.
  EXPECT_THROW(poly_cast<long long>(one), PolyCastError);
  EXPECT_TRUE(Any(std::string("ab")).identical(Any(std::string("ab"))));
}

TEST(Poly, ReferenceForms) {
  std::string target = "referred";
  Poly<IData&> ref(target);
  EXPECT_FALSE(ref.empty());
  Poly<IData&> refCopy = ref;  // copies the pointer
  EXPECT_EQ(&poly_cast<std::string>(refCopy), &target);
  refCopy.clear();
  EXPECT_TRUE(target.empty());

  const int constant = 3;
  Poly<const IData&> cref(constant);
  EXPECT_FALSE(cref.empty());
  // A const reference form uses the table built with Mutable false. The call to clear() below
  // still compiles, but must end in an exception and not in a jump through null.
  EXPECT_EQ(cref.polyVtable()->thunks.clear, nullptr);  // no mutable member
  EXPECT_THROW(const_cast<Poly<const IData&>&>(cref).clear(), std::logic_error);

  Any value(std::string("held"));
  Poly<const IData&> fromValue(value);
  // A reference made from a value refers to the object held inside it, not to the Any around it.
  EXPECT_EQ(&poly_cast<const std::string>(fromValue), &poly_cast<std::string>(value));
  EXPECT_NE(value.polyRefTable(0), nullptr);
  EXPECT_NE(value.polyRefTable(2), nullptr);
  EXPECT_EQ(value.polyRefTable(3), nullptr);
  { Poly<IData&&> rref(target); }  // a reference form never destroys the object
  EXPECT_EQ(target, "");
}

}  // namespace
}  // namespace drosk
