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

namespace qlix_lib::utils {
class Runtime;
}  // namespace qlix_lib::utils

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
  };

  Context();
  explicit Context(Options options);
  // A context made for a single tool call that came without one: it makes
  // no runtime for its stop token (see `stop_token`).
  static std::shared_ptr<Context> for_single_call();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::optional<std::string>& device() const { return device_; }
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
  // that waits on it should ask. A single call's context without a runtime
  // answers with the stop of the request this thread serves (an agent
  // request, or the run's interrupt scope), else with a plain token of its
  // own that nothing requests.
  std::stop_token stop_token();

 private:
  std::optional<std::string> device_;
  utils::output::OutputFormat format_;
  std::ostream* out_;
  std::ostream* err_;

  bool single_call_ = false;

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

}  // namespace qlix_lib::core
