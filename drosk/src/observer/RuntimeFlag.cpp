#include "drosk/observer/RuntimeFlag.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk::observer {

namespace {
std::atomic<FlagsBackendFactory> gFactory{nullptr};
// The backend, made on the first read (the factory may be set until then)
// and never destroyed. The lock is held across the factory's own code: a
// thread a fork left behind may hold it in a child, which only resets it
// and makes a backend of its own (what the lost thread was making is never
// published).
std::atomic<FlagsBackend*> gBackend{nullptr};
ForkAwareMutex gBackendMutex;
}  // namespace

Observer<std::optional<bool>> DefaultFlagsBackend::getFlagObserverBool(std::string_view name) {
  return makeObserver([n = std::string(name)]() -> std::optional<bool> {
    static constexpr std::array<std::string_view, 3> kFalse = {
        "server_header_reject_framed", "server_header_reject_unframed", "server_header_reject_all"};
    for (auto listed : kFalse)
      if (listed == n) return false;
    return std::nullopt;
  });
}

Observer<std::optional<std::int64_t>> DefaultFlagsBackend::getFlagObserverInt64(std::string_view) {
  return makeObserver([]() -> std::optional<std::int64_t> { return std::nullopt; });
}

Observer<std::optional<std::string>> DefaultFlagsBackend::getFlagObserverString(std::string_view) {
  return makeObserver([]() -> std::optional<std::string> { return std::nullopt; });
}

void setFlagsBackendFactory(FlagsBackendFactory factory) noexcept { gFactory.store(factory); }

FlagsBackend& getFlagsBackend() {
  if (auto* made = gBackend.load(std::memory_order_acquire)) return *made;
  std::lock_guard g(gBackendMutex);
  if (auto* made = gBackend.load(std::memory_order_relaxed)) return *made;
  std::unique_ptr<FlagsBackend> made;
  if (auto f = gFactory.load()) made = f();
  if (!made) made = std::make_unique<DefaultFlagsBackend>();
  gBackend.store(made.get(), std::memory_order_release);
  return *made.release();
}

}  // namespace drosk::observer
