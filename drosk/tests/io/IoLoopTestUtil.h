// Helpers shared by the loop tests: the descriptors a loop opened, a
// request context that names itself, and busy waiting.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

#include "drosk/io/async/RequestContext.h"

namespace drosk::test {

inline std::set<int> openFds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

inline std::string fdTarget(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

struct NamedContext : RequestContext {
  explicit NamedContext(std::string n) : name(std::move(n)) {}
  std::string name;
};

inline std::string currentContextName() {
  auto ctx = std::dynamic_pointer_cast<NamedContext>(RequestContext::saveContext());
  return ctx ? ctx->name : "";
}

inline void busyFor(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

}  // namespace drosk::test
