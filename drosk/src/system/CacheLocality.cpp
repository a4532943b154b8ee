/*
 * Groups CPUs by the caches they share and uses that grouping to map the running CPU to a stripe
 * number, so that threads on nearby CPUs tend to get the same stripe. A topology starts as one row
 * of sharing classes per CPU; the constructor turns the rows into locality ranks, and fillTable
 * scales the ranks into a lookup table for each stripe count. The selector takes its topology from
 * system(), which knows only the CPU count; the sysfs and cpuinfo readers are separate entry
 * points. Selection state is shared by the whole process and counts as ready once its getcpu
 * pointer is set.
 */
#include "drosk/system/CacheLocality.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

#include "drosk/system/AtFork.h"
#include "drosk/system/FileUtil.h"
#include "drosk/system/ThreadId.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk {

// Row c, entry l names the lowest CPU that shares the level l cache with CPU c. Members initialize
// in declaration order, so cpuCount has to be declared ahead of sharingClassesByCpu, or it would
// measure a vector already moved from.
CpuCacheTopology::CpuCacheTopology(std::vector<std::vector<std::size_t>> classesByCpu)
    : cpuCount(classesByCpu.size()), sharingClassesByCpu(std::move(classesByCpu)) {
  for (std::size_t cpu = 0; cpu < cpuCount; ++cpu) {
    const auto& classes = sharingClassesByCpu[cpu];
    if (cachesPerLevel.size() < classes.size()) cachesPerLevel.resize(classes.size());
    for (std::size_t level = 0; level < classes.size(); ++level) {
      // A CPU that is its own class stands for one distinct cache, so each cache is counted once
      // however many CPUs share it.
      if (classes[level] == cpu) ++cachesPerLevel[level];
    }
  }
  std::vector<std::size_t> order(cpuCount);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ca = sharingClassesByCpu[a];
    const auto& cb = sharingClassesByCpu[b];
    if (ca.size() != cb.size()) return ca.size() < cb.size();
    // Comparing from the last level down keeps CPUs with a common outer cache together first, then
    // those with a common inner one. Rows {0,0}, {1,1}, {0,0}, {1,1} give the order 0, 2, 1, 3,
    // hence ranks 0, 2, 1, 3 for CPUs 0 to 3. The CPU number breaks ties, so ranks are unique.
    for (std::size_t i = ca.size(); i-- > 0;) {
      if (ca[i] != cb[i]) return ca[i] < cb[i];
    }
    return a < b;
  });
  localityRankByCpu.resize(cpuCount);
  for (std::size_t i = 0; i < cpuCount; ++i) localityRankByCpu[order[i]] = i;
}

// One cache level shared by everyone, which makes each CPU's rank its own number. Pass at least 1:
// with no CPUs, the fill loop in fillTable would copy empty chunks and not advance.
CpuCacheTopology CpuCacheTopology::uniform(std::size_t n) {
  return CpuCacheTopology(std::vector<std::vector<std::size_t>>(n, std::vector<std::size_t>{0}));
}

// Counts configured CPUs, not just those online, and assumes 32 when sysconf reports an error or
// zero.
CpuCacheTopology CpuCacheTopology::readSystemLocalityInfo() {
  const long n = sysconf(_SC_NPROCESSORS_CONF);
  return uniform(n > 0 ? static_cast<std::size_t>(n) : 32);
}

// Threads may race to build the topology, but one pointer wins the exchange. A loser deletes its
// own copy and returns the winner's, which the failed exchange has loaded into expected with
// acquire ordering. The winner is never freed, so the reference stays valid until exit.
template <template <class> class Atom>
const CpuCacheTopology& CpuCacheTopology::system() {
  static Atom<const CpuCacheTopology*> published{nullptr};
  if (auto* p = published.load(std::memory_order_acquire)) return *p;
  auto* mine = new CpuCacheTopology(readSystemLocalityInfo());
  const CpuCacheTopology* expected = nullptr;
  if (published.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return *mine;
  delete mine;
  return *expected;
}
template const CpuCacheTopology& CpuCacheTopology::system<std::atomic>();

namespace detail {
// Reads the first number of a CPU list: "0-3,8" gives 0 and "12x" throws. The digit test rejects
// the leading spaces and signs that strtoul would accept.
std::size_t parseLeadingNumber(const std::string& text) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (end == s || !std::isdigit(static_cast<unsigned char>(*s)) ||
      (*end != '\0' && *end != '\n' && *end != ',' && *end != '-'))
    throw std::runtime_error(fmt::format("error parsing list '{}'", text));
  return v;
}
}  // namespace detail

namespace {

[[noreturn]] void throwOpenError(const std::string& path, int err) {
  throw std::runtime_error(fmt::format("unexpected error while opening {}: {}", path, std::strerror(err)));
}

// The descriptor, or -1 when the entry does not exist.
int openAt(int dir, const std::string& path, int flags) {
  const int fd = ::openat(dir, path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  // A missing entry is how the sysfs scan finds its end, so it is not an error here, while other
  // failures throw.
  if (fd == -1 && errno != ENOENT) throwOpenError(path, errno);
  return fd;
}

// At most 64 bytes of a small sysfs file; empty when absent or unreadable.
std::string readSmallFile(int dir, const std::string& path) {
  const int fd = openAt(dir, path, 0);
  if (fd == -1) return {};
  char buf[64];
  const ssize_t n = preadNoInt(fd, buf, sizeof(buf), 0);
  closeNoInt(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

CpuCacheTopology CpuCacheTopology::readFromSysfs() { return readFromSysfsTree("/"); }

// The path is appended directly, so root must end in a slash.
CpuCacheTopology CpuCacheTopology::readFromSysfsTree(const std::string& root) {
  const std::string cpuPath = root + "sys/devices/system/cpu";
  const int cpuDir = ::open(cpuPath.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (cpuDir == -1)
    throw std::runtime_error(fmt::format("unable to open sysfs: {}", std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { closeNoInt(fd); }
  } closeCpuDir{cpuDir};

  std::vector<std::vector<std::size_t>> classesByCpu;
  std::size_t maxLevels = 0;
  // Probing consecutive numbers until one has no cache folder keeps a row's index equal to its CPU
  // number, which the constructor relies on.
  for (std::size_t cpu = 0;; ++cpu) {
    const int cacheDir = openAt(cpuDir, fmt::format("cpu{}/cache", cpu), O_DIRECTORY);
    if (cacheDir == -1) break;
    Closer closeCacheDir{cacheDir};
    std::vector<std::size_t> levels;
    grow_capacity_by(levels, maxLevels);
    for (std::size_t index = 0;; ++index) {
      const std::string type = readSmallFile(cacheDir, fmt::format("index{}/type", index));
      if (type.empty()) break;
      // Instruction caches are left out, so a level here means a data or unified cache. The index
      // still advances past them.
      if (type[0] == 'I') continue;
      const std::string list = readSmallFile(cacheDir, fmt::format("index{}/shared_cpu_list", index));
      if (list.empty()) break;
      // The kernel lists CPUs in ascending order, so the first number serves as the class: "2-3"
      // gives 2 for both CPU 2 and CPU 3.
      levels.push_back(detail::parseLeadingNumber(list));
    }
    if (levels.empty()) break;
    maxLevels = std::max(maxLevels, levels.size());
    classesByCpu.push_back(std::move(levels));
  }
  if (classesByCpu.empty()) throw std::runtime_error("unable to load cache sharing info");
  return CpuCacheTopology(std::move(classesByCpu));
}

CpuCacheTopology CpuCacheTopology::readFromProcCpuinfo() {
  // Constructing a stream copies the global locale, so the section covers the construction and is
  // left before the reading begins.
  detail::ForkAwareSection::Inside making(detail::runtimeLocaleSection());
  std::ifstream in("/proc/cpuinfo");
  making.leave();
  if (!in) throw std::runtime_error("unable to open /proc/cpuinfo");
  std::vector<std::string> lines;
  std::string line;
  // The limit of 20000 counts kept lines, not lines read. The first-letter test is a coarse filter
  // that also lets through lines such as "cpu MHz"; the parser ignores those.
  while (lines.size() < 20000 && std::getline(in, line)) {
    if (line.size() > 8191) line.resize(8191);
    if (line.size() > 4 && (line[0] == 'p' || line[0] == 'c')) lines.push_back(line);
  }
  return readFromProcCpuinfoLines(lines);
}

CpuCacheTopology CpuCacheTopology::readFromProcCpuinfoLines(const std::vector<std::string>& lines) {
  constexpr const char* kNoCpus = "no CPUs parsed from /proc/cpuinfo";
  if (lines.empty()) throw std::runtime_error(kNoCpus);
  struct Record {
    std::size_t physical, core, cpu;
  };
  std::vector<Record> records;
  std::size_t physical = 0, core = 0, physicalIds = 0, coreIds = 0, maxCpu = 0;
  auto startsWith = [](const std::string& s, const char* p) { return s.rfind(p, 0) == 0; };
  // Each CPU's block opens with its "processor" line and the ids follow. Reading backwards meets
  // the ids first, so the processor line can complete the record.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string& l = *it;
    if (l.size() <= 4 || (l[0] != 'p' && l[0] != 'c')) continue;
    const auto colon = l.find(':');
    if (colon == std::string::npos || colon + 1 >= l.size()) continue;
    const std::string arg = colon + 2 <= l.size() ? l.substr(colon + 2) : std::string();
    if (startsWith(l, "physical id")) {
      physical = detail::parseLeadingNumber(arg);
      ++physicalIds;
    } else if (startsWith(l, "core id")) {
      core = detail::parseLeadingNumber(arg);
      ++coreIds;
    } else if (startsWith(l, "processor")) {
      const std::size_t cpu = detail::parseLeadingNumber(arg);
      maxCpu = std::max(maxCpu, cpu);
      records.push_back({physical, core, cpu});
    }
  }
  if (records.empty()) throw std::runtime_error(kNoCpus);
  // With CPUs 0, 1 and 3 there are 3 records but maxCpu + 1 is 4, so this throws. It also keeps
  // classes[r.cpu] below in range.
  if (records.size() != maxCpu + 1)
    throw std::runtime_error("offline CPUs not supported for /proc/cpuinfo cache locality source");
  if (physicalIds == 0) throw std::runtime_error("no physical ids found");
  if (coreIds == 0) throw std::runtime_error("no core ids found");
  // Sorting puts the CPUs of one core side by side with the lowest number first, and that number
  // becomes the class.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::tie(a.physical, a.core, a.cpu) < std::tie(b.physical, b.core, b.cpu);
  });
  std::vector<std::vector<std::size_t>> classes(records.size());
  std::size_t coreRep = 0, socketRep = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (i == 0 || r.physical != records[i - 1].physical) socketRep = r.cpu;
    if (i == 0 || r.physical != records[i - 1].physical || r.core != records[i - 1].core)
      coreRep = r.cpu;
    // These lines do not say which caches are shared, so two levels are taken as per core and a
    // third as per socket. If core 0 holds CPUs 0 and 2 and core 1 holds 1 and 3, CPU 3 gets {1,
    // 1, 0}.
    classes[r.cpu] = {coreRep, coreRep, socketRep};
  }
  return CpuCacheTopology(std::move(classes));
}

namespace {
std::atomic<std::uint32_t> gDenseThreadIds{0};
}  // namespace

std::uint32_t DenseThreadId::get() noexcept {
  // Drawn once per thread, starting at 1, and not handed back when the thread ends. Relaxed order
  // is enough because only uniqueness matters.
  thread_local const std::uint32_t id = gDenseThreadIds.fetch_add(1, std::memory_order_relaxed) + 1;
  return id;
}

// The right shifts fold high bits downward, so the 32 bits that are kept also depend on the upper
// half of the input.
std::uint32_t HashingThreadId::hash(std::uint64_t k) noexcept {
  k = ~k + (k << 18);
  k ^= k >> 31;
  k *= 21;
  k ^= k >> 11;
  k += k << 6;
  k ^= k >> 22;
  return static_cast<std::uint32_t>(k);
}

std::uint32_t HashingThreadId::get() noexcept { return hash(getCurrentThreadID()); }

namespace {
int systemGetcpu(unsigned* cpu, unsigned* node, void*) noexcept {
  unsigned c = 0, n = 0;
  const int r = ::getcpu(&c, &n);
  if (cpu) *cpu = c;
  if (node) *node = n;
  return r;
}
}  // namespace

// Tries getcpu once; null tells pickGetcpuFunc to fall back to thread ids.
Getcpu::Func Getcpu::resolveVdsoFunc() noexcept {
  unsigned cpu, node;
  return ::getcpu(&cpu, &node) == 0 ? &systemGetcpu : nullptr;
}

// Row s maps a CPU to a stripe below s by scaling its rank. With 4 CPUs ranked 0, 2, 1, 3 and s =
// 2, the row starts 0, 1, 0, 1. Row 0 is built like row 1, all zeros, so a request for no stripes
// still finds an entry.
void CpuStripeSelectorBase::fillTable(GlobalState& state, const CpuCacheTopology& locality) {
  const std::size_t n = locality.cpuCount;
  const std::size_t m = std::min(n, kMaxCpus);
  for (std::size_t s = 0; s <= kMaxCpus; ++s) {
    const std::size_t r = std::max<std::size_t>(s, 1);
    auto& row = state.table[s];
    for (std::size_t c = 0; c < m; ++c)
      row[c] = static_cast<std::uint8_t>(locality.localityRankByCpu[c] * r / n);
    // Repeats the first m entries to the end of the row, doubling the filled part each time, so
    // CPU numbers past the real count still find a valid stripe.
    for (std::size_t filled = m; filled < kMaxCpus;) {
      const std::size_t chunk = std::min(filled, kMaxCpus - filled);
      std::memcpy(row + filled, row, chunk);
      filled += chunk;
    }
  }
}

void CpuStripeSelectorBase::initialize(GlobalState& state, Getcpu::Func (*pickGetcpuFunc)(),
                                       const CpuCacheTopology& (*system)()) {
  fillTable(state, system());
  // The table must be complete before this store: readers load the pointer with acquire and then
  // read the table without further checks.
  state.getcpu.exchange(pickGetcpuFunc(), std::memory_order_acq_rel);
}

int CpuStripeSelectorBase::degenerateGetcpu(unsigned* cpu, unsigned* node, void*) noexcept {
  if (cpu) *cpu = 0;
  if (node) *node = 0;
  return 0;
}

// A function-local static, so other static initializers can use it before this file's own have
// run.
template <template <class> class Atom>
typename CpuStripeSelector<Atom>::GlobalState& CpuStripeSelector<Atom>::state() noexcept {
  static GlobalState s{};
  return s;
}

template <template <class> class Atom>
Getcpu::Func CpuStripeSelector<Atom>::pickGetcpuFunc() noexcept {
  if (auto f = Getcpu::resolveVdsoFunc()) return f;
  return &ThreadIdGetcpu<DenseThreadId>::getcpu;
}

template <template <class> class Atom>
void CpuStripeSelector<Atom>::initialize(GlobalState& s) {
  CpuStripeSelectorBase::initialize(s, &pickGetcpuFunc, &CpuCacheTopology::system<Atom>);
}

template <template <class> class Atom>
std::size_t CpuStripeSelector<Atom>::current(std::size_t numStripes, GlobalState& s) {
  auto f = s.getcpu.load(std::memory_order_acquire);
  // Covers callers that arrive before the static initializer below has run.
  if (!f) {
    initialize(s);
    f = s.getcpu.load(std::memory_order_acquire);
  }
  unsigned cpu = 0;
  f(&cpu, nullptr, nullptr);
  return s.table[std::min(numStripes, kMaxCpus)][cpu % kMaxCpus];
}

// Does not initialize the state itself, so getcpu must already be set. The cache belongs to the
// thread, not to s, and one getcpu call serves 32 selections: the refresh and 31 countdown steps.
// After a move to another CPU the answer may lag until the next refresh.
template <template <class> class Atom>
std::size_t CpuStripeSelector<Atom>::cachedCurrent(std::size_t numStripes, GlobalState& s) noexcept {
  struct Cache {
    std::uint32_t cpu = 0;
    std::uint32_t countdown = 0;
  };
  thread_local Cache cache;
  if (cache.countdown == 0) {
    unsigned cpu = 0;
    s.getcpu.load(std::memory_order_acquire)(&cpu, nullptr, nullptr);
    cache.cpu = cpu & 0xff;
    cache.countdown = 31;
  } else {
    --cache.countdown;
  }
  return s.table[std::min(numStripes, kMaxCpus)][cache.cpu];
}

template struct CpuStripeSelector<std::atomic>;

namespace {
// Fills the shared state at load time, which cachedCurrent depends on. The test avoids rebuilding
// it if an earlier initializer already called current.
const struct CpuStripeSelectorStaticInit {
  CpuStripeSelectorStaticInit() {
    auto& s = CpuStripeSelector<std::atomic>::state();
    if (!s.getcpu.load()) CpuStripeSelector<std::atomic>::initialize(s);
    (void)CpuStripeSelector<std::atomic>::current(256);
  }
} gCpuStripeSelectorStaticInit;
}  // namespace

const LLCCpuStripeSelector& LLCCpuStripeSelector::get() {
  static const LLCCpuStripeSelector instance;
  return instance;
}
DROSK_MAKE_AT_LOAD(LLCCpuStripeSelector::get());

}  // namespace drosk
