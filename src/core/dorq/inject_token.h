// Accounts in the running simulator: adds the user's two accounts (the
// account token as "com.zelt", the store profile token as "com.ambrel"),
// lists them or removes them, through the simulator's account content
// provider.
//
// Each step is one `content call …` line run by the simulator's shell. The
// line reaches the device on the standard input of `adb -s SERIAL shell`,
// never as an argument, so no token shows in the argument list of a process
// on this computer; logs carry a token's length only. Accounts are added
// only to an emulator (an "emulator-N" serial whose ro.kernel.qemu is 1)
// unless the caller allows another device explicitly.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/runner.h"
#include "config/settings.h"
#include "utils/error.h"
#include "utils/output.h"
#include "utils/subprocess.h"

namespace qlix_lib::core::dorq::inject_token {

inline constexpr const char* kProviderUri = "content://com.ambrel.sorvane.auth.test";

struct ContentCallResult {
  std::string method;
  std::optional<std::string> account_type;
  bool success = false;
  std::string output;

  nlohmann::ordered_json to_json() const;
};

struct InjectTokenResult final : utils::output::TableRow {
  bool success = false;
  std::string serial;
  std::vector<std::string> account_types{"com.zelt", "com.ambrel"};
  std::vector<ContentCallResult> details;
  std::string message;

  std::vector<std::string> headers() const override;
  std::vector<std::string> row() const override;
  std::string plain_row() const override { return message; }
  nlohmann::ordered_json to_json() const override;
};

// The value as one word of a device shell line: in single quotes, each
// single quote written as '\''.
std::string shell_escape(std::string_view value);

// The command lines of the four provider methods.
std::string add_account_command(const std::string& display_name, const std::string& account_type,
                                const std::string& token, const std::string& user_id, bool claim_device);
std::string get_accounts_command(const std::string& account_type);
std::string sync_accounts_command();
std::string remove_account_command(const std::string& account_type);

// Judges one finished call: success when it exited 0 and its output (stdout
// then stderr, lossy UTF-8, trimmed) holds no "Error".
ContentCallResult judge_call(std::string method, std::optional<std::string> account_type, const utils::RunResult& run);

// The simulator's serial among `adb devices -l` output. Without `serial`:
// the one line holding "orvex" (errors for none or several); with it: that
// serial when adb lists it.
[[nodiscard]] Expected<std::string> pick_emulator(std::string_view devices_output,
                                                  const std::optional<std::string>& serial);

// The summary lines of the three modes.
std::string inject_message(const std::string& serial, const std::vector<ContentCallResult>& details, bool success);

// Every step that reaches the simulator runs the adb that `settings` (the
// run's) and the simulator's search find (see `status::resolve_adb_path`),
// and ends early ("Interrupted", the adb child killed and reaped) when
// `cancel` is requested.
[[nodiscard]] Expected<std::string> find_dorq_emulator(const config::Settings& settings,
                                                       const std::optional<std::string>& serial,
                                                       std::stop_token cancel = {});
// Runs `command_line` in the device shell of `serial`, the line fed on
// standard input.
[[nodiscard]] Expected<utils::RunResult> adb_shell(const config::Settings& settings, const std::string& serial,
                                                   const std::string& command_line, const std::string& method,
                                                   std::stop_token cancel = {});
// True when `serial` is an emulator: "emulator-N" and ro.kernel.qemu = 1.
// A property read that fails is no answer: it fails with the device's words.
[[nodiscard]] Expected<bool> is_emulator(const config::Settings& settings, const std::string& serial,
                                         std::stop_token cancel = {});
// What the read of ro.kernel.qemu on `serial` says: "1" is an emulator, any
// other value is not. A read that did not run, ended non-zero or whose
// stream was cut fails with what the device (or adb) said.
[[nodiscard]] Expected<bool> emulator_answer(const std::string& serial, const adb::AdbResult<adb::DeviceRun>& read);

[[nodiscard]] Expected<std::string> resolve_account_token(const std::optional<std::string>& override_token);
[[nodiscard]] Expected<std::string> resolve_user_id(const std::optional<std::string>& override_id,
                                                    const std::string& account_token);

struct InjectOptions {
  std::optional<std::string> serial;
  std::optional<std::string> access_token;
  std::optional<std::string> user_id;
  std::optional<std::string> profile_token;
  std::optional<std::string> profile_id;
  // Add accounts to a device that is not an emulator.
  bool allow_non_emulator = false;
};

[[nodiscard]] Expected<InjectTokenResult> inject_token(const config::Settings& settings, const InjectOptions& options,
                                                       std::stop_token cancel = {});
[[nodiscard]] Expected<InjectTokenResult> remove_accounts(const config::Settings& settings,
                                                          const std::optional<std::string>& serial,
                                                          std::stop_token cancel = {});
[[nodiscard]] Expected<InjectTokenResult> get_account_status(const config::Settings& settings,
                                                             const std::optional<std::string>& serial,
                                                             std::stop_token cancel = {});

}  // namespace qlix_lib::core::dorq::inject_token
