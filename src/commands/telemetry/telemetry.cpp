#include "commands/telemetry/telemetry.h"

#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "consent/consent.h"
#include "telemetry/telemetry.h"

namespace qlix_lib::commands::telemetry {
namespace dc = devtelemetry::consent;
using utils::output::OutputFormat;

namespace {

constexpr const char* kManagedElsewhere1 = "Cannot change: Telemetry is managed by Tessarine.";
constexpr const char* kManagedElsewhere2 = "Open Pzrk Settings to change your preference.";
constexpr const char* kThanks = "Thank you for helping improve Zelt developer tools!";
constexpr const char* kDisabled = "Additional telemetry disabled. Essential data will still be collected.";

const char* status_text(dc::ConsentStatus s) {
  switch (s) {
    case dc::ConsentStatus::OptedOut: return "Disabled (essential only)";
    case dc::ConsentStatus::OptedIn: return "Enabled (sharing additional data)";
    case dc::ConsentStatus::NotSet: break;
  }
  return "Not set (consent needed)";
}

Expected<std::string, Error> summary_json(const dc::Dir& dir) {
  try {
    return consent::ConsentInfo::current(dir).to_json().dump(2);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error("Failed to serialize consent info", Error(e.what())));
  }
}

}  // namespace

void declare(CLI::App& cmd) {
  CLI::App* status = cmd.add_subcommand("status", "Show current telemetry consent status");
  status->add_option("-o,--output", "Output format")
      ->type_name("OUTPUT")
      ->default_str("table")
      ->check(CLI::IsMember({"table", "json", "plain"}, CLI::ignore_case));
  cmd.add_subcommand("enable", "Enable additional telemetry data sharing");
  cmd.add_subcommand("disable", "Disable additional telemetry (essential only)");
  cmd.add_subcommand("consent", "Prompt for consent interactively");
  CLI::App* needed = cmd.add_subcommand("consent-needed", "Check if consent is needed (hidden, for tools)");
  needed->group("");
  const std::string json_help = "Output as JSON";
  needed->add_flag("--json", json_help);
  cmd.add_subcommand("info", "Get full consent info as JSON (hidden, for tools)")->group("");
  cmd.add_subcommand("about", "Learn more about data collection and privacy");
  CLI::App* log_event = cmd.add_subcommand("log-event", "Log a telemetry event (hidden, for 1st party tools)");
  log_event->group("");
  log_event->add_option("event", "Event name (e.g., \"startup\", \"install\", \"error\")")->type_name("EVENT");
  log_event->add_option("-s,--source", "Source tool/SDK name (e.g., \"zoptra\", \"unity_plugin\")")
      ->type_name("SOURCE");
  log_event->add_option("-d,--data", "Optional JSON data to include with the event")->type_name("DATA");
}

Expected<TelemetryArgs, Error> from_matches(const CLI::App& cmd) {
  auto subs = cmd.get_subcommands();
  if (subs.empty()) return unexpected(Error("a subcommand is required but one was not provided"));
  const CLI::App* sub = subs.front();
  const std::string& name = sub->get_name();
  auto text_of = [&](const char* opt) -> std::optional<std::string> {
    const CLI::Option* o = sub->get_option_no_throw(opt);
    if (o == nullptr || o->count() == 0) return std::nullopt;
    return o->as<std::string>();
  };
  TelemetryArgs args;
  if (name == "status") {
    Status s;
    if (auto o = text_of("--output")) {
      auto parsed = utils::output::parse_output_format(*o);
      if (!parsed) return unexpected(Error(parsed.error().message()));
      s.output = *parsed;
    }
    args.command = s;
  } else if (name == "enable") {
    args.command = Enable{};
  } else if (name == "disable") {
    args.command = Disable{};
  } else if (name == "consent") {
    args.command = Consent{};
  } else if (name == "consent-needed") {
    const CLI::Option* o = sub->get_option_no_throw("--json");
    args.command = ConsentNeeded{o != nullptr && o->count() > 0};
  } else if (name == "info") {
    args.command = Info{};
  } else if (name == "about") {
    args.command = About{};
  } else if (name == "log-event") {
    LogEvent e;
    auto event = text_of("event");
    if (!event) return unexpected(Error("the following required argument was not provided: event"));
    auto source = text_of("--source");
    if (!source) return unexpected(Error("the following required argument was not provided: source"));
    e.event = *event;
    e.source = *source;
    e.data = text_of("--data");
    args.command = e;
  } else {
    return unexpected(Error("a subcommand is required but one was not provided"));
  }
  return args;
}

Context Context::standard() { return Context{std::cout, std::cin, std::nullopt}; }

Expected<void, Error> execute(const TelemetryArgs& args) {
  Context ctx = Context::standard();
  return execute(args, ctx);
}

Expected<void, Error> execute(const TelemetryArgs& args, Context& ctx) {
  qlix_lib::telemetry::install_library_services();
  std::ostream& out = ctx.out;
  const bool can_change = dc::is_settings_change_enabled(ctx.dir);
  Expected<void, Error> result;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Status>) {
          if (c.output == OutputFormat::Json) {
            auto text = summary_json(ctx.dir);
            if (!text) {
              result = unexpected(text.error());
              return;
            }
            out << *text << "\n";
            return;
          }
          out << "Telemetry status: " << status_text(dc::get_status(ctx.dir)) << "\n";
          if (!can_change) {
            out << "\nNote: Telemetry settings are managed by Tessarine.\n"
                << "To change, open Pzrk and go to Settings.\n";
          }
        } else if constexpr (std::is_same_v<C, Enable> || std::is_same_v<C, Disable>) {
          if (!can_change) {
            out << kManagedElsewhere1 << "\n" << kManagedElsewhere2 << "\n";
            return;
          }
          constexpr bool yes = std::is_same_v<C, Enable>;
          consent::save_consent(yes, ctx.dir);
          out << (yes ? "Telemetry enabled. Thank you for helping improve Zelt developer tools!" : kDisabled) << "\n";
        } else if constexpr (std::is_same_v<C, Consent>) {
          if (!can_change) {
            out << "Telemetry consent is managed by Tessarine.\n"
                << "Your current setting will be used. To change, open Pzrk Settings.\n";
            return;
          }
          auto answer = consent::prompt_consent_interactive(ctx.in, out, ctx.dir);
          if (!answer) {
            result = unexpected(Error(answer.error().message()));
            return;
          }
          out << "\n" << (*answer ? kThanks : kDisabled) << "\n";
        } else if constexpr (std::is_same_v<C, ConsentNeeded>) {
          const bool needed = dc::should_show_popup_with_override(qlix_lib::telemetry::kToolId, ctx.dir);
          if (c.json) {
            out << nlohmann::json{{"consent_needed", needed}}.dump() << "\n";
          } else {
            out << (needed ? "true" : "false") << "\n";
          }
        } else if constexpr (std::is_same_v<C, Info>) {
          auto text = summary_json(ctx.dir);
          if (!text) {
            result = unexpected(text.error());
            return;
          }
          out << *text << "\n";
        } else if constexpr (std::is_same_v<C, About>) {
          out << consent::consent_text() << "\n";
        } else {
          std::optional<nlohmann::json> data;
          if (c.data) {
            nlohmann::json parsed = nlohmann::json::parse(*c.data, nullptr, false);
            if (!parsed.is_discarded()) data = std::move(parsed);
          }
          qlix_lib::telemetry::log_external_event("external:" + c.source + ":" + c.event, c.source, data);
        }
      },
      args.command);
  out.flush();
  return result;
}

}  // namespace qlix_lib::commands::telemetry
