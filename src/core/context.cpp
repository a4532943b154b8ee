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

std::shared_ptr<Context> Context::for_single_call() {
  auto context = std::make_shared<Context>();
  context->single_call_ = true;
  return context;
}

const Expected<config::Settings, config::SettingsError>& Context::settings() {
  std::lock_guard lock(mu_);
  if (settings_.empty()) settings_.emplace_back(config::Settings::load());
  return settings_.back();
}

config::Settings Context::settings_or_defaults() {
  const auto& loaded = settings();
  return loaded ? *loaded : config::Settings{};
}

void Context::replace_settings(config::Settings settings) {
  std::lock_guard lock(mu_);
  settings_.emplace_back(std::move(settings));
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

std::stop_token Context::stop_token() {
  if (single_call_) {
    if (std::stop_token request = utils::ambient_stop_token(); request.stop_possible()) return request;
    std::lock_guard lock(mu_);
    if (runtime_ == nullptr) return own_stop_.get_token();
  }
  return runtime().stop_token();
}

config::Settings settings_or_defaults(Context* context) {
  if (context != nullptr) return context->settings_or_defaults();
  return Context().settings_or_defaults();
}

Context& context_of(qlix_tool_runtime::ToolContext& tool_context) {
  if (tool_context.context == nullptr) {
    tool_context.own_context = Context::for_single_call();
    tool_context.context = tool_context.own_context.get();
  }
  return *tool_context.context;
}

}  // namespace qlix_lib::core
