/*
 * Answers boolean runtime flag queries through one process-wide backend, built on first use by the
 * registered factory, or by the default class when no factory is set or it returns null.
 */
#include "drosk/observer/RuntimeFlag.h"

#include <array>

namespace drosk::observer {

namespace {
std::atomic<FlagsBackendFactory> gFactory{nullptr};
}  // namespace

std::optional<bool> DefaultFlagsBackend::getFlagBool(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kFalse = {
      "server_header_reject_framed", "server_header_reject_unframed", "server_header_reject_all"};
  for (auto n : kFalse)
    if (n == name) return false;
  return std::nullopt;
}

void setFlagsBackendFactory(FlagsBackendFactory factory) noexcept { gFactory.store(factory); }

FlagsBackend& getFlagsBackend() {
  // Built once, so a factory stored later is not consulted; the released pointer is never deleted.
  static FlagsBackend* backend = [] {
    std::unique_ptr<FlagsBackend> made;
    if (auto f = gFactory.load()) made = f();
    if (!made) made = std::make_unique<DefaultFlagsBackend>();
    return made.release();
  }();
  return *backend;
}

}  // namespace drosk::observer
