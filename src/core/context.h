// The context of one run of a command or of the agent server: what every
// command handler, operation and tool reaches the world through.
//
// The entry builds one, in this order: the output streams, the global
// options (device, output format), the runtime and its stop token. The
// costly members are made on first use and then kept: the settings are read
// once, the device bridge's backend is built once from them. A command that
// never asks for them pays for neither.
//
// Threading: the lazily made members are guarded, so tools that run
// concurrently on the runtime may share one context. What the accessors
// return by reference stays valid for the context's life, whatever is
// replaced meanwhile. The context must outlive every job it was handed to.
#pragma once

#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "adb/backend.h"
#include "config/settings.h"
#include "utils/error.h"
#include "utils/output.h"
#include "utils/runtime.h"

namespace qlix_tool_runtime {
class ToolContext;
}  // namespace qlix_tool_runtime

namespace qlix_lib::core {

class Context {
 public:
  struct Options {
    // The global device option (already falling back to QLIX_DEVICE).
    std::optional<std::string> device;
    utils::output::OutputFormat format = utils::output::OutputFormat::Table;
    // The process runtime; when absent, the context makes one of its own
    // the first time something needs it.
    utils::Runtime* runtime = nullptr;
    // Where results and messages go (standard output and error when absent).
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    // The stop of the one request this context serves (an agent's tool
    // call); when it can stop, it is the context's stop token and the
    // runtime's is never taken.
    std::stop_token stop;
  };

  Context();
  explicit Context(Options options);
  // A context made for a single tool call that came without one, stopped
  // with `request` (the agent request it serves), working on `device`; it
  // makes no runtime for its stop token (see `stop_token`).
  static std::shared_ptr<Context> for_single_call(std::stop_token request = {},
                                                  std::optional<std::string> device = std::nullopt);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The headset the command works on: --device, else QLIX_DEVICE, else
  // ANDROID_SERIAL, else the stored default device once
  // `use_stored_default_device` has run; absent
  // when none is chosen (the only connected headset is then taken).
  const std::optional<std::string>& device() const { return device_; }
  // The device the command line named (--device, else QLIX_DEVICE), before
  // any default device was taken.
  const std::optional<std::string>& named_device() const { return named_device_; }
  // Without a device from the command line, ANDROID_SERIAL, else the stored
  // "default_device" setting, becomes the device (a settings file that
  // cannot be read gives no stored one here; the command meets that failure
  // itself when it reads them).
  // Called once, before the command runs.
  void use_stored_default_device();
  utils::output::OutputFormat format() const { return format_; }
  std::ostream& out() const { return *out_; }
  std::ostream& err() const { return *err_; }

  // The settings file, read the first time it is asked for. A failure to
  // read it is kept too: each caller decides whether it falls back to the
  // defaults or reports it. The reference is to an unchanging snapshot: a
  // later replace installs a new one for later readers and keeps this one.
  const Expected<config::Settings, config::SettingsError>& settings();
  // The settings, or the defaults when they could not be read.
  config::Settings settings_or_defaults();
  // After a command saved new settings: later readers see them (readers
  // that already hold the previous snapshot keep reading it).
  void replace_settings(config::Settings settings);

  // The unbound backend of the device bridge shared by every operation,
  // built on first use from the settings (their defaults when they could
  // not be read).
  [[nodiscard]] Expected<std::shared_ptr<adb::AdbBackend>, adb::AdbError> backend();

  // The runtime on which concurrent work runs.
  utils::Runtime& runtime();
  // Requested when the runtime shuts down or the user interrupts the
  // process. Taking it makes the runtime watch for interrupts, so only code
  // that waits on it should ask. A context made with a request's stop
  // answers with that; a single call's context without either answers
  // with a plain token of its own that nothing requests.
  std::stop_token stop_token();
  // Where waits that were handed no token take their stop from: the
  // request's token, or the run's runtime (`Options::runtime`), its token
  // taken only when such a wait needs it (see `utils::StopOrigin`). A
  // context without either answers with a token that nothing requests, as
  // what it hands this to may outlive it. The backend gets this one.
  utils::StopOrigin stop_origin();

 private:
  utils::StopOrigin stop_origin_locked();  // with mu_ held

  std::optional<std::string> device_;
  std::optional<std::string> named_device_;
  utils::output::OutputFormat format_;
  std::ostream* out_;
  std::ostream* err_;

  bool single_call_ = false;
  std::stop_token request_stop_;

  std::mutex mu_;
  utils::Runtime* runtime_;
  std::unique_ptr<utils::Runtime> own_runtime_;
  std::stop_source own_stop_;
  // Every snapshot handed out, the current one last; a list, so that adding
  // one moves none of the others.
  std::list<Expected<config::Settings, config::SettingsError>> settings_;
  std::optional<Expected<std::shared_ptr<adb::AdbBackend>, adb::AdbError>> backend_;
};

// The settings of `context` (their defaults when they could not be read);
// without a context (code that was handed none, as in tests), the settings
// file as it is now.
config::Settings settings_or_defaults(Context* context);

// The context a tool call runs in: the caller's, or one made for this call
// on first use and kept in the tool context.
Context& context_of(qlix_tool_runtime::ToolContext& tool_context);

// The tool context of one agent request: a context of its own (see
// `Context::for_single_call`) that stops with `request`.
qlix_tool_runtime::ToolContext tool_context_for_request(std::stop_token request);

}  // namespace qlix_lib::core
