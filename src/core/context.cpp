#include "core/context.h"

#include <iostream>

#include "adb/mod.h"
#include "tool_runtime.h"
#include "utils/runtime.h"

namespace qlix_lib::core {

Context::Context() : Context(Options{}) {}

Context::Context(Options options)
    : device_(std::move(options.device)),
      format_(options.format),
      out_(options.out != nullptr ? options.out : &std::cout),
      err_(options.err != nullptr ? options.err : &std::cerr),
      runtime_(options.runtime) {}

Context::~Context() = default;

const Expected<config::Settings, config::SettingsError>& Context::settings() {
  std::lock_guard lock(mu_);
  if (!settings_) settings_.emplace(config::Settings::load());
  return *settings_;
}

config::Settings Context::settings_or_defaults() {
  const auto& loaded = settings();
  return loaded ? *loaded : config::Settings{};
}

void Context::replace_settings(config::Settings settings) {
  std::lock_guard lock(mu_);
  settings_.emplace(std::move(settings));
}

Expected<std::shared_ptr<adb::AdbBackend>, adb::AdbError> Context::backend() {
  {
    std::lock_guard lock(mu_);
    if (backend_) return *backend_;
  }
  // The settings take the same lock: read them outside it.
  const config::Settings settings = settings_or_defaults();
  std::lock_guard lock(mu_);
  if (!backend_) backend_.emplace(adb::create_backend_with_settings(settings));
  return *backend_;
}

utils::Runtime& Context::runtime() {
  std::lock_guard lock(mu_);
  if (runtime_ == nullptr) {
    own_runtime_ = std::make_unique<utils::Runtime>();
    runtime_ = own_runtime_.get();
  }
  return *runtime_;
}

std::stop_token Context::stop_token() { return runtime().stop_token(); }

Context& context_of(qlix_tool_runtime::ToolContext& tool_context) {
  if (tool_context.context == nullptr) {
    tool_context.own_context = std::make_shared<Context>();
    tool_context.context = tool_context.own_context.get();
  }
  return *tool_context.context;
}

}  // namespace qlix_lib::core
