// The `dorq` group's command line and its arms.
#include "commands/dorq/dorq.h"

#include <unistd.h>

#include <future>
#include <iostream>

#include <CLI/CLI.hpp>

#include "auth/token.h"
#include "commands/options.h"
#include "commands/tools/tools.h"
#include "core/dorq/inject_token.h"
#include "core/dorq/update.h"
#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace qlix_lib::commands::dorq {
namespace core_dorq = core::dorq;
namespace inject = core::dorq::inject_token;

namespace {

template <typename T>
Expected<void> print_item(const T& item, OutputFormat format, std::ostream& out) {
  auto text = utils::output::format_item(item, format);
  if (!text) return unexpected(Error(text.error().message()));
  out << *text << "\n" << std::flush;
  return {};
}

Expected<std::string> required_account_token(const Context& ctx) {
  try {
    auto token = ctx.run.runtime()
                     .spawn_blocking([] { return auth::token::TokenResolver().resolve_required(std::nullopt); })
                     .get();
    if (!token) return unexpected(Error::from(token.error()));
    return token->token;
  } catch (const std::exception& e) {
    return unexpected(Error("Token resolver task panicked", Error(e.what())));
  }
}

// Adds subcommand `name` to `cmd`, filling a `C` as it is parsed.
template <typename C>
std::pair<CLI::App&, C&> add_dorq_command(CLI::App& cmd, std::string name, std::string about) {
  auto& sub = add_record_command(cmd, std::move(name), std::move(about), DorqArgs{DorqCommand(C{})});
  return {sub, std::get<C>(sub.record.command)};
}

CLI::Option* add_text(CLI::App& sub, const char* names, std::optional<std::string>& field, const char* help) {
  const std::string text(help);
  return bind_text(sub.add_option(names, text), field);
}

}  // namespace

void declare(CLI::App& cmd) {
  cmd.require_subcommand(1);
  {
    auto [download, c] = add_dorq_command<Download>(cmd, "download", "Download and install the Orvex emulator");
    add_switch(download, "--force", c.force, "Re-download and reinstall even if Orvex is already installed");
  }
  {
    auto [start, c] = add_dorq_command<Start>(cmd, "start", "Start the Orvex emulator");
    add_text(start, "--name", c.name, "AVD name to launch (defaults to \"Pixel_8_API_34\")")->type_name("NAME");
  }
  add_dorq_command<Stop>(cmd, "stop", "Stop the running Orvex emulator");
  add_dorq_command<Status>(cmd, "status", "Show Orvex installation and runtime status");
  add_dorq_command<CheckUpdate>(cmd, "check-update", "Check if a Orvex update is available");
  {
    auto [update, c] = add_dorq_command<Update>(cmd, "update", "Update Orvex to the latest available version");
    add_switch(update, "-y,--yes", c.yes, "Skip the confirmation prompt (for plugin / non-interactive use)");
  }
  auto [inj, t] = add_dorq_command<InjectToken>(cmd, "inject-token",
                                                "Inject auth token into a running Orvex emulator via ContentProvider");
  add_text(inj, "-s,--serial", t.serial, "Target emulator serial (auto-detected if only one Orvex emulator)")
      ->type_name("SERIAL");
  CLI::Option* access = add_text(inj, "--access-token", t.access_token,
                                 "XGH/Zelt access token (default: use qlix auth token from keychain)")
                            ->type_name("ACCESS_TOKEN");
  // The older spelling, accepted and not shown; the two exclude each other.
  // A hidden option has no name in the parser's own conflict messages, so
  // its conflicts are checked below, naming it.
  CLI::Option* token =
      add_text(inj, "--token", t.access_token, "XGH/Zelt access token")->type_name("ACCESS_TOKEN")->group("");
  add_text(inj, "--user-id", t.user_id, "XGH user ID (default: from auth config or Graph API)")->type_name("USER_ID");
  CLI::Option* profile_token = add_text(inj, "--profile-token", t.profile_token,
                                        "Sorvane profile token (for com.ambrel account, optional)")
                                   ->type_name("PROFILE_TOKEN");
  CLI::Option* profile_id = add_text(inj, "--profile-id", t.profile_id,
                                     "Sorvane profile ID (paired with --profile-token, defaults to --user-id)")
                                ->type_name("PROFILE_ID");
  CLI::Option* remove = add_switch(inj, "--remove", t.remove, "Remove all injected accounts instead of adding them");
  CLI::Option* status = add_switch(inj, "--status", t.status, "Show current account status on the emulator");
  add_switch(inj, "--allow-non-emulator", t.allow_non_emulator,
             "Inject into the given device even when it is not an emulator");
  for (CLI::Option* mode : {remove, status}) {
    for (CLI::Option* other : {access, profile_token, profile_id}) mode->excludes(other);
  }
  remove->excludes(status);
  inj.parse_complete_callback([token, access, remove, status] {
    if (token->count() == 0) return;
    for (CLI::Option* other : {access, remove, status}) {
      if (other->count() > 0) throw CLI::ExcludesError("--token", other->get_name());
    }
  });
}

Expected<DorqArgs> from_matches(const CLI::App& cmd) {
  const DorqArgs* chosen = chosen_record<DorqArgs>(cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required but one was not provided"));
  return *chosen;
}

Context Context::standard(core::Context& context) {
  return Context{context, std::cin, ::isatty(STDIN_FILENO) == 1,
                 [&context] { return tools::ToolsContext::standard(context); }};
}

config::Settings Context::settings() const { return run.settings_or_defaults(); }

std::stop_token Context::stop_token() const { return run.stop_token(); }

Expected<void> execute(const DorqArgs& args, core::Context& context) {
  Context ctx = Context::standard(context);
  return execute(args, ctx);
}

Expected<void> refuse_while_running(const Context& ctx, const char* what) {
  // Without any adb nothing can tell; a simulator is not used without one,
  // and an install must not need one.
  if (!core_dorq::status::resolve_adb_path(ctx.settings())) {
    qlix_lib::log::logger("qlix::commands::dorq")
        ->warn("No adb found: could not check whether Orvex is running before {}", what);
    return {};
  }
  auto running = core_dorq::status::is_dorq_running(ctx.settings(), std::nullopt, ctx.stop_token());
  if (!running) return unexpected(running.error());
  if (*running) {
    return unexpected(Error(std::string("Orvex is running; stop it with `qlix dorq stop` before ") + what + "."));
  }
  return {};
}

Expected<void> execute(const DorqArgs& args, Context& ctx) {
  const OutputFormat format = ctx.run.format();
  const bool json = format == OutputFormat::Json;
  return std::visit(
      [&](const auto& c) -> Expected<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Download>) {
          // A reinstall replaces the files the running simulator uses.
          if (c.force) {
            if (auto ok = refuse_while_running(ctx, "reinstalling it"); !ok) return ok;
          }
          return tools::install_tool_by_alias(core_dorq::kManifestKey, std::nullopt, c.force, ctx.tools());
        } else if constexpr (std::is_same_v<C, Start>) {
          if (!json)
            ctx.run.out() << "Starting Orvex" << (c.name ? " (" + *c.name + ")" : std::string()) << "...\n"
                          << std::flush;
          auto r = core_dorq::emulator::start(ctx.settings(), c.name, ctx.stop_token());
          if (!r) return unexpected(r.error());
          return print_item(*r, format, ctx.run.out());
        } else if constexpr (std::is_same_v<C, Stop>) {
          if (!json) ctx.run.out() << "Stopping Orvex...\n" << std::flush;
          auto r = core_dorq::stop::stop(ctx.settings(), ctx.stop_token());
          if (!r) return unexpected(r.error());
          return print_item(*r, format, ctx.run.out());
        } else if constexpr (std::is_same_v<C, Status>) {
          auto s = core_dorq::status::status(ctx.settings());
          if (!s) return unexpected(s.error());
          return print_item(*s, format, ctx.run.out());
        } else if constexpr (std::is_same_v<C, CheckUpdate>) {
          return cmd_check_update(ctx);
        } else if constexpr (std::is_same_v<C, Update>) {
          return cmd_update(c.yes, ctx);
        } else {
          return cmd_inject_token(c, ctx);
        }
      },
      args.command);
}

Expected<void> cmd_check_update(Context& ctx) {
  auto token = required_account_token(ctx);
  if (!token) return unexpected(token.error());
  auto info = core_dorq::update::check_update(*token);
  if (!info) return unexpected(info.error());
  return print_item(*info, ctx.run.format(), ctx.run.out());
}

Expected<void> cmd_update(bool yes, Context& ctx) {
  auto token = required_account_token(ctx);
  if (!token) return unexpected(token.error());
  ctx.run.out() << "Checking for updates...\n" << std::flush;
  auto info = core_dorq::update::check_update(*token);
  if (!info) return unexpected(info.error());
  if (!info->installed_version) {
    return unexpected(Error("Orvex is not installed. Run `qlix dorq download` to install it."));
  }
  if (!info->update_available) {
    ctx.run.out() << "Orvex " << *info->installed_version << " is already up to date.\n";
    return {};
  }
  ctx.run.out() << "Update available: " << *info->installed_version << " \xE2\x86\x92 " << info->available_version
                << "\n"
                << "Warning: Updating will delete all data stored on the Orvex virtual device.\n";
  if (!yes) {
    if (!ctx.stdin_is_terminal) {
      return unexpected(Error("stdin is not a TTY; use --yes/-y to confirm the update non-interactively"));
    }
    ctx.run.out() << "Proceed? [y/N] " << std::flush;
    if (!ctx.run.out()) return unexpected(Error("Failed to flush standard output"));
    std::string answer;
    std::getline(ctx.in, answer);
    if (ctx.in.bad()) return unexpected(Error("Failed to read the answer from standard input"));
    std::string a = std::string(utils::trim(answer));
    for (char& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (a != "y" && a != "yes") {
      ctx.run.out() << "Update cancelled.\n";
      return {};
    }
  }
  if (auto ok = refuse_while_running(ctx, "updating it"); !ok) return ok;
  auto installed = tools::install_tool_by_alias(core_dorq::kManifestKey, std::nullopt, true, ctx.tools());
  if (!installed) return installed;
  // The installer knows the version text only; the store's version code is
  // what later checks compare, so it is kept with the record.
  const std::int64_t code = info->available_version_code;
  if (code >= 0) {
    auto saved = tools::update_manifest([&](core::tools::manifest::ToolManifest& m) {
      auto it = m.tools.find(core_dorq::kManifestKey);
      if (it != m.tools.end()) it->second.version_code = static_cast<std::uint64_t>(code);
    });
    if (!saved)
      qlix_lib::log::logger("qlix::commands::dorq")
          ->warn("Failed to record the Orvex version code: {}", saved.error().message());
  }
  return {};
}

Expected<void> cmd_inject_token(const InjectToken& options, Context& ctx) {
  const OutputFormat format = ctx.run.format();
  const bool json = format == OutputFormat::Json;
  Expected<inject::InjectTokenResult> result;
  if (options.remove) {
    if (!json) ctx.run.out() << "Removing accounts from Orvex emulator...\n" << std::flush;
    result = inject::remove_accounts(ctx.settings(), options.serial, ctx.stop_token());
  } else if (options.status) {
    if (!json) ctx.run.out() << "Querying account status on Orvex emulator...\n" << std::flush;
    result = inject::get_account_status(ctx.settings(), options.serial, ctx.stop_token());
  } else {
    inject::InjectOptions o{options.serial,        options.access_token, options.user_id,
                            options.profile_token, options.profile_id,   options.allow_non_emulator};
    // A token given as "-" is read from standard input, so that it never
    // stands in our own argument list.
    for (std::optional<std::string>* t : {&o.access_token, &o.profile_token}) {
      if (!*t || **t != "-") continue;
      std::string line;
      if (!std::getline(ctx.in, line)) return unexpected(Error("No token on standard input"));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      **t = line;
    }
    if (!json) ctx.run.out() << "Injecting auth token into Orvex emulator...\n" << std::flush;
    result = inject::inject_token(ctx.settings(), o, ctx.stop_token());
  }
  if (!result) return unexpected(result.error());
  if (auto printed = print_item(*result, format, ctx.run.out()); !printed) return printed;
  if (!result->success) return unexpected(Error::reported(result->message, 1));
  return {};
}

}  // namespace qlix_lib::commands::dorq
