// Demangling (checked against binutils' c++filt), the fatal assertion
// report, bit search, the text hash and small helpers.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "drosk/Bits.h"
#include "drosk/Demangle.h"
#include "drosk/Function.h"
#include "drosk/Diagnostics.h"
#include "drosk/Hash.h"
#include "drosk/SingletonDiagnostics.h"

namespace drosk {
namespace {

// ---- demangling ----

// Lines of `command` fed `input` (one name a line), through a temporary file.
std::vector<std::string> runFilter(const std::string& command, const std::vector<std::string>& input) {
  // A writable array, because mkstemp puts the real name over the X's.
  char path[] = "/tmp/drosk-demangle-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // The stream takes over fd, so the fclose below closes both. It also flushes the names to disk,
  // which must happen before the command reads them.
  FILE* f = fdopen(fd, "w");
  for (const auto& s : input) std::fprintf(f, "%s\n", s.c_str());
  std::fclose(f);
  std::vector<std::string> out;
  // The parentheses make the redirection feed the first command of a pipeline. Without them, in
  // "c++filt | sed ..." the file would go to sed.
  FILE* p = popen(("(" + command + ") < " + path).c_str(), "r");
  EXPECT_NE(p, nullptr);
  // getline allocates this buffer and grows it as needed, reusing it for each line, so it is freed
  // once after the loop.
  char* line = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, p)) > 0) {
    std::string s(line, std::size_t(n));
    // The last line may lack a newline, hence the test. An empty output line is kept as an empty
    // string, so results still match the input by index.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  std::free(line);
  // Waits for the command to end, so the file is removed only when nobody reads it any more.
  pclose(p);
  std::remove(path);
  return out;
}

TEST(Demangle, KnownNames) {
  EXPECT_EQ(demangle(typeid(std::runtime_error).name()), "std::runtime_error");
  EXPECT_EQ(demangle("i"), "int");
  // A null name gives empty text, and text that is not a mangled name comes back unchanged.
  EXPECT_EQ(demangle(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(demangle("not a mangled name"), "not a mangled name");
  char buf[64];
  // The buffer form returns the length without the terminator: 11 for "not mangled".
  EXPECT_EQ(demangle("not mangled", buf, sizeof buf), 11u);
  EXPECT_STREQ(buf, "not mangled");
  EXPECT_TRUE(demangle_build_has_cxxabi());
  EXPECT_TRUE(demangle_build_has_liberty());
}

TEST(Demangle, BufferFormCutsAndReportsFullLength) {
  const std::string longName(2000, 'x');
  EXPECT_EQ(demangle(longName.c_str()), longName);
  char buf[10];
  std::memset(buf, '#', sizeof buf);
  // Works like snprintf: nine characters and a terminator go into the ten bytes, and the result is
  // the full 2000, from which a caller can see the cut.
  EXPECT_EQ(demangle(longName.c_str(), buf, sizeof buf), 2000u);
  EXPECT_EQ(std::string(buf), std::string(9, 'x'));

  char untouched = '#';
  // With size 0 nothing is written, not even a terminator. The 28 is the length of
  // "drosk::demangle(char const*)".
  EXPECT_EQ(demangle("_ZN5drosk8demangleEPKc", &untouched, 0), 28u);
  EXPECT_EQ(untouched, '#');

  const std::string full = demangle("_ZN5drosk8demangleEPKcPcm").toStdString();
  EXPECT_EQ(full, "drosk::demangle(char const*, char*, unsigned long)");
  char small[8];
  // The same rule for a name that really is demangled: seven characters fit in eight bytes, and
  // the full length is still returned.
  EXPECT_EQ(demangle("_ZN5drosk8demangleEPKcPcm", small, sizeof small), full.size());
  EXPECT_EQ(std::string(small), full.substr(0, 7));
}

TEST(Demangle, AgreesWithCxxFiltOnThisBinarysSymbols) {
  // The path uses this process's id because /proc/self, opened by nm, would name nm's own binary.
  // The third column of nm's output is the symbol.
  std::vector<std::string> names =
      runFilter("nm --defined-only /proc/" + std::to_string(getpid()) + "/exe | awk '{print $3}'",
                {});
  std::vector<std::string> mangled;
  // Drops repeated symbols: insert reports false in its second member for a name seen before, so
  // each one is compared once.
  std::set<std::string> seen;
  for (const auto& n : names)
    if (n.rfind("_Z", 0) == 0 && n.find('@') == std::string::npos && n.size() <= 1024 &&
        seen.insert(n).second)
      mangled.push_back(n);  // versioned names (name@VERSION) are not symbols alone
  // Guards against an empty pass: if nm or awk failed, the comparison below would run over nothing
  // and succeed.
  ASSERT_GT(mangled.size(), 500u);
  // Caps the work for large binaries; the first 4000 names in nm's order are kept.
  if (mangled.size() > 4000) mangled.resize(4000);
  // c++filt always prints the standard abbreviations (So, Ss, ...) in full;
  // the library's option word keeps them short. Fold c++filt's long forms.
  const auto expected = runFilter(
      "c++filt | sed"
      " -e 's/std::basic_ostream<char, std::char_traits<char> >/std::ostream/g'"
      " -e 's/std::basic_istream<char, std::char_traits<char> >/std::istream/g'"
      " -e 's/std::basic_iostream<char, std::char_traits<char> >/std::iostream/g'"
      " -e 's/std::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g'",
      mangled);
  // The two lists are compared by index, so a line lost or added in the pipeline must stop the
  // test here.
  ASSERT_EQ(expected.size(), mangled.size());
  std::vector<char> buf(4096);
  for (std::size_t i = 0; i < mangled.size(); ++i) {
    SCOPED_TRACE(mangled[i]);
    // Some instantiations demangle to more than the buffer holds; the
    // buffer form is compared whole, so it gets room for the whole name.
    if (buf.size() <= expected[i].size()) buf.resize(expected[i].size() + 1);
    // Both forms are checked for each symbol: the one that returns a string, and the one that
    // fills the buffer.
    EXPECT_EQ(demangle(mangled[i].c_str()).toStdString(), expected[i]);
    const std::size_t n = demangle(mangled[i].c_str(), buf.data(), buf.size());
    EXPECT_EQ(std::string(buf.data()), expected[i]);
    // A length equal to the expected one also confirms that the buffer form saw the whole name.
    EXPECT_EQ(n, expected[i].size());
  }
}

TEST(Demangle, AgreesWithCxxFiltOnTypeNames) {
  // typeid names are bare type encodings without the _Z prefix, so c++filt needs -t to decode
  // them; otherwise it would leave "i" alone.
  const std::vector<std::string> types = {
      typeid(int).name(), typeid(std::map<std::string, std::vector<int>>).name(),
      typeid(void (*)(int, const char*)).name(), typeid(std::tuple<long, double&>).name(),
      typeid(Function<void()>).name()};
  const auto expected = runFilter("c++filt -t", types);
  ASSERT_EQ(expected.size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(demangle(types[i].c_str()), expected[i]);
}

// ---- fatal assertion report ----

int returnsSeventeen() { return 17; }

// The condition is false (17 is not 1), so this dies. errno is set first because the report has to
// show the value in force when the check fails.
void failWithErrnoAndMessage() {
  errno = EAGAIN;
  DROSK_SAFE_PCHECK(returnsSeventeen() == 1, "code=", 17, "!");
}
void failWithMessageOnly() { DROSK_SAFE_FATAL("only a message"); }
void failWithoutMessage() { DROSK_SAFE_CHECK(returnsSeventeen() == 2); }
// 999 is no known error number, so the report has to use its placeholder name.
void failWithUnknownErrno() {
  errno = 999;
  DROSK_SAFE_PCHECK(returnsSeventeen() == 3);
}

// Each statement runs in a child process that has to die, and its stderr is matched against the
// pattern. The one with both ^ and $ for a failed check fixes the whole report: two newlines,
// condition, message, place, then the errno line.
TEST(DiagnosticsDeathTest, ReportTexts) {
  EXPECT_DEATH(failWithErrnoAndMessage(),
               "^\n\nAssertion failure: returnsSeventeen\\(\\) == 1\nMessage: code=17!\nFile: [^\n]*"
               "SupportTest.cpp\nLine: [0-9]+\nFunction: failWithErrnoAndMessage\n"
               "Error: 11 \\(EAGAIN\\)\n$");
  // With no condition there is one leading newline and no assertion line, and the report ends
  // after the function because no errno was asked for.
  EXPECT_DEATH(failWithMessageOnly(),
               "^\nMessage: only a message\nFile: [^\n]*\nLine: [0-9]+\nFunction: [^\n]*\n$");
  // With no message the file line follows the condition directly.
  EXPECT_DEATH(failWithoutMessage(),
               "^\n\nAssertion failure: returnsSeventeen\\(\\) == 2\nFile: ");
  EXPECT_DEATH(failWithUnknownErrno(), "\nError: 999 \\(<unknown>\\)\n$");
}

TEST(Diagnostics, ErrnoNames) {
  EXPECT_STREQ(detail::errnoName(EAGAIN), "EAGAIN");  // before EWOULDBLOCK
  EXPECT_STREQ(detail::errnoName(EXDEV), "EXDEV");
  EXPECT_STREQ(detail::errnoName(ENOTRECOVERABLE), "ENOTRECOVERABLE");
  // An unknown number gives a fixed text rather than a null pointer, so callers can print the
  // result as it is.
  EXPECT_STREQ(detail::errnoName(999), "<unknown>");
}

// ---- bits ----

TEST(Bits, FindFirstSetMatchesBitByBitScan) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(7);
  unsigned long words[4];
  for (int round = 0; round < 3000; ++round) {
    // A third of the words are zero, and in the others the three-way AND leaves about one bit in
    // eight set. Searches therefore often run across whole empty words.
    for (auto& w : words) w = (rng() % 3 == 0) ? 0 : (rng() & rng() & rng());
    // a lies in 0..256 and b in a..256, so empty ranges and the end of the 256-bit array both
    // occur. The divisor 257 - a is at least 1.
    const std::size_t a = rng() % 257;
    const std::size_t b = a + rng() % (257 - a);
    // Index 256 maps to bit 0 of words + 4, one past the array: valid as an end position, but
    // there is no word to read there.
    auto at = [&](std::size_t i) { return BitIterator(words + i / 64, unsigned(i % 64)); };
    // Stays b when no bit in the range is set, so "not found" has to come back as the end of the
    // range.
    std::size_t expected = b;
    for (std::size_t i = a; i < b; ++i)
      if (words[i / 64] >> (i % 64) & 1) {
        expected = i;
        break;
      }
    ASSERT_EQ(findFirstSet(at(a), at(b)).indexFrom(words), expected) << a << ".." << b;
  }
}

TEST(Bits, AddressBitIndexErrorAndAvx512Probe) {
  // The limit in the text is the number passed in, even 0. A family the function has no name for
  // is printed by number, as with 7.
  struct Case {
    std::size_t bits;
    std::uint8_t family;
    const char* text;
  } cases[] = {{32, AF_INET, "Bit index must be < 32 for addresses of type: AF_INET"},
               {128, AF_INET6, "Bit index must be < 128 for addresses of type: AF_INET6"},
               {0, AF_UNSPEC, "Bit index must be < 0 for addresses of type: AF_UNSPEC"},
               {8, AF_UNIX, "Bit index must be < 8 for addresses of type: AF_UNIX"},
               {32, 7, "Bit index must be < 32 for addresses of type: sa_family_t(7)"}};
  for (const auto& c : cases) {
    try {
      detail::getNthMSBitImplThrow(c.bits, c.family);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_FALSE(detail::hasTrapOnAvx512());
  // Fills in the CPU data that __builtin_cpu_supports reads below.
  __builtin_cpu_init();
  // Both features are required; a CPU with avx512f alone does not count as usable.
  EXPECT_EQ(detail::avx512Usable(),
            __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"));
}

// ---- hashing ----

TEST(Hash, TextHashBranchesAndSignWidening) {
  // All bytes are equal, so the 15 prefixes differ only in length. The lengths lie on both sides
  // of 4, 8, 16, 32, 48 and 96, and each must give its own hash.
  const std::string s(200, 'h');
  std::set<std::uint64_t> distinct;
  for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 8u, 16u, 17u, 32u, 33u, 48u, 49u, 96u, 97u, 200u})
    distinct.insert(hash::textHash(s.data(), n));
  EXPECT_EQ(distinct.size(), 15u);
  // Bytes of 0x80 and above in 1..3-byte texts are sign-widened: the high
  // byte spreads into the bits above it.
  const char hi[] = "\x80";
  const char lo[] = "\x7f";
  // As signed chars these are -128 and 127; their neighbouring bit patterns must not end up with
  // the same hash.
  EXPECT_NE(hash::textHash(hi, 1), hash::textHash(lo, 1));
  detail::StringRangeHash h;
  // The same characters must hash alike whether held by a string or a view, or a lookup by view
  // would miss a string key.
  EXPECT_EQ(h(std::string("abc")), h(std::string_view("abc")));
  EXPECT_EQ(hash::textHash("abc", 3), hash::textHash("abc", 3));
}

TEST(Hash, TupleHasherFoldsFromTheLeft) {
  std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
             std::uint32_t>
      t{1, 2, 3, 4, 5, 6};
  // TupleHasher's number is the last index it folds in. 3 covers the elements 1 to 4, as ((1, 2),
  // 3), 4; 5 goes on from that result with 5 and 6. Folding in another order would give different
  // values.
  const std::uint64_t h3 = hash::hash_128_to_64(hash::hash_128_to_64(hash::hash_128_to_64(1, 2), 3), 4);
  EXPECT_EQ((TupleHasher<3, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                         std::uint64_t, std::uint32_t>()(t)),
            h3);
  EXPECT_EQ((TupleHasher<5, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                         std::uint64_t, std::uint32_t>()(t)),
            hash::hash_128_to_64(hash::hash_128_to_64(h3, 5), 6));
}

TEST(Thunk, MakeAndRuin) {
  // The result is an untyped pointer that the caller owns. ruin must be given the same type, since
  // the pointer carries none, and it accepts null.
  void* p = detail::thunk::make<std::string>();
  EXPECT_TRUE(static_cast<std::string*>(p)->empty());
  detail::thunk::ruin<std::string>(p);
  detail::thunk::ruin<std::string>(nullptr);
  EXPECT_NE(get_return_address(), nullptr);
}

}  // namespace
}  // namespace drosk

// ---- singleton diagnostics ----

namespace drosk {
namespace {

// These types are never used as objects; just their type information goes into the reports. The
// tag appears after a slash in a name unless it is DefaultTag.
struct Service {};
struct OtherTag {};
template <class...>
struct Holder {};

void doubleRegistration() {
  detail::singletonWarnDoubleRegistrationAndAbort({&typeid(Service), &typeid(detail::DefaultTag)});
}
void beforeRegistration() {
  detail::singletonWarnCreateBeforeRegistrationCompleteAndAbort(
      {&typeid(Service), &typeid(OtherTag)});
}

// With the counts 1, 1 used below, the first entry is the key and the second the mapped type. A
// and B share the key int but map to long and char; A and C already differ in the key.
const std::type_info* const kKeysA[] = {&typeid(detail::tag_t<int>), &typeid(detail::tag_t<long>)};
const std::type_info* const kKeysB[] = {&typeid(detail::tag_t<int>), &typeid(detail::tag_t<char>)};
const std::type_info* const kKeysC[] = {&typeid(detail::tag_t<short>), &typeid(detail::tag_t<char>)};
// The one slot that the checks in a process share. Both functions below start with it empty,
// because each runs in its own death-test child.
detail::SingletonDuplicateCheck::Value g_global{};
detail::SingletonDuplicateCheck::Value* globalValue() { return &g_global; }
const std::type_info& kTemplate = typeid(detail::SingletonDuplicateCheck::key_t<Holder>);

// The first call fills the slot, and the repeat matches it. The third has the same key with
// another mapped type, so it ends the process and the report lists both instantiations.
void differingMapped() {
  detail::SingletonDuplicateCheck::Arg first{{&kTemplate, kKeysA, 1, 1}, &globalValue};
  detail::SingletonDuplicateCheck::enforce(first);
  detail::SingletonDuplicateCheck::enforce(first);  // the same again: fine
  detail::SingletonDuplicateCheck::Arg second{{&kTemplate, kKeysB, 1, 1}, &globalValue};
  detail::SingletonDuplicateCheck::enforce(second);
}
// Here the key itself differs, int against short, which gives the other report.
void differingKeys() {
  detail::SingletonDuplicateCheck::Arg first{{&kTemplate, kKeysA, 1, 1}, &globalValue};
  detail::SingletonDuplicateCheck::enforce(first);
  detail::SingletonDuplicateCheck::Arg other{{&kTemplate, kKeysC, 1, 1}, &globalValue};
  detail::SingletonDuplicateCheck::enforce(other);
}

TEST(SingletonDiagnostics, NamesAndThrows) {
  // The default tag is left out of the name; another tag is added after a slash.
  EXPECT_EQ((detail::TypeDescriptor{&typeid(Service), &typeid(detail::DefaultTag)}.name()),
            "drosk::(anonymous namespace)::Service");
  EXPECT_EQ((detail::TypeDescriptor{&typeid(Service), &typeid(OtherTag)}.name()),
            "drosk::(anonymous namespace)::Service/drosk::(anonymous namespace)::OtherTag");
  try {
    detail::singletonThrowNullCreator(typeid(int));
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "nullptr_t should be passed if you want int to be default constructed");
  }
  try {
    detail::singletonThrowGetInvokedAfterDestruction({&typeid(int), &typeid(detail::DefaultTag)});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Raw pointer to a singleton requested after its destruction. Singleton type is: int");
  }
  // innerName gives the type inside the tag_t wrapper, without the wrapper itself.
  EXPECT_EQ(detail::SingletonDuplicateCheck::innerName(typeid(detail::tag_t<long>)), "long");
}

TEST(SingletonDiagnosticsDeathTest, FatalReportsAndDuplicateCheck) {
  // Parentheses in the type names are escaped because the texts are regular expressions.
  EXPECT_DEATH(doubleRegistration(),
               "^\nMessage: Double registration of singletons of the same underlying type; check "
               "for multiple definitions of type drosk::Singleton<drosk::\\(anonymous "
               "namespace\\)::Service>\nFile: ");
  EXPECT_DEATH(beforeRegistration(), "Singleton drosk::\\(anonymous namespace\\)::Service/drosk::"
                                     "\\(anonymous namespace\\)::OtherTag requested before "
                                     "finishRegistration\\(\\) had run[.]\n"
                                     "Call drosk::init from main\\(\\), and request no singleton "
                                     "before main\\(\\) starts[.]\nFile: ");
  EXPECT_DEATH(differingMapped(),
               "Overloaded unique instance over <int, ...> with differing trailing arguments:\n"
               "  drosk::\\(anonymous namespace\\)::Holder<int, long>\n"
               "  drosk::\\(anonymous namespace\\)::Holder<int, char>\n");
  EXPECT_DEATH(differingKeys(), "mismatched unique instance");
}

TEST(ScopeGuardDeathTest, CallbackThatThrowsTerminates) {
  EXPECT_DEATH(
      {
        try {
          // terminate is called while this exception is being handled, so the runtime can still
          // print its text after the guard's own line. Outside a catch block there would be no
          // current exception to describe.
          throw std::runtime_error("from the guard");
        } catch (...) {
          detail::ScopeGuardImplBase::terminate();
        }
      },
      "Terminating: a drosk::ScopeGuard callback threw an exception.\n.*from the guard");
}

}  // namespace
}  // namespace drosk
