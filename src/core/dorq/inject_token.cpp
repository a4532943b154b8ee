#include "core/dorq/inject_token.h"

#include "adb/cli_backend.h"
#include "adb/mod.h"
#include "adb/runner.h"
#include "adb/shell_end.h"

#include <system_error>

#include "auth/oauth.h"
#include "auth/token.h"
#include "config/paths.h"
#include "core/dorq/dorq.h"
#include "core/tools/fs_util.h"
#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace qlix_lib::core::dorq::inject_token {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return qlix_lib::log::logger("qlix::core::dorq::inject_token"); }

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

// The adb serial must not be read by adb as an option.
Expected<void> check_serial(const std::string& serial) {
  if (serial.empty() || serial.starts_with("-")) return unexpected(Error("Refusing the adb serial '" + serial + "'"));
  return {};
}

// A device that echoes what it was sent must not put a token on our screen
// or in our logs.
void mask(std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
}

Expected<ContentCallResult> content_call(const config::Settings& settings, const std::string& serial,
                                         const std::string& method, std::optional<std::string> account_type,
                                         const std::string& line, const std::vector<std::string>& secrets,
                                         const std::stop_token& cancel) {
  auto run = adb_shell(settings, serial, line, method, cancel);
  if (!run) return unexpected(run.error());
  ContentCallResult r = judge_call(method, std::move(account_type), *run);
  mask(r.output, secrets);
  return r;
}

// What a failed call said, for its warning.
std::string said_of(const ContentCallResult& r) {
  return r.output.empty() ? std::string("content call answered nothing") : r.output;
}

}  // namespace

nlohmann::ordered_json ContentCallResult::to_json() const {
  return {{"method", method},
          {"account_type", account_type ? nlohmann::ordered_json(*account_type) : nlohmann::ordered_json(nullptr)},
          {"success", success},
          {"output", output}};
}

std::vector<std::string> InjectTokenResult::headers() const {
  return {"Success", "Serial", "Account Types", "Message"};
}
std::vector<std::string> InjectTokenResult::row() const {
  return {success ? "yes" : "no", serial, join(account_types, ", "), message};
}
nlohmann::ordered_json InjectTokenResult::to_json() const {
  nlohmann::ordered_json d = nlohmann::ordered_json::array();
  for (const auto& c : details) d.push_back(c.to_json());
  return {
      {"success", success}, {"serial", serial}, {"account_types", account_types}, {"details", d}, {"message", message}};
}

std::string shell_escape(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

std::string add_account_command(const std::string& display_name, const std::string& account_type,
                                const std::string& token, const std::string& user_id, bool claim_device) {
  std::string line = "content call --uri " + shell_escape(kProviderUri) +
                     " --method add-account --extra name:s:" + shell_escape(display_name) +
                     " --extra type:s:" + shell_escape(account_type) + " --extra root_token:s:" + shell_escape(token) +
                     " --extra root_user_id:s:" + shell_escape(user_id);
  if (claim_device) line += " --extra claim_device:b:true";
  return line;
}
std::string get_accounts_command(const std::string& account_type) {
  return "content call --uri " + shell_escape(kProviderUri) +
         " --method get-accounts-by-type --extra type:s:" + shell_escape(account_type);
}
std::string sync_accounts_command() {
  return "content call --uri " + shell_escape(kProviderUri) + " --method sync-accounts";
}
std::string remove_account_command(const std::string& account_type) {
  return "content call --uri " + shell_escape(kProviderUri) +
         " --method remove-account --extra type:s:" + shell_escape(account_type);
}

ContentCallResult judge_call(std::string method, std::optional<std::string> account_type, const utils::RunResult& run) {
  ContentCallResult r;
  r.method = std::move(method);
  r.account_type = std::move(account_type);
  r.output = std::string(utils::trim(utils::lossy_utf8(run.stdout_data) + utils::lossy_utf8(run.stderr_data)));
  // `content call` prints its result ("Result: Bundle[…]") when it ran:
  // nothing with status 0 (a stream the simulator ended early reaches the
  // adb program as that) is no result.
  r.success = run.status.success() && !r.output.empty() && r.output.find("Error") == std::string::npos;
  return r;
}

Expected<std::string> pick_emulator(std::string_view devices_output, const std::optional<std::string>& serial) {
  const auto lines = parse_device_lines(devices_output);
  if (serial) {
    std::vector<std::string> all;
    for (const auto& l : lines) {
      if (l.serial == *serial) return *serial;
      all.push_back(l.serial);
    }
    return unexpected(Error("Device " + *serial + " not found. Connected devices: " +
                            (all.empty() ? std::string("(none)") : join(all, ", "))));
  }
  std::vector<std::string> candidates;
  for (const auto& l : lines) {
    // Any line that mentions the simulator is offered: the emulator check
    // of the chosen device comes after.
    if (tools::fs_util::lower_ascii(l.text).find("orvex") != std::string::npos) candidates.push_back(l.serial);
  }
  if (candidates.empty()) {
    return unexpected(Error("No Orvex emulator found.\nStart one with `qlix dorq start`, then retry."));
  }
  if (candidates.size() > 1) {
    return unexpected(
        Error("Multiple Orvex emulators found: " + join(candidates, ", ") + ".\nPlease specify one with --serial."));
  }
  return candidates.front();
}

std::string inject_message(const std::string& serial, const std::vector<ContentCallResult>& details, bool success) {
  if (success) return "Accounts added and synced on emulator " + serial + ": com.zelt, com.ambrel";
  std::vector<std::string> failed;
  for (const auto& d : details) {
    if (!d.success) failed.push_back(d.account_type.value_or(d.method));
  }
  return "Token injection partially failed on " + serial + ". Failed steps: " + join(failed, ", ");
}

Expected<std::string> find_dorq_emulator(const config::Settings& settings, const std::optional<std::string>& serial,
                                         std::stop_token cancel) {
  auto adb = status::resolve_adb_path(settings);
  if (!adb) return unexpected(Error("ADB not found. Install Android SDK or set QLIX_ADB_PATH."));
  // The listing is judged: an adb that fails lists no simulator, it does
  // not say there is none. It stays on the adb program: a host listing of
  // its server, with no device stream that could be cut.
  auto run = adb::DeviceRunner::program({adb->string(), std::nullopt, std::move(cancel)}, "dorq").run({"devices", "-l"});
  if (!run) {
    const adb::AdbError& e = run.error();
    if (e.kind() == adb::AdbError::Kind::IoError && e.io() && e.io()->code() == std::errc::operation_canceled) {
      return unexpected(Error("Interrupted"));
    }
    return unexpected(Error(e.kind() == adb::AdbError::Kind::CommandFailed ? e.text() : e.message())
                          .context("Failed to run adb at " + adb->string()));
  }
  const std::string text = run->out();
  log()->debug("adb devices output:\n{}", text);
  return pick_emulator(text, serial);
}

Expected<utils::RunResult> adb_shell(const config::Settings& settings, const std::string& serial,
                                     const std::string& command_line, const std::string& method,
                                     std::stop_token cancel) {
  auto adb = status::resolve_adb_path(settings);
  if (!adb) return unexpected(Error("ADB not found"));
  if (auto ok = check_serial(serial); !ok) return unexpected(ok.error());
  utils::RunOptions o;
  // Stays on the adb program, its status judged by `judge_call`: the line
  // goes to the device shell on its standard input, so that the tokens in it
  // never appear in a process argument list here. Its end is marked, as
  // every shell line of the adb program is: the program exits 0 with what
  // arrived when the stream is cut, and part of an answer is no answer.
  const adb::ShellEnd end = adb::ShellEnd::fresh();
  o.input = end.wrap(command_line) + "\n";
  o.max_output = size_t{1} << 20;
  o.stop = std::move(cancel);
  auto run = utils::Subprocess::run({adb->string(), "-s", serial, "shell"}, o);
  if (!run) return unexpected(Error::from(run.error()).context("Failed to run adb content call: " + method));
  if (run->stopped) return unexpected(Error("Interrupted"));
  // A status other than 0 is the adb program's own failure, told as it is.
  if (run->status.code == 0) {
    int status = 0;
    bool cut = false;
    adb::read_marked_end(end, status, run->stdout_data, run->stderr_data, cut);
    run->status.code = status;
  }
  return *run;
}

Expected<bool> emulator_answer(const std::string& serial, const adb::AdbResult<adb::DeviceRun>& read) {
  auto failed = [&](const adb::AdbError& e) {
    return Error(e.kind() == adb::AdbError::Kind::CommandFailed ? e.text() : e.message())
        .context("Could not tell whether " + serial + " is an emulator (getprop ro.kernel.qemu failed)");
  };
  if (!read) {
    const adb::AdbError& e = read.error();
    if (e.kind() == adb::AdbError::Kind::IoError && e.io() && e.io()->code() == std::errc::operation_canceled) {
      return unexpected(Error("Interrupted"));
    }
    return unexpected(failed(e));
  }
  if (!read->success()) return unexpected(failed(adb::run_failure(*read, serial)));
  return utils::trim(read->out()) == "1";
}

Expected<bool> is_emulator(const config::Settings& settings, const std::string& serial, std::stop_token cancel) {
  if (!serial.starts_with("emulator-") || serial.size() == 9 ||
      serial.find_first_not_of("0123456789", 9) != std::string::npos) {
    return false;
  }
  // A device read: through the chosen backend, so that the built-in client
  // sees a stream the emulator cut; the adb program is the one the other
  // simulator steps run.
  std::shared_ptr<const adb::AdbBackend> bound;
  if (adb::get_backend_type() == adb::BackendType::External) {
    auto adb = status::resolve_adb_path(settings);
    if (!adb) return unexpected(Error("ADB not found"));
    bound = std::make_shared<const adb::CliBackend>(*adb, serial, utils::StopOrigin(cancel));
  } else {
    auto backend = adb::create_backend_with_settings(settings, utils::StopOrigin(cancel));
    if (!backend) return unexpected(Error(backend.error().message()));
    bound = std::shared_ptr<const adb::AdbBackend>((*backend)->with_device(serial));
  }
  return emulator_answer(serial, adb::DeviceRunner::bridge(bound, {cancel, std::nullopt})
                                     .run_status({"shell", "getprop", "ro.kernel.qemu"}));
}

Expected<std::string> resolve_account_token(const std::optional<std::string>& override_token) {
  if (override_token) {
    if (override_token->empty()) return unexpected(Error("Token override is empty"));
    log()->debug("Using explicit token override");
    return *override_token;
  }
  auto found = auth::token::TokenResolver().resolve_account_token(std::nullopt);
  if (!found) return unexpected(Error::from(found.error()).context("Failed to resolve account token"));
  if (!*found) {
    return unexpected(Error("No authentication token found.\nPlease run `qlix auth login` first to authenticate."));
  }
  return (*found)->token;
}

Expected<std::string> resolve_user_id(const std::optional<std::string>& override_id, const std::string& account_token) {
  if (override_id) {
    if (override_id->empty()) return unexpected(Error("User ID override is empty"));
    return *override_id;
  }
  if (auto path = config::auth_file()) {
    std::error_code ec;
    if (fs::exists(*path, ec)) {
      if (auto text = auth::token::read_text_file(*path)) {
        if (auto cfg = auth::token::QlixAuthConfig::parse(*text); cfg && cfg->user_id && !cfg->user_id->empty()) {
          log()->debug("User ID from auth config: {}", *cfg->user_id);
          return *cfg->user_id;
        }
      }
    }
  }
  log()->debug("No user ID in auth config, fetching from XGH Graph API");
  auto info = auth::oauth::OAuthFlow().fetch_xgh_user_info(account_token);
  if (!info) {
    return unexpected(Error("Failed to fetch user ID from XGH Graph API: " + info.error().message() +
                            "\nPlease pass --user-id explicitly."));
  }
  if (info->id && !info->id->empty()) {
    log()->info("User ID from XGH Graph API: {}", *info->id);
    return *info->id;
  }
  return unexpected(Error("XGH Graph API returned no user ID.\nPlease pass --user-id explicitly."));
}

Expected<InjectTokenResult> inject_token(const config::Settings& settings, const InjectOptions& o,
                                         std::stop_token cancel) {
  auto account = resolve_account_token(o.access_token);
  if (!account) return unexpected(account.error());
  log()->debug("Access token resolved (length={})", account->size());
  std::string profile;
  if (o.profile_token) {
    log()->debug("Using explicit profile token override");
    profile = *o.profile_token;
  } else if (o.access_token) {
    log()->debug("Using explicit access token for all account types");
    profile = *account;
  } else {
    log()->debug("Exchanging account token for Sorvane profile token");
    auto exchanged = auth::oauth::exchange_account_for_profile_token(*account, false);
    if (exchanged) {
      log()->debug("Sorvane profile token obtained (length={})", exchanged->size());
      profile = *exchanged;
    } else {
      log()->warn("Failed to exchange for profile token, using account token for all types: {}",
                  exchanged.error().message());
      profile = *account;
    }
  }
  auto user = resolve_user_id(o.user_id, *account);
  if (!user) return unexpected(user.error());
  const std::string profile_id = o.profile_id.value_or(*user);
  log()->debug("User ID resolved: {}, profile ID: {}", *user, profile_id);
  auto serial = find_dorq_emulator(settings, o.serial, cancel);
  if (!serial) return unexpected(serial.error());
  log()->info("Target Orvex emulator: {}", *serial);
  if (!o.allow_non_emulator) {
    auto emu = is_emulator(settings, *serial, cancel);
    if (!emu) return unexpected(emu.error());
    if (!*emu) {
      return unexpected(Error("Device " + *serial +
                              " is not an emulator; accounts are only injected into an Orvex emulator.\n"
                              "Pass --allow-non-emulator to inject into it anyway."));
    }
  }
  InjectTokenResult result;
  result.serial = *serial;
  struct Step {
    const char* name;
    const char* type;
    const std::string& token;
    const std::string& id;
    bool claim;
  };
  for (const Step& s : {Step{"Zelt User", "com.zelt", *account, *user, false},
                        Step{"Ambrel User", "com.ambrel", profile, profile_id, true}}) {
    log()->debug("Running add-account for {} on {} (token_len={})", s.type, *serial, s.token.size());
    auto r = content_call(settings, *serial, "add-account", s.type,
                          add_account_command(s.name, s.type, s.token, s.id, s.claim), {*account, profile},
                          cancel);
    if (!r) return unexpected(r.error());
    log()->debug("add-account result for {}: {}", s.type, r->output);
    if (r->success)
      log()->info("Account added: {}", s.type);
    else
      log()->warn("add-account may have failed for {}: {}", s.type, said_of(*r));
    result.details.push_back(std::move(*r));
  }
  log()->debug("Running sync-accounts on {}", *serial);
  auto sync = content_call(settings, *serial, "sync-accounts", std::nullopt, sync_accounts_command(),
                           {*account, profile}, cancel);
  if (!sync) return unexpected(sync.error());
  log()->debug("sync-accounts result: {}", sync->output);
  if (sync->success)
    log()->info("Accounts synced");
  else
    log()->warn("sync-accounts may have failed: {}", said_of(*sync));
  result.details.push_back(std::move(*sync));
  result.success = true;
  for (const auto& d : result.details) result.success = result.success && d.success;
  result.message = inject_message(*serial, result.details, result.success);
  return result;
}

namespace {

// One call per account type on the simulator, for removal and status.
struct PerTypeMode {
  const char* intro;  // info line, with the serial
  const char* method;
  std::string (*command)(const std::string& account_type);
  bool log_outcome;  // "Account removed" and its warning
  const char* done;  // message prefixes, followed by the serial
  const char* partly;
};

Expected<InjectTokenResult> run_per_type(const config::Settings& settings, const std::optional<std::string>& serial_opt,
                                         const PerTypeMode& m, const std::stop_token& cancel) {
  auto serial = find_dorq_emulator(settings, serial_opt, cancel);
  if (!serial) return unexpected(serial.error());
  log()->info("{}{}", m.intro, *serial);
  InjectTokenResult result;
  result.serial = *serial;
  result.success = true;
  for (const char* type : {"com.zelt", "com.ambrel"}) {
    log()->debug("Running {} for {} on {}", m.method, type, *serial);
    auto r = content_call(settings, *serial, m.method, type, m.command(type), {}, cancel);
    if (!r) return unexpected(r.error());
    log()->debug("{} result for {}: {}", m.method, type, r->output);
    if (m.log_outcome && r->success) log()->info("Account removed: {}", type);
    if (m.log_outcome && !r->success) log()->warn("{} may have failed for {}: {}", m.method, type, said_of(*r));
    result.success = result.success && r->success;
    result.details.push_back(std::move(*r));
  }
  result.message = (result.success ? m.done : m.partly) + *serial;
  return result;
}

}  // namespace

Expected<InjectTokenResult> remove_accounts(const config::Settings& settings,
                                            const std::optional<std::string>& serial, std::stop_token cancel) {
  return run_per_type(settings, serial,
                      {"Removing accounts from emulator: ", "remove-account", remove_account_command, true,
                       "Accounts removed from emulator ", "Account removal partially failed on emulator "},
                      cancel);
}

Expected<InjectTokenResult> get_account_status(const config::Settings& settings,
                                               const std::optional<std::string>& serial, std::stop_token cancel) {
  return run_per_type(
      settings, serial,
      {"Querying account status on emulator: ", "get-accounts-by-type", get_accounts_command, false,
       "Account status retrieved from emulator ", "Account status query partially failed on emulator "},
      cancel);
}

}  // namespace qlix_lib::core::dorq::inject_token
