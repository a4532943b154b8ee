#include "SystemSeam.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace drosk::io_detail {

std::uint64_t osThreadId() noexcept {
  thread_local const std::uint64_t id = std::uint64_t(::syscall(SYS_gettid));
  return id;
}

void setCurrentThreadName(std::string_view name) noexcept {
  char buf[16];
  const std::size_t n = std::min<std::size_t>(name.size(), 15);
  std::copy_n(name.data(), n, buf);
  buf[n] = '\0';
  ::pthread_setname_np(::pthread_self(), buf);
}

std::string threadName(pthread_t thread) {
  char buf[64] = {};
  if (thread == pthread_t{} || ::pthread_getname_np(thread, buf, sizeof buf) != 0) return {};
  return buf;
}

std::string currentThreadName() { return threadName(::pthread_self()); }

namespace {

struct ForkHandler {
  const void* id;
  Function<bool()> prepare;
  Function<void()> parent;
  Function<void()> child;
};

struct ForkRegistry {
  std::mutex mutex;
  std::vector<ForkHandler> handlers;
  // Handlers whose prepare ran in the current fork (in order).
  std::vector<ForkHandler*> prepared;
};

ForkRegistry& forkRegistry() {
  static ForkRegistry* registry = [] {
    auto* r = new ForkRegistry;
    ::pthread_atfork(
        [] {
          ForkRegistry& reg = forkRegistry();
          reg.mutex.lock();
          reg.prepared.clear();
          for (auto& h : reg.handlers)
            if (h.prepare()) reg.prepared.push_back(&h);
        },
        [] {
          ForkRegistry& reg = forkRegistry();
          for (auto it = reg.prepared.rbegin(); it != reg.prepared.rend(); ++it) (*it)->parent();
          reg.mutex.unlock();
        },
        [] {
          ForkRegistry& reg = forkRegistry();
          for (auto it = reg.prepared.rbegin(); it != reg.prepared.rend(); ++it) (*it)->child();
          reg.mutex.unlock();
        });
    return r;
  }();
  return *registry;
}

int& cachedPid() {
  static int pid = [] {
    ::pthread_atfork(nullptr, nullptr, [] { cachedPid() = int(::getpid()); });
    return int(::getpid());
  }();
  return pid;
}

}  // namespace

int processId() noexcept { return cachedPid(); }

void registerForkHandler(const void* id, Function<bool()> prepare, Function<void()> parent,
                         Function<void()> child) {
  ForkRegistry& reg = forkRegistry();
  std::lock_guard lock(reg.mutex);
  reg.handlers.push_back({id, std::move(prepare), std::move(parent), std::move(child)});
}

void unregisterForkHandler(const void* id) {
  ForkRegistry& reg = forkRegistry();
  std::lock_guard lock(reg.mutex);
  std::erase_if(reg.handlers, [id](const ForkHandler& h) { return h.id == id; });
}

void logErrorText(std::string_view text) noexcept {
  std::string line;
  try {
    line.reserve(text.size() + 3);
    line.append("E ").append(text).push_back('\n');
  } catch (...) {
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace drosk::io_detail
