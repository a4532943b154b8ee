// Which CPUs share which caches, and the mapping of the calling thread's
// CPU to one of s stripes, so contended structures can give threads that
// run near each other the same slot and threads far apart different ones.
//
// At run time the locality is the uniform model over the configured
// processors; the readers of the sysfs tree and of /proc/cpuinfo are
// available as operations and throw std::runtime_error when their files
// are absent or malformed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace drosk {

struct CpuCacheTopology {
  std::size_t cpuCount = 0;
  // Per cache level (0 the closest), the number of distinct caches.
  std::vector<std::size_t> cachesPerLevel;
  // Per CPU, its position in the order that keeps CPUs sharing caches
  // next to each other.
  std::vector<std::size_t> localityRankByCpu;
  // Per CPU, per level, the lowest-numbered CPU sharing that cache.
  std::vector<std::vector<std::size_t>> sharingClassesByCpu;

  // Builds the counts and the order from the per-CPU class lists.
  explicit CpuCacheTopology(std::vector<std::vector<std::size_t>> classesByCpu);

  // The process-wide locality, built once (uniform over the configured
  // processors, 32 when the system cannot tell) and never freed.
  template <template <class> class Atom = std::atomic>
  static const CpuCacheTopology& system();
  static CpuCacheTopology readSystemLocalityInfo();
  static CpuCacheTopology uniform(std::size_t n);

  // root is the file system root, ending in "/".
  static CpuCacheTopology readFromSysfs();
  static CpuCacheTopology readFromSysfsTree(const std::string& root);
  static CpuCacheTopology readFromProcCpuinfo();
  static CpuCacheTopology readFromProcCpuinfoLines(const std::vector<std::string>& lines);
};

namespace detail {
// The leading decimal number of a CPU list text ("0-3", "0,4\n"); throws
// std::runtime_error "error parsing list '<text>'" otherwise.
std::size_t parseLeadingNumber(const std::string& text);
}  // namespace detail

// Small per-thread numbers: sequential from 1 in the order threads first
// ask, and a hash of the thread's id.
struct DenseThreadId {
  static std::uint32_t get() noexcept;
};
struct HashingThreadId {
  static std::uint32_t get() noexcept;
  static std::uint32_t hash(std::uint64_t threadId) noexcept;
};

struct Getcpu {
  using Func = int (*)(unsigned* cpu, unsigned* node, void* unused);
  // The system's own getcpu, or null where there is none.
  static Func resolveVdsoFunc() noexcept;
};

// Reports a thread number as both CPU and node.
template <class ThreadId>
struct ThreadIdGetcpu {
  static int getcpu(unsigned* cpu, unsigned* node, void*) noexcept {
    const auto id = ThreadId::get();
    if (cpu) *cpu = id;
    if (node) *node = id;
    return 0;
  }
};

struct CpuStripeSelectorBase {
  static constexpr std::size_t kMaxCpus = 256;
  // Row s serves s stripes (rows 0 and 1 are all 0); getcpu is published
  // last, so a reader that sees it non-null sees the whole table.
  struct GlobalState {
    std::uint8_t table[kMaxCpus + 1][kMaxCpus];
    std::atomic<Getcpu::Func> getcpu;
  };
  static void initialize(GlobalState& state, Getcpu::Func (*pickGetcpuFunc)(),
                         const CpuCacheTopology& (*system)());
  // Fills the table of a given locality (initialize without publishing).
  static void fillTable(GlobalState& state, const CpuCacheTopology& locality);
  static int degenerateGetcpu(unsigned* cpu, unsigned* node, void*) noexcept;
};

template <template <class> class Atom = std::atomic>
struct CpuStripeSelector : CpuStripeSelectorBase {
  static GlobalState& state() noexcept;
  static Getcpu::Func pickGetcpuFunc() noexcept;
  static void initialize(GlobalState& s);
  // The stripe of the calling thread's CPU among numStripes stripes.
  static std::size_t current(std::size_t numStripes, GlobalState& s = state());
  // The same, asking for the CPU only every 32 calls of a thread; the
  // state must be initialised.
  static std::size_t cachedCurrent(std::size_t numStripes, GlobalState& s = state()) noexcept;
};

extern template struct CpuStripeSelector<std::atomic>;

// The selector by last-level cache: one stripe here.
class LLCCpuStripeSelector {
 public:
  static const LLCCpuStripeSelector& get();
  std::size_t numStripes() const noexcept { return numStripes_; }
  std::size_t current() const noexcept { return 0; }

 private:
  std::size_t numStripes_ = 1;
  std::vector<std::uint8_t> stripeByCpu_;
};

// Makes room for n more elements: std::length_error "max_size exceeded"
// past the maximum size; otherwise reserves at least size + n, doubling.
template <class Vector>
void grow_capacity_by(Vector& v, std::size_t n) {
  const auto size = v.size();
  if (v.max_size() - size < n) throw std::length_error("max_size exceeded");
  if (v.capacity() < size + n) v.reserve(std::max(size + n, 2 * size));
}

// The slot count of striped shared pointers: the machine's processors,
// at least 1 and at most MaxSlots, fixed once per process.
template <std::size_t MaxSlots>
struct SlotsConfig {
  static std::size_t slotsFor(std::size_t cpus) noexcept {
    return std::min(std::max<std::size_t>(cpus, 1), MaxSlots);
  }
  static std::size_t get() {
    (void)kMadeAtLoad;
    static const std::size_t n = slotsFor(CpuCacheTopology::system().cpuCount);
    return n;
  }
  // Fixed at load, before any thread exists: a forked child never finds it
  // half-made by a thread it lacks.
  static inline const bool kMadeAtLoad = (get(), true);
};

}  // namespace drosk
