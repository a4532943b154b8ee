#include "utils/exit_cleanup.h"

#include "utils/runtime.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace qlix_lib::utils {

namespace {

struct Registry {
  std::mutex mu;
  std::multiset<pid_t> children;
  std::multiset<std::filesystem::path> paths;
  pid_t owner = ::getpid();
};

Registry* registry_instance = nullptr;

// A process forked from ours starts with the registry held by no thread
// (the fork waits for the one holding it) and with none of our children or
// files: they are not its to end or remove.
Registry& registry() {
  static Registry* r = [] {
    registry_instance = new Registry;  // never destroyed: used until _exit
    ::pthread_atfork([] { registry_instance->mu.lock(); }, [] { registry_instance->mu.unlock(); },
                     [] { registry_instance->mu.unlock(); });
    return registry_instance;
  }();
  return *r;
}

// The registry's sets, locked by the caller, emptied first in a process
// forked from the one that filled them.
Registry& own(Registry& r) {
  if (const pid_t now = ::getpid(); r.owner != now) {
    r.children.clear();
    r.paths.clear();
    r.owner = now;
  }
  return r;
}

template <typename Set, typename Value>
void erase_one(Set& set, const Value& value) {
  if (auto it = set.find(value); it != set.end()) set.erase(it);
}

}  // namespace

void register_exit_child(pid_t pid) {
  // Only the interrupt watcher cleans up before a hurried exit.
  Runtime::watch_interrupts();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  own(r).children.insert(pid);
}

void unregister_exit_child(pid_t pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  erase_one(own(r).children, pid);
}

void register_exit_path(const std::filesystem::path& path) {
  // Only the interrupt watcher cleans up before a hurried exit.
  Runtime::watch_interrupts();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  own(r).paths.insert(path);
}

void unregister_exit_path(const std::filesystem::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  erase_one(own(r).paths, path);
}

void run_exit_cleanup() {
  Registry& r = registry();
  std::vector<pid_t> children;
  std::vector<std::filesystem::path> paths;
  {
    std::lock_guard lock(r.mu);
    own(r);
    children.assign(r.children.begin(), r.children.end());
    paths.assign(r.paths.begin(), r.paths.end());
  }
  // Each child leads its own process group; what it started is in it too.
  for (pid_t pid : children) {
    if (::killpg(pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (pid_t pid : children) {
    while (true) {
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got != 0 || std::chrono::steady_clock::now() >= until) break;  // reaped, not ours, or out of time
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The children are gone, so nothing writes into these any more.
  for (const std::filesystem::path& path : paths) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

}  // namespace qlix_lib::utils
