/*
 * Checks the secure byte source and the xoshiro generator by scripting the system source, by
 * comparing with a scalar generator and by forking. FakeSourceScope installs a fake through the
 * peer and puts the previous source back when it ends, while the draws run on a fresh thread so
 * that no bytes buffered earlier reach them. The fork tests send the child's bytes through a pipe
 * and compare them with what the parent draws next. The fake's counters are static, so tests using
 * them must not overlap in one process.
 */
#include "drosk/concurrency/Random.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace drosk {

// Stands outside the unnamed namespace so that it is the one type drosk::RandomTestPeer, which a
// header can name. The returned source is the previous one, and the caller has to put it back.
struct RandomTestPeer {
  static detail::GetrandomFn exchangeSystemSource(detail::GetrandomFn fn) noexcept {
    return Random::exchangeSystemSource(fn);
  }
};

namespace {

// A fake system source handing out 0, 1, 2, … and counting its calls.
struct FakeSource {
  // An unsigned char wraps from 255 to 0, so after two refills of 128 bytes the sequence starts
  // over.
  static inline unsigned char next = 0;
  static inline int calls = 0;
  static inline std::vector<std::size_t> sizes;
  static ssize_t read(void* buf, std::size_t n, unsigned) {
    ++calls;
    sizes.push_back(n);
    auto* p = static_cast<unsigned char*>(buf);
    for (std::size_t i = 0; i < n; ++i) p[i] = next++;
    return static_cast<ssize_t>(n);
  }
};

struct FakeSourceScope {
  detail::GetrandomFn old;
  explicit FakeSourceScope(detail::GetrandomFn fn) : old(RandomTestPeer::exchangeSystemSource(fn)) {
    FakeSource::next = 0;
    FakeSource::calls = 0;
    FakeSource::sizes.clear();
  }
  // Runs on every way out of the test, including the return of a failed ASSERT, so a fake never
  // stays installed for the next test.
  ~FakeSourceScope() { RandomTestPeer::exchangeSystemSource(old); }
};

std::vector<unsigned char> draw(std::size_t n) {
  std::vector<unsigned char> v(n);
  Random::secureRandom(v.data(), n);
  return v;
}

std::vector<unsigned char> iota(unsigned char from, std::size_t n) {
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = from++;
  return v;
}

// A fresh thread has an empty buffer, so each case runs on its own.
template <class F>
void onFreshThread(F f) {
  // The join also orders the thread's writes to the plain static counters before anything the
  // caller reads afterwards.
  std::thread(f).join();
}

TEST(SecureRandom, SmallRequestsShareTheBufferLargeOnesGoDirect) {
  FakeSourceScope fake(&FakeSource::read);
  onFreshThread([] {
    // The refill fetches 128 bytes, 0 to 127; this draw takes 100 and leaves 100 to 127 in the
    // buffer.
    EXPECT_EQ(draw(100), iota(0, 100));
    EXPECT_EQ(FakeSource::sizes, std::vector<std::size_t>{128});
    // 28 buffered bytes, then 72 from a refill.
    auto second = draw(100);
    EXPECT_EQ(std::vector<unsigned char>(second.begin(), second.begin() + 28), iota(100, 28));
    // The second refill holds 128 to 255. Taking 72 of them ends at 199, so 56 bytes remain.
    EXPECT_EQ(std::vector<unsigned char>(second.begin() + 28, second.end()), iota(128, 72));
    EXPECT_EQ(FakeSource::sizes, (std::vector<std::size_t>{128, 128}));
    EXPECT_EQ(draw(128), iota(0, 128));  // direct: 256 wrapped to 0
    EXPECT_EQ(FakeSource::sizes, (std::vector<std::size_t>{128, 128, 128}));
    // Exactly the 56 remaining bytes, 200 to 255, so the buffer is emptied without another read.
    EXPECT_EQ(draw(56), iota(200, 56));  // the buffer was untouched by it
  });
}

TEST(SecureRandom, ShortAndInterruptedReadsAreRetriedFailuresThrow) {
  // Even calls are interrupted and odd calls deliver at most 5 bytes, so 200 bytes take 40
  // interrupted and 40 successful reads. The lambda captures nothing, as it must convert to a
  // function pointer, and borrows FakeSource::calls as its state.
  FakeSourceScope fake([](void* buf, std::size_t n, unsigned) -> ssize_t {
    if (FakeSource::calls++ % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    std::memset(buf, 7, n > 5 ? 5 : n);
    return n > 5 ? 5 : static_cast<ssize_t>(n);
  });
  std::vector<unsigned char> v(200);
  detail::readRandomDevice(v.data(), v.size());
  EXPECT_EQ(v, std::vector<unsigned char>(200, 7));

  // The returned fake can be dropped: the scope object above still holds the original source and
  // restores it.
  RandomTestPeer::exchangeSystemSource([](void*, std::size_t, unsigned) -> ssize_t {
    errno = ENOSYS;
    return -1;
  });
  // With bytes left in the buffer, draw(10) could succeed without asking the source. The exception
  // has to be caught inside the thread, since one leaving it would terminate the process.
  onFreshThread([] {
    try {
      draw(10);
      FAIL() << "a failing source must throw";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOSYS);
    }
  });
}

// What a forked child draws right after the fork, sent back to the parent.
template <class Draw>
std::vector<unsigned char> drawInChild(Draw d, std::size_t n) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    auto v = d();
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // process. The draw must return at least n bytes, because n are written from it.
    _exit(write(p[1], v.data(), n) == static_cast<ssize_t>(n) ? 0 : 1);
  }
  std::vector<unsigned char> v(n);
  EXPECT_EQ(read(p[0], v.data(), n), static_cast<ssize_t>(n));
  waitpid(pid, nullptr, 0);
  close(p[0]);
  close(p[1]);
  return v;
}

TEST(SecureRandom, ParentAndChildNeverShareBufferedBytes) {
  draw(16);  // leaves 112 bytes buffered in this thread
  const auto epoch = detail::randomForkEpoch();
  // If the child kept the inherited buffer, both sides would draw the same 32 of the 112 bytes.
  const auto child = drawInChild([] { return draw(32); }, 32);
  const auto parent = draw(32);
  EXPECT_NE(child, parent);
  EXPECT_EQ(detail::randomForkEpoch(), epoch);
}

TEST(Xoshiro, MatchesTheScalarGeneratorLaneByLane) {
  std::uint64_t words[xoshiro256pp::kStateWords];
  // The multiplier is odd, so the products modulo 2^64 are all distinct and nonzero; a lane mixed
  // up with another would give different output.
  for (std::size_t i = 0; i < xoshiro256pp::kStateWords; ++i) words[i] = 0x9E3779B97F4A7C15ull * (i + 1);
  xoshiro256pp gen(words);
  // 32 scalar generators, one per (group, lane).
  struct Scalar {
    std::uint64_t s[4];
    // k must lie in 1 to 63, as a shift by 64 is undefined.
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next() {
      const std::uint64_t result = rotl(s[0] + s[3], 23) + s[0];
      // Taken from the old s[1], before the steps below change it; their order matters too, since
      // later ones read updated words.
      const std::uint64_t t = s[1] << 17;
      s[2] ^= s[0];
      s[3] ^= s[1];
      s[1] ^= s[2];
      s[0] ^= s[3];
      s[2] ^= t;
      s[3] = rotl(s[3], 45);
      return result;
    }
  } scalar[32];
  for (std::size_t g = 0; g < 8; ++g) {
    for (std::size_t l = 0; l < 4; ++l) {
      // Lanes are interleaved within a group of 16 words. Scalar 5 is group 1, lane 1 and takes
      // words 17, 21, 25 and 29.
      for (std::size_t j = 0; j < 4; ++j) scalar[g * 4 + l].s[j] = words[g * 16 + j * 4 + l];
    }
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t lane = 0; lane < 32; ++lane) {
      const std::uint64_t r = scalar[lane].next();
      // Each 64-bit result comes out as two 32-bit values, low half first, so one round over all
      // lanes is 64 outputs.
      ASSERT_EQ(gen(), static_cast<std::uint32_t>(r)) << round << " " << lane;
      ASSERT_EQ(gen(), static_cast<std::uint32_t>(r >> 32)) << round << " " << lane;
    }
  }
}

TEST(Xoshiro, KnownFirstOutput) {
  // State 1, 2, 3, 4 in lane 0 of group 0: rotl(1 + 4, 23) + 1.
  std::uint64_t words[xoshiro256pp::kStateWords] = {};
  words[0] = 1;
  words[4] = 2;
  words[8] = 3;
  words[12] = 4;
  xoshiro256pp gen(words);
  // rotl(5, 23) is 5 * 8388608 = 41943040, and adding 1 still fits in 32 bits, so the high half
  // that follows is 0.
  EXPECT_EQ(gen(), 41943041u);
  EXPECT_EQ(gen(), 0u);
}

TEST(Xoshiro, SecureGeneratorsDifferAndReseedAfterFork) {
  xoshiro256pp a{SecureSeedSequence{}}, b{SecureSeedSequence{}};
  std::vector<std::uint32_t> va, vb;
  for (int i = 0; i < 70; ++i) {
    va.push_back(a());
    vb.push_back(b());
  }
  EXPECT_NE(va, vb);
  auto& tl = xoshiro256pp::threadLocal();
  // Seeds this thread's generator before the fork, so the child inherits a running state and would
  // repeat the parent's numbers without a reseed.
  tl();
  auto asBytes = [](std::vector<std::uint32_t> v) {
    std::vector<unsigned char> out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  const auto child = drawInChild(
      [&] {
        std::vector<std::uint32_t> v;
        for (int i = 0; i < 8; ++i) v.push_back(xoshiro256pp::threadLocal()());
        return asBytes(v);
      },
      32);
  std::vector<std::uint32_t> parent;
  for (int i = 0; i < 8; ++i) parent.push_back(tl());
  EXPECT_NE(child, asBytes(parent));
}

}  // namespace
}  // namespace drosk
