/*
 * Holds what one run shares and makes the costly parts on first use: settings, backend, runtime
 * and stop sources. One mutex guards these parts and it is not recursive, so a method holding it
 * must not call another that locks it; hence the early releases and the `_locked` variant. The
 * free functions at the end supply a context to tool calls and to callers that have none.
 */
#include "core/context.h"

#include <iostream>

#include "adb/mod.h"
#include "tool_runtime.h"
#include "utils/runtime.h"

namespace qlix_lib::core {

Context::Context() : Context(Options{}) {}

// device_ is declared before named_device_, so it takes its copy before options.device is moved
// from; swapping the two members would leave device_ with a moved-from string.
Context::Context(Options options)
    : device_(options.device),
      named_device_(std::move(options.device)),
      format_(options.format),
      out_(options.out != nullptr ? options.out : &std::cout),
      err_(options.err != nullptr ? options.err : &std::cerr),
      request_stop_(std::move(options.stop)),
      runtime_(options.runtime) {}

Context::~Context() = default;

std::shared_ptr<Context> Context::for_single_call(std::stop_token request, std::optional<std::string> device) {
  Options options;
  options.stop = std::move(request);
  options.device = std::move(device);
  auto context = std::make_shared<Context>(std::move(options));
  context->single_call_ = true;
  return context;
}

const Expected<config::Settings, config::SettingsError>& Context::settings() {
  std::lock_guard lock(mu_);
  // An empty list means nothing was loaded yet. Loading under the lock makes concurrent first
  // callers share one read; after an earlier replace_settings the file is never read.
  if (settings_.empty()) settings_.emplace_back(config::Settings::load());
  return settings_.back();
}

config::Settings Context::settings_or_defaults() {
  const auto& loaded = settings();
  return loaded ? *loaded : config::Settings{};
}

void Context::use_stored_default_device() {
  if (device_) return;
  device_ = settings_or_defaults().effective_default_device();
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
  // Checked again because another thread may have built it between the two locks. A failed build
  // is kept too, so later callers get the same error without a new attempt, and settings replaced
  // afterwards do not reach a backend already built.
  if (!backend_) backend_.emplace(adb::create_backend_with_settings(settings, stop_origin_locked()));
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
  {
    std::lock_guard lock(mu_);
    if (request_stop_.stop_possible()) return request_stop_;
    // Once runtime() has run, runtime_ is set and even a single call's context answers with the
    // runtime's token.
    if (single_call_ && runtime_ == nullptr) return own_stop_.get_token();
  }
  return runtime().stop_token();
}

utils::StopOrigin Context::stop_origin() {
  std::lock_guard lock(mu_);
  return stop_origin_locked();
}

utils::StopOrigin Context::stop_origin_locked() {
  if (request_stop_.stop_possible()) return utils::StopOrigin(request_stop_);
  // The run's runtime outlives whatever is made from this context; one of
  // the context's own may not outlive what it is handed to (operations kept
  // beyond the context), so they get a token that nothing requests.
  if (runtime_ != nullptr && own_runtime_ == nullptr) return utils::StopOrigin(*runtime_);
  return utils::StopOrigin(own_stop_.get_token());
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

qlix_tool_runtime::ToolContext tool_context_for_request(std::stop_token request) {
  qlix_tool_runtime::ToolContext tool_context;
  tool_context.own_context = Context::for_single_call(std::move(request));
  tool_context.context = tool_context.own_context.get();
  return tool_context;
}

}  // namespace qlix_lib::core
