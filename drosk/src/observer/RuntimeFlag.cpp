#include "drosk/observer/RuntimeFlag.h"

#include <array>

namespace drosk::observer {

namespace {
std::atomic<FlagsBackendFactory> gFactory{nullptr};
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
  static FlagsBackend* backend = [] {
    std::unique_ptr<FlagsBackend> made;
    if (auto f = gFactory.load()) made = f();
    if (!made) made = std::make_unique<DefaultFlagsBackend>();
    return made.release();
  }();
  return *backend;
}

}  // namespace drosk::observer
