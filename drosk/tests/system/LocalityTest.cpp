/*
 * Checks how CPUs are grouped and ranked by the caches they share, and the code that spreads work
 * over stripes. Topologies come from hand-written class lists, a fake sysfs tree, cpuinfo lines
 * and the running machine, and are compared with classes, ranks and cache counts worked out by
 * hand. Uniform topologies then fill the stripe table, whose rows are compared with a formula. The
 * allocator's arenas outlive a single test, so the test of exact offsets takes stripes 1 to 3 and
 * leaves stripe 0 to others.
 */
#include "drosk/system/CacheLocality.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "drosk/memory/CoreAllocator.h"
#include "drosk/synchronization/SharedMutex.h"

namespace drosk {
namespace {

using Classes = std::vector<std::vector<std::size_t>>;

TEST(CpuCacheTopology, UniformModel) {
  const auto u = CpuCacheTopology::uniform(4);
  EXPECT_EQ(u.cpuCount, 4u);
  EXPECT_EQ(u.cachesPerLevel, std::vector<std::size_t>{1});
  EXPECT_EQ(u.localityRankByCpu, (std::vector<std::size_t>{0, 1, 2, 3}));
  const auto& sys = CpuCacheTopology::system();
  EXPECT_EQ(sys.cpuCount, static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_EQ(&sys, &CpuCacheTopology::system());
}

// A class list names, per CPU, its class at each level, nearest level first. Ranking looks at the
// deepest level first, and cachesPerLevel counts the distinct classes at a level. In the socket
// case the last level separates CPUs {0, 3} from {1, 2}, so CPU 3 gets rank 1, directly after CPU
// 0; the distinct classes are {0, 1, 3}, {0, 1, 3} and {0, 1}, hence 3, 3, 2.
TEST(CpuCacheTopology, LocalityOrder) {
  struct Case {
    const char* name;
    Classes classes;
    std::vector<std::size_t> ranks;
    std::vector<std::size_t> cachesPerLevel;
  } cases[] = {
      {"deepest level decides", {{0, 0, 0}, {1, 1, 0}}, {0, 1}, {2, 2, 1}},
      {"fewer levels first", {{0, 0, 0}, {1, 1}}, {1, 0}, {2, 2, 1}},
      // Two sockets of two cores; CPUs 0 and 3 on socket 0.
      {"socket, then core",
       {{0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {3, 3, 0}},
       {0, 2, 3, 1},
       {3, 3, 2}},
      {"ties by number", {{0}, {0}, {0}}, {0, 1, 2}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CpuCacheTopology t(c.classes);
    EXPECT_EQ(t.cpuCount, c.classes.size());
    EXPECT_EQ(t.localityRankByCpu, c.ranks);
    EXPECT_EQ(t.cachesPerLevel, c.cachesPerLevel);
  }
}

// The number must begin at the first character and stop at a comma, a dash, a newline or the end.
// "3 4" therefore fails although it starts with a digit.
TEST(CpuCacheTopology, LeadingNumberOfACpuList) {
  for (const char* ok : {"0-3", "0,4", "0\n", "0"}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(detail::parseLeadingNumber(ok), 0u);
  }
  EXPECT_EQ(detail::parseLeadingNumber("12-15\n"), 12u);
  for (const char* bad : {"x0\n", "", " 1", "3 4", "+1", "-1"}) {
    SCOPED_TRACE(bad);
    try {
      detail::parseLeadingNumber(bad);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("error parsing list '") + bad + "'");
    }
  }
}

// A fake root with a sysfs cache tree: per CPU, per index, (type, list).
struct SysfsTree {
  std::string root;
  SysfsTree() {
    char tmpl[] = "/tmp/drosk-sysfs.XXXXXX";
    root = std::string(mkdtemp(tmpl)) + "/";
  }
  ~SysfsTree() { std::system(("rm -rf '" + root + "'").c_str()); }
  // Creates the cache directory even for an empty index list, which gives a CPU that exists but
  // has no levels. An empty second string leaves out shared_cpu_list. The temporary streams close
  // at the end of their statements, so the files are complete before a reader opens them.
  void add(std::size_t cpu, std::vector<std::pair<std::string, std::string>> indexes) {
    const std::string cache = root + "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cache";
    std::system(("mkdir -p '" + cache + "'").c_str());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      const std::string dir = cache + "/index" + std::to_string(i);
      mkdir(dir.c_str(), 0700);
      std::ofstream(dir + "/type") << indexes[i].first;
      if (!indexes[i].second.empty()) std::ofstream(dir + "/shared_cpu_list") << indexes[i].second;
    }
  }
};

TEST(CpuCacheTopology, SysfsFixture) {
  SysfsTree tree;
  // Two cores with two threads each, one shared last-level cache; the
  // instruction caches do not count.
  const std::vector<std::string> core = {"0-1\n", "0-1\n", "2-3\n", "2-3\n"};
  // The Instruction index is skipped, so three levels remain of four. CPU 3 lists "2-3" twice and
  // then "0-3", and the leading numbers give its classes {2, 2, 0}.
  for (std::size_t cpu = 0; cpu < 4; ++cpu) {
    const std::string l1 = cpu < 2 ? "0-1\n" : "2-3\n";
    tree.add(cpu, {{"Data\n", l1}, {"Instruction\n", l1}, {"Unified\n", l1}, {"Unified\n", "0-3\n"}});
  }
  const auto t = CpuCacheTopology::readFromSysfsTree(tree.root);
  EXPECT_EQ(t.cpuCount, 4u);
  EXPECT_EQ(t.sharingClassesByCpu, (Classes{{0, 0, 0}, {0, 0, 0}, {2, 2, 0}, {2, 2, 0}}));
  EXPECT_EQ(t.cachesPerLevel, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(t.localityRankByCpu, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(CpuCacheTopology, SysfsFixtureEndsAndFails) {
  {
    SysfsTree tree;
    tree.add(0, {{"Data\n", "0\n"}});
    tree.add(1, {{"Data\n", "1\n"}, {"Unified\n", ""}});  // a level without a list ends the levels
    tree.add(2, {});                                      // no levels: the enumeration ends
    // CPU 3 is well formed but lies beyond the gap at CPU 2, so it must not appear in the result.
    tree.add(3, {{"Data\n", "3\n"}});
    const auto t = CpuCacheTopology::readFromSysfsTree(tree.root);
    EXPECT_EQ(t.sharingClassesByCpu, (Classes{{0}, {1}}));
  }
  {
    SysfsTree tree;
    tree.add(0, {{"Data\n", "zero\n"}});
    // The inner handler checks the text and rethrows; without the rethrow, EXPECT_THROW would
    // report that nothing was thrown.
    EXPECT_THROW(
        {
          try {
            CpuCacheTopology::readFromSysfsTree(tree.root);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "error parsing list 'zero\n'");
            throw;
          }
        },
        std::runtime_error);
  }
  {
    SysfsTree tree;
    std::system(("mkdir -p '" + tree.root + "sys/devices/system/cpu'").c_str());
    try {
      CpuCacheTopology::readFromSysfsTree(tree.root);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unable to load cache sharing info");
    }
  }
  try {
    CpuCacheTopology::readFromSysfsTree("/nonexistent/");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unable to open sysfs: No such file or directory");
  }
}

TEST(CpuCacheTopology, ThisMachinesSysfs) {
  if (access("/sys/devices/system/cpu/cpu0/cache/index0/type", R_OK) != 0)
    GTEST_SKIP() << "no sysfs cache information here";
  const auto t = CpuCacheTopology::readFromSysfs();
  std::size_t cpus = 0;
  while (access(("/sys/devices/system/cpu/cpu" + std::to_string(cpus) + "/cache").c_str(), F_OK) == 0)
    ++cpus;
  EXPECT_EQ(t.cpuCount, cpus);
  // A set drops duplicates, so cpuCount entries with a largest value of cpuCount - 1 mean the
  // ranks are a permutation of the CPU numbers.
  std::set<std::size_t> ranks(t.localityRankByCpu.begin(), t.localityRankByCpu.end());
  EXPECT_EQ(ranks.size(), t.cpuCount);
  EXPECT_EQ(*ranks.rbegin(), t.cpuCount - 1);
  for (std::size_t cpu = 0; cpu < t.cpuCount; ++cpu) {
    // A class is the first number of a sharing list that includes the CPU itself. The kernel
    // writes such lists in ascending order, so the class cannot exceed the CPU's number.
    for (std::size_t cls : t.sharingClassesByCpu[cpu]) EXPECT_LE(cls, cpu);
  }
}

TEST(CpuCacheTopology, ThisMachinesCpuinfo) {
  std::ifstream in("/proc/cpuinfo");
  std::size_t processors = 0;
  bool ids = false;
  for (std::string line; std::getline(in, line);) {
    processors += line.rfind("processor", 0) == 0;
    ids |= line.rfind("physical id", 0) == 0;
  }
  if (!ids) GTEST_SKIP() << "no physical ids in this machine's cpuinfo";
  const auto t = CpuCacheTopology::readFromProcCpuinfo();
  EXPECT_EQ(t.cpuCount, processors);
  EXPECT_EQ(t.cachesPerLevel.size(), 3u);
}

// Three levels are derived from the ids: the first two hold the lowest CPU with the same socket
// and core, the third the lowest CPU on the same socket. CPU 3 is core 1 of socket 1, which gives
// {3, 3, 1}. Core id 0 occurs in both sockets, so it identifies a core only together with the
// physical id.
TEST(CpuCacheTopology, CpuinfoLines) {
  const std::vector<std::string> twoSockets = {
      "processor\t: 0", "physical id\t: 0", "core id\t\t: 0",  //
      "processor\t: 1", "physical id\t: 1", "core id\t\t: 0",  //
      "processor\t: 2", "physical id\t: 0", "core id\t\t: 0",  //
      "processor\t: 3", "physical id\t: 1", "core id\t\t: 1",
  };
  const auto t = CpuCacheTopology::readFromProcCpuinfoLines(twoSockets);
  EXPECT_EQ(t.sharingClassesByCpu, (Classes{{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {3, 3, 1}}));

  // CPU numbers must run without gaps: processor 0 followed by 2 counts as an offline CPU.
  struct Case {
    std::vector<std::string> lines;
    const char* error;
  } cases[] = {
      {{}, "no CPUs parsed from /proc/cpuinfo"},
      {{"physical id\t: 0", "core id\t: 0"}, "no CPUs parsed from /proc/cpuinfo"},
      {{"processor\t: 0", "physical id\t: 0", "core id\t: 0", "processor\t: 2", "physical id\t: 0",
        "core id\t: 1"},
       "offline CPUs not supported for /proc/cpuinfo cache locality source"},
      {{"processor\t: 0", "core id\t: 0"}, "no physical ids found"},
      {{"processor\t: 0", "physical id\t: 0"}, "no core ids found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      CpuCacheTopology::readFromProcCpuinfoLines(c.lines);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Row n holds the stripe of each CPU when there are n stripes: rank * n / cpuCount in integer
// arithmetic. CPU numbers past the modelled count wrap round, so with four CPUs column 7 acts as
// CPU 3 and gets 3 * 2 / 4 = 1 in row 2 and 3 * 256 / 4 = 192 in row 256.
TEST(CpuStripeSelector, TableRows) {
  static CpuStripeSelectorBase::GlobalState state;
  CpuStripeSelectorBase::fillTable(state, CpuCacheTopology::uniform(4));
  for (std::size_t c = 0; c < 256; ++c) {
    EXPECT_EQ(state.table[0][c], 0);
    EXPECT_EQ(state.table[1][c], 0);
    EXPECT_EQ(state.table[2][c], (c % 4) / 2) << c;
    EXPECT_EQ(state.table[256][c], (c % 4) * 64) << c;
  }
  // Beyond 256 CPUs each row comes from the first 256, without repetition.
  CpuStripeSelectorBase::fillTable(state, CpuCacheTopology::uniform(300));
  for (std::size_t c = 0; c < 256; ++c) {
    // CPU 255 gets 255 * 256 / 300 = 217 here; in row 3 the stripe changes at CPUs 100 and 200.
    EXPECT_EQ(state.table[256][c], c * 256 / 300) << c;
    EXPECT_EQ(state.table[3][c], c * 3 / 300) << c;
  }
}

TEST(CpuStripeSelector, CurrentStripesStayInRange) {
  using S = CpuStripeSelector<std::atomic>;
  EXPECT_NE(S::state().getcpu.load(), nullptr);  // initialised at load time
  for (std::size_t s : {1u, 2u, 3u, 7u, 256u, 1000u}) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_LT(S::current(s), std::max<std::size_t>(s, 1));
      EXPECT_LT(S::cachedCurrent(s), std::max<std::size_t>(s, 1));
    }
  }
  EXPECT_EQ(S::current(1), 0u);
  // The starting values of 7 make the zeros written by the call visible.
  unsigned cpu = 7, node = 7;
  CpuStripeSelectorBase::degenerateGetcpu(&cpu, &node, nullptr);
  EXPECT_EQ(cpu + node, 0u);
  CpuStripeSelectorBase::degenerateGetcpu(nullptr, nullptr, nullptr);
  EXPECT_EQ(LLCCpuStripeSelector::get().numStripes(), 1u);
  EXPECT_EQ(LLCCpuStripeSelector::get().current(), 0u);
}

// Ids are handed out in order of first use. Each helper thread is joined before the next starts,
// which makes b == a + 1 predictable; overlapping threads could take their ids in either order.
TEST(ThreadNumbers, DenseIdsAreStablePerThreadAndDistinct) {
  const auto mine = DenseThreadId::get();
  EXPECT_GE(mine, 1u);
  EXPECT_EQ(DenseThreadId::get(), mine);
  std::uint32_t a = 0, b = 0;
  std::thread([&] { a = DenseThreadId::get(); }).join();
  std::thread([&] { b = DenseThreadId::get(); }).join();
  EXPECT_EQ(b, a + 1);
  EXPECT_NE(a, mine);
  unsigned cpu = 0, node = 0;
  ThreadIdGetcpu<DenseThreadId>::getcpu(&cpu, &node, nullptr);
  EXPECT_EQ(cpu, mine);
  EXPECT_EQ(node, mine);
  // The hash, worked by hand for small inputs.
  EXPECT_EQ(HashingThreadId::hash(0), 0x2aeaa2abu);
  EXPECT_EQ(HashingThreadId::get(), HashingThreadId::get());
}

// The expected counts are twice the CPU count, rounded up to a power of two and kept between 2 and
// 512: 12 CPUs give 24, then 32, while 300 would need 1024 and stays at 512.
TEST(SharedMutexHelpers, DeferredReaderSlots) {
  struct Case {
    std::size_t cpus;
    std::uint32_t slots;
  } cases[] = {{0, 2}, {1, 2}, {2, 4}, {8, 16}, {12, 32}, {255, 512}, {300, 512}, {100000, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpus);
    EXPECT_EQ(shared_mutex_detail::maxDeferredReadersFor(c.cpus), c.slots);
  }
  std::atomic<std::uint32_t> cache{0};
  const auto v = shared_mutex_detail::getMaxDeferredReadersSlow(cache);
  EXPECT_EQ(cache.load(), v);
  EXPECT_EQ(v, shared_mutex_detail::maxDeferredReadersFor(CpuCacheTopology::system().cpuCount));
  try {
    shared_mutex_detail::throwOperationNotPermitted();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
  }
  try {
    shared_mutex_detail::throwDeadlockWouldOccur();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_deadlock_would_occur);
  }
}

// One more element on a capacity of 10 gives at least 20, not 11. Doubling an empty vector would
// give nothing, so there the requested amount decides. Ten elements plus max_size() more must
// throw.
TEST(GrowCapacityBy, DoublesAndRefusesBeyondMaxSize) {
  std::vector<int> v(10);
  grow_capacity_by(v, 1);
  EXPECT_GE(v.capacity(), 20u);
  std::vector<int> w;
  grow_capacity_by(w, 5);
  EXPECT_GE(w.capacity(), 5u);
  try {
    grow_capacity_by(v, v.max_size());
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "max_size exceeded");
  }
}

// Keeps the low 12 bits, the position inside an aligned 4096-byte block.
std::uintptr_t offsetInBlock(void* p) { return reinterpret_cast<std::uintptr_t>(p) & 4095; }

// Each case uses its own stripe (arena), so the arenas start fresh.
TEST(CoreAllocator, SmallObjectsComeFromPerArenaBlocks) {
  const std::size_t cpus = std::min<std::size_t>(CpuCacheTopology::system().cpuCount, 256);
  if (cpus < 4) GTEST_SKIP() << "needs four arenas";
  // stripe s of cpus stripes is arena s.
  void* a = stripeMalloc(8, cpus, 1);
  void* b = stripeMalloc(8, cpus, 1);
  // Offset 0 is not handed out, so the first 8-byte object sits at 8.
  EXPECT_EQ(offsetInBlock(a), 8u);
  EXPECT_EQ(offsetInBlock(b), 16u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) & ~std::uintptr_t{4095},
            reinterpret_cast<std::uintptr_t>(b) & ~std::uintptr_t{4095});

  // 16-byte objects start 16 in; the one that would sit 128 in moves by 16.
  std::vector<std::uintptr_t> offsets;
  for (int i = 0; i < 9; ++i) offsets.push_back(offsetInBlock(stripeMalloc(16, cpus, 2)));
  EXPECT_EQ(offsets, (std::vector<std::uintptr_t>{16, 32, 48, 64, 80, 96, 112, 144, 160}));

  // A freed object is the next one its class and arena hand out.
  void* c = stripeMalloc(32, cpus, 3);
  stripeFree(c);
  // A request for 30 bytes falls in the 32-byte class, and the 1-byte request below in the 8-byte
  // class, so both get the freed block back.
  EXPECT_EQ(stripeMalloc(30, cpus, 3), c);
  stripeFree(a);
  EXPECT_EQ(stripeMalloc(1, cpus, 1), a);
  stripeFree(nullptr);
}

// stripeFree receives only a pointer, and alignment is something that can tell small objects from
// large ones. Sizes 1 to 64 must therefore stay off multiples of 128.
TEST(CoreAllocator, NoSmallObjectIs128AlignedAndLargeOnesAre) {
  std::vector<void*> small;
  for (int i = 0; i < 2000; ++i) {
    void* p = stripeMalloc(1 + i % 64, 1, 0);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(p) % 128, 0u);
    small.push_back(p);
  }
  void* big = stripeMalloc(100, 1, 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big) % 128, 0u);
  std::memset(big, 1, 128);
  stripeFree(big);
  for (void* p : small) stripeFree(p);
  // Rounding this size up by adding 127 would wrap to 123, a request that could succeed, so it has
  // to be refused.
  EXPECT_THROW(stripeMalloc(SIZE_MAX - 3, 1, 0), std::bad_alloc);
}

TEST(CoreAllocatorDeathTest, GuardMisuseEndsTheProcess) {
  // Each misuse is one FATAL record of the allocator's source file.
  const std::string record = "F[0-9]{4} [0-9:.]+ +[0-9]+ CoreAllocator[.]cpp:[0-9]+[]] Check failed: ";
  // EXPECT_DEATH runs its statement in a child process, so this process survives the abort and
  // keeps its arenas unchanged.
  EXPECT_DEATH(detail::stripeMallocFromGuard(8),
               record + "gStripeAllocatorGuard != nullptr StripeAllocator::allocator called without an active Guard");
  EXPECT_DEATH(
      {
        StripeAllocatorGuard g(2, 1);
        StripeAllocatorGuard h(2, 0);
      },
      record + "gStripeAllocatorGuard == nullptr StripeAllocator::Guard cannot be used recursively");
  EXPECT_DEATH(stripeMalloc(8, 2, 2), "out of");
}

// The guard is declared before the vector, so it is active for each reallocation and is destroyed
// only after the vector has released its memory.
TEST(CoreAllocator, AllocatorAdapterUsesTheGuard) {
  StripeAllocatorGuard g(1, 0);
  std::vector<int, StripeAllocator<int>> v;
  for (int i = 0; i < 100; ++i) v.push_back(i);
  EXPECT_EQ(v[99], 99);
}

}  // namespace
}  // namespace drosk
