#include "devtelemetry/host.h"

#include <mutex>
#include <shared_mutex>

#include <spdlog/sinks/null_sink.h>

namespace devtelemetry::host {
namespace {

std::shared_ptr<spdlog::logger> null_logger(std::string_view target) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string name = "devtelemetry-null:" + std::string(target);
  static std::vector<std::shared_ptr<spdlog::logger>> made;
  for (const auto& l : made) {
    if (l->name() == name) return l;
  }
  auto l = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
  l->set_level(spdlog::level::off);
  made.push_back(l);
  return l;
}

Services defaults() {
  Services s;
  s.logger = null_logger;
  s.data_dir = [] { return std::optional<std::filesystem::path>(); };
  s.current_exe = [] { return std::optional<std::filesystem::path>(); };
  s.spawn_detached = [](const std::filesystem::path&, const std::vector<std::string>&) -> Expected<int> {
    return unexpected(Error("no process launcher installed"));
  };
  s.run_program = [](const std::vector<std::string>&) { return std::optional<ProgramOutput>(); };
  return s;
}

std::shared_mutex& mu() {
  static std::shared_mutex m;
  return m;
}

Services& slot() {
  static Services s = defaults();
  return s;
}

}  // namespace

void install(Services services) {
  Services d = defaults();
  if (!services.logger) services.logger = d.logger;
  if (!services.data_dir) services.data_dir = d.data_dir;
  if (!services.current_exe) services.current_exe = d.current_exe;
  if (!services.spawn_detached) services.spawn_detached = d.spawn_detached;
  if (!services.run_program) services.run_program = d.run_program;
  std::unique_lock lock(mu());
  slot() = std::move(services);
}

const Services& current() {
  std::shared_lock lock(mu());
  return slot();
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto l = current().logger(target);
  return l ? l : null_logger(target);
}

}  // namespace devtelemetry::host
