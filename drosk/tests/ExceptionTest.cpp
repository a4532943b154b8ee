// Exception holders, exception pointer access, message texts, Try and
// Expected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string>

#include "drosk/Exception.h"
#include "drosk/ExceptionHolder.h"
#include "drosk/Expected.h"
#include "drosk/Try.h"

namespace drosk {
namespace {

// The separate texts of Base and Derived let a test see the real type of an exception even when it
// is reached through a Base reference.
struct Base : std::exception {
  const char* what() const noexcept override { return "base"; }
};
struct Derived : Base {
  const char* what() const noexcept override { return "derived"; }
};
// The constructor throws a different type, so the tests can tell a captured constructor failure
// from a finished object.
struct ThrowsOnBuild : std::exception {
  explicit ThrowsOnBuild(int) { throw std::length_error("while building"); }
};

// An empty holder renders as an empty string. A thrown value that isn't a std::exception has no
// message, so just its type name appears.
TEST(ExceptionHolder, WhatRendersClassNameAndMessage) {
  EXPECT_EQ(exception_holder().what(), "");
  EXPECT_EQ(exception_holder(std::runtime_error("x")).what(), "std::runtime_error: x");
  exception_holder fromInt(std::make_exception_ptr(7));
  EXPECT_EQ(fromInt.what(), "int");
  std::ostringstream os;
  os << fromInt << "|" << exception_holder(std::logic_error("y"));
  EXPECT_EQ(os.str(), "int|std::logic_error: y");
}

TEST(ExceptionHolder, HandlersRunInOrderGivenNotByCloseness) {
  exception_holder w(Derived{});
  std::string ran;
  // The first handler that matches wins, as with catch clauses. Base comes first and takes the
  // Derived object, though its virtual what() still says "derived".
  w.handle([&](Base& b) { ran = std::string("base:") + b.what(); },
           [&](Derived&) { ran = "derived"; });
  EXPECT_EQ(ran, "base:derived");
  ran.clear();
  // When no handler matches, the call returns quietly and changes nothing.
  w.handle([&](std::logic_error&) { ran = "logic"; });
  EXPECT_EQ(ran, "");
  EXPECT_TRUE(w.is_compatible_with<Base>());
  EXPECT_FALSE(w.is_compatible_with<std::logic_error>());
}

TEST(ExceptionHolder, ObjectAccessFollowsCatchMatching) {
  std::exception_ptr p = std::make_exception_ptr(Derived{});
  EXPECT_EQ(*detail::exception_ptr_get_type_(p), typeid(Derived));
  EXPECT_EQ(detail::exception_ptr_get_type_(nullptr), nullptr);
  auto* asBase = exception_ptr_get_object<Base>(p);
  ASSERT_NE(asBase, nullptr);
  // The pointer leads to the stored object itself, so the virtual call reaches Derived.
  EXPECT_STREQ(asBase->what(), "derived");
  EXPECT_EQ(exception_ptr_get_object<std::runtime_error>(p), nullptr);
  EXPECT_EQ(detail::exception_ptr_get_object_(nullptr, nullptr), nullptr);

  static const char text[] = "thrown pointer";
  std::exception_ptr ptr = std::make_exception_ptr(static_cast<const char*>(text));
  auto* held = exception_ptr_get_object<const char*>(ptr);
  ASSERT_NE(held, nullptr);
  // Both sides are pointers, so this compares addresses: the same pointer that was thrown is held,
  // not a copy of its text.
  EXPECT_EQ(*held, text);
  // The stored object is a const char*. No const void* object exists to point at, so the result is
  // null.
  EXPECT_EQ(exception_ptr_get_object<const void*>(ptr), nullptr);
  std::string seen;
  exception_holder(ptr).handle([&](const char*& s) { seen = s; });
  EXPECT_EQ(seen, "thrown pointer");
}

TEST(ExceptionHolder, UseCountTracksCopies) {
  std::exception_ptr p = std::make_exception_ptr(std::runtime_error("u"));
  EXPECT_TRUE(exception_ptr_unique(p));
  {
    std::exception_ptr copy = p;
    // Each exception_ptr to the same exception counts once; leaving the inner scope brings the
    // count back to one. A null pointer has a count of 0 and is not unique.
    EXPECT_EQ(exception_ptr_use_count(p), 2u);
    EXPECT_FALSE(exception_ptr_unique(p));
  }
  EXPECT_TRUE(exception_ptr_unique(p));
  EXPECT_FALSE(exception_ptr_unique(nullptr));
  EXPECT_EQ(exception_ptr_use_count(nullptr), 0u);
}

TEST(ExceptionHolder, MoveEmptiesSourceCopyShares) {
  exception_holder a(std::runtime_error("m"));
  exception_holder b = a;
  EXPECT_EQ(exception_ptr_use_count(a.exception_ptr()), 2u);
  // The move hands over the reference held by a, so a ends up empty, while b and c refer to the
  // same exception.
  exception_holder c = std::move(a);
  EXPECT_FALSE(a.has_exception_ptr());
  EXPECT_EQ(b, c);
  try {
    c.raise_exception();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "m");
  }
}

TEST(ExceptionHolderDeathTest, EmptyHolderUseTerminatesWithReport) {
  exception_holder empty;
  // The statement runs in a child process, which is why the test can go on after the termination.
  EXPECT_DEATH(empty.raise_exception(),
               "Cannot use `raise_exception` with an empty drosk::exception_holder");
  EXPECT_DEATH(empty.handle([](std::exception&) {}),
               "Cannot use `handle` with an empty drosk::exception_holder");
}

TEST(DescribeException, Texts) {
  EXPECT_EQ(describeException(std::runtime_error("r")), "std::runtime_error: r");
  // A null pointer has its own text here, unlike an empty holder, whose what() is empty.
  EXPECT_EQ(describeException(std::exception_ptr()), "<unknown exception>");
  EXPECT_EQ(describeException(std::make_exception_ptr(3.5)), "double");
  EXPECT_EQ(describeException(std::make_exception_ptr(Derived{})),
            "drosk::(anonymous namespace)::Derived: derived");
}

TEST(BuildExceptionPtr, BuildsInPlaceOrCapturesConstructorFailure) {
  auto p = build_exception_ptr_fn::make<std::runtime_error>("built");
  ASSERT_TRUE(p);
  EXPECT_TRUE(exception_ptr_unique(p));
  EXPECT_STREQ(exception_ptr_get_object<std::runtime_error>(p)->what(), "built");
  // The constructor throws, so the result holds that std::length_error rather than a
  // ThrowsOnBuild. The caller gets a usable pointer either way and sees no exception.
  auto q = build_exception_ptr_fn::make<ThrowsOnBuild>(1);
  ASSERT_TRUE(q);
  ASSERT_NE(exception_ptr_get_object<std::length_error>(q), nullptr);
  EXPECT_STREQ(exception_ptr_get_object<std::length_error>(q)->what(), "while building");
}

TEST(UncaughtExceptions, CounterAddressSeesUnwinding) {
  EXPECT_EQ(*uncaught_exceptions_ptr(), 0u);
  unsigned seen = 0;
  try {
    // The object is local to the try block, so its destructor runs during unwinding, before the
    // handler is entered. At that moment one exception is in flight, and the destructor records
    // the count.
    struct Report {
      unsigned& out;
      ~Report() { out = *uncaught_exceptions_ptr(); }
    } r{seen};
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(seen, 1u);
}

TEST(ExceptionHelpersDeathTest, TerminateRaisingReportsTheException) {
  EXPECT_DEATH(detail::terminate_raising_<std::runtime_error>(std::string("fatal text")),
               "std::runtime_error.*fatal text");
}

TEST(ExceptionTypes, FixedTexts) {
  EXPECT_STREQ(PolyEmptyAccess().what(), "PolyEmptyAccess");
  EXPECT_STREQ(PolyCastError().what(), "PolyCastError");
  EXPECT_STREQ(OptionalValueMissing().what(), "Empty Optional cannot be unwrapped");
  EXPECT_STREQ(UnsetTryAccess().what(), "Using uninitialized try");
  EXPECT_STREQ(ExpectedValueMissing<void>().what(), "bad expected access");
  EXPECT_STREQ(ExpectedValueMissing<int>(5).what(), "bad expected access");
  EXPECT_STREQ(FormatKeyMissing("k").what(), "format key not found: k");
  EXPECT_THROW(detail::raise_exception_<std::out_of_range>("r"), std::out_of_range);
}

TEST(ExceptionMessageText, LiteralsHeapTextsAndMoves) {
  // Eight more characters take eight more bytes, so the size must follow the text length.
  EXPECT_EQ(exception_message_text::state::allocation_size(0), 24u);
  EXPECT_EQ(exception_message_text::state::allocation_size(8), 32u);
  exception_message_text lit = exception_message_text::literal("static");
  EXPECT_FALSE(lit.is_shared_state());
  EXPECT_STREQ(lit.what(), "static");

  exception_message_text t("hello", 5);
  EXPECT_TRUE(t.is_shared_state());
  EXPECT_EQ(t.size(), 5u);
  exception_message_text empty("", 0);
  EXPECT_STREQ(empty.what(), "");

  exception_message_text moved(std::move(t));
  // A moved-from text must still return a valid empty string, since callers of what() expect a
  // readable pointer.
  EXPECT_STREQ(t.what(), "");
  EXPECT_STREQ(moved.what(), "hello");
  auto& alias = moved;
  // The alias makes this a self-move, which must not release the text.
  moved = std::move(alias);
  EXPECT_STREQ(moved.what(), "hello");
}

// ---- Try ----

struct Counted {
  // The count includes moved-from objects and temporaries, so tests compare against a baseline.
  // Declaring a move constructor also removes the implicit copy, so a Try<Counted> can't be copied
  // by accident.
  static inline int destroyed = 0;
  int v;
  explicit Counted(int x) : v(x) {}
  Counted(Counted&& o) noexcept : v(o.v) {}
  ~Counted() { ++destroyed; }
};

// A Try is empty, holds a value or holds an exception, and asking for the wrong part throws.
// value() on an empty Try gives UnsetTryAccess, while exception() gives TryException unless an
// exception is held.
TEST(Try, StatesAndAccessErrors) {
  Try<int> empty;
  EXPECT_FALSE(empty.hasValue());
  EXPECT_FALSE(empty.hasException());
  EXPECT_THROW(empty.value(), UnsetTryAccess);
  try {
    empty.exception();
    FAIL();
  } catch (const TryException& e) {
    EXPECT_STREQ(e.what(), "Try does not contain an exception");
  }

  Try<int> v(5);
  EXPECT_EQ(*v, 5);
  EXPECT_THROW(v.exception(), TryException);
  EXPECT_EQ(v.tryGetExceptionObject(), nullptr);

  Try<int> e(exception_holder(std::runtime_error("boom")));
  // value() rethrows the stored exception with its own type.
  EXPECT_THROW(e.value(), std::runtime_error);
  ASSERT_NE(e.tryGetExceptionObject(), nullptr);
  EXPECT_STREQ(e.tryGetExceptionObject()->what(), "boom");

  Try<int> thrownInt;
  thrownInt.emplaceException(std::make_exception_ptr(3));
  // An exception is held, but an int is not a std::exception, so there is no such object to
  // return.
  EXPECT_EQ(thrownInt.tryGetExceptionObject(), nullptr);

  Try<Unit> u(Unit{});
  EXPECT_NO_THROW(u.throwIfFailed());
}

TEST(Try, EmplaceExceptionDestroysValueOnceAndSelfMoveIsNoop) {
  Counted::destroyed = 0;
  {
    Try<Counted> t(Counted(4));
    // The temporary and the objects moved from have already been destroyed and counted. Taking the
    // baseline here leaves exactly one destruction for the stored value.
    const int afterBuild = Counted::destroyed;
    t.emplaceException(std::make_exception_ptr(std::logic_error("l")));
    EXPECT_EQ(Counted::destroyed, afterBuild + 1);
    EXPECT_TRUE(t.hasException());
    auto& alias = t;
    t = std::move(alias);
    EXPECT_TRUE(t.hasException());
  }
  Try<std::string> s(std::string("keep"));
  auto& alias = s;
  s = std::move(alias);
  EXPECT_EQ(s.value(), "keep");
  Try<std::string> target;
  target = std::move(s);
  EXPECT_EQ(target.value(), "keep");
  EXPECT_TRUE(s.hasValue());  // the source keeps its state
}

// ---- Expected ----

enum class Code : std::uint8_t { A = 5 };

// Small plain values sit beside the error in a struct. The 16-byte integer is plain but large, so
// it goes into a union, and std::string needs a union that manages construction and destruction.
TEST(Expected, StorageForms) {
  EXPECT_EQ((Expected<int, Code>::kStorageType), expected_detail::StorageType::ePODStruct);
  EXPECT_EQ((Expected<double, Code>::kStorageType), expected_detail::StorageType::ePODStruct);
  EXPECT_EQ((Expected<__int128, Code>::kStorageType), expected_detail::StorageType::ePODUnion);
  EXPECT_EQ((Expected<std::string, Code>::kStorageType), expected_detail::StorageType::eUnion);
}

TEST(Expected, RequireValueCarriesTheError) {
  Expected<int, Code> e = makeUnexpected(Code::A);
  try {
    e.requireValue();
    FAIL();
  } catch (const ExpectedValueMissing<Code>& ex) {
    EXPECT_EQ(ex.error(), Code::A);
    EXPECT_STREQ(ex.what(), "bad expected access");
  }
  // A default-built Expected has neither value nor error, so requireValue throws the void form,
  // which carries no code.
  Expected<int, Code> none;
  EXPECT_THROW(none.requireValue(), ExpectedValueMissing<void>);
  try {
    none.requireValue();
  } catch (const ExpectedValueMissing<Code>&) {
    FAIL() << "an empty Expected carries no error";
  } catch (const ExpectedValueMissing<void>&) {
  }
  Expected<int, Code> v = 3;
  EXPECT_EQ(v.value(), 3);
}

// Steps run while there is a value: 8 becomes 4, 2 and 1. Starting from 6, the first step gives 3
// and the second returns the error because 3 is odd.
TEST(Expected, ChainingPassesErrorsOnAndThrowsThroughOnError) {
  auto half = [](int x) -> Expected<int, Code> {
    if (x % 2) return makeUnexpected(Code::A);
    return x / 2;
  };
  Expected<int, Code> eight = 8;
  EXPECT_EQ(eight.then(half, half, half).value(), 1);
  Expected<int, Code> six = 6;
  auto r = six.then(half, half);
  EXPECT_TRUE(r.hasError());
  EXPECT_EQ(r.error(), Code::A);
  // The error callback throws an exception of its own, and thenOrThrow calls it only when there is
  // an error.
  auto onError = [](Code c) { throw std::runtime_error("code " + std::to_string(int(c))); };
  EXPECT_EQ(eight.thenOrThrow([](int x) { return x + 1; }, onError), 9);
  Expected<int, Code> bad = makeUnexpected(Code::A);
  EXPECT_THROW(bad.thenOrThrow([](int x) { return x; }, onError), std::runtime_error);
}

TEST(Expected, UnionFormSwitchesMembersWithLifetimes) {
  // Value and error have the same type, so the state can't be told from the contents and must be
  // tracked separately.
  Expected<std::string, std::string> e = std::string(40, 'v');
  Expected<std::string, std::string> copy = e;
  EXPECT_EQ(copy.value(), std::string(40, 'v'));
  // Switching from value to error must destroy one string and construct the other in its place, as
  // plain assignment between union members would use an object that isn't alive. The next
  // assignment goes the opposite way.
  copy = Expected<std::string, std::string>(makeUnexpected(std::string(40, 'e')));
  EXPECT_TRUE(copy.hasError());
  EXPECT_EQ(copy.error(), std::string(40, 'e'));
  copy = e;
  EXPECT_EQ(copy.value(), std::string(40, 'v'));
  // Clearing leaves the third state, with neither value nor error.
  copy.clear();
  EXPECT_TRUE(copy.isEmpty());
}

}  // namespace
}  // namespace drosk
