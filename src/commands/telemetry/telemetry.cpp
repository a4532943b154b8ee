/*
 * Declares the telemetry subcommands, turns the parsed command line into one TelemetryArgs and
 * carries it out. `declare` gives each subcommand a record that parsing fills in place,
 * `from_matches` reads back the record of the chosen one, and `execute` visits its variant to pick
 * the branch. So `declare` has to run on the same CLI::App before parsing and `from_matches`. The
 * branches share the Context, whose `dir` selects the consent folder and whose run supplies the
 * output stream.
 */
#include "commands/telemetry/telemetry.h"

#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "commands/options.h"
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

// NotSet leaves the switch for the last return, which also answers for a value outside the enum.
// With no default label, the compiler can warn when a new status is not handled.
const char* status_text(dc::ConsentStatus s) {
  switch (s) {
    case dc::ConsentStatus::OptedOut: return "Disabled (essential only)";
    case dc::ConsentStatus::OptedIn: return "Enabled (sharing additional data)";
    case dc::ConsentStatus::NotSet: break;
  }
  return "Not set (consent needed)";
}

// Turns a JSON exception into a returned error with the library's text as its cause; dump throws,
// for instance, on a string that is not valid UTF-8. Other exceptions pass through.
Expected<std::string, Error> summary_json(const dc::Dir& dir) {
  try {
    return consent::ConsentInfo::current(dir).to_json().dump(2);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error("Failed to serialize consent info", Error(e.what())));
  }
}

}  // namespace

namespace {

// Adds subcommand `name` to `cmd`, filling a `C` as it is parsed.
template <typename C>
std::pair<CLI::App&, C&> add_telemetry_command(CLI::App& cmd, std::string name, std::string about) {
  // The record starts out holding a `C`, so which command was chosen is settled before any option
  // is parsed. The `C` reference returned points into that record, and options bound to it write
  // straight into what `from_matches` later copies.
  auto& sub = add_record_command(cmd, std::move(name), std::move(about), TelemetryArgs{TelemetryCommand(C{})});
  return {sub, std::get<C>(sub.record.command)};
}

// The words of `log-event` as given: its event and source may be missing.
struct LogEventWords {
  // Optional, so that `from_matches` can tell a missing word from an empty one and word the error
  // itself.
  std::optional<std::string> event;
  std::optional<std::string> source;
  std::optional<std::string> data;
};

}  // namespace

void declare(CLI::App& cmd) {
  {
    auto [status, c] = add_telemetry_command<Status>(cmd, "status", "Show current telemetry consent status");
    // A named reference for the lambda below to capture. It refers to the subcommand's record, not
    // to a local, so it outlasts this block.
    auto& output = c.output;
    // The default string only feeds the help text; the value used when -o is absent is the
    // initialiser in Status. The two have to be changed together.
    status.add_option("-o,--output", "Output format")
        ->type_name("OUTPUT")
        ->default_str("table")
        ->check(CLI::IsMember({"table", "json", "plain"}, CLI::ignore_case))
        ->each([&output](const std::string& text) {
          if (auto parsed = utils::output::parse_output_format(text)) output = *parsed;
        });
  }
  add_telemetry_command<Enable>(cmd, "enable", "Enable additional telemetry data sharing");
  add_telemetry_command<Disable>(cmd, "disable", "Disable additional telemetry (essential only)");
  add_telemetry_command<Consent>(cmd, "consent", "Prompt for consent interactively");
  {
    auto [needed, c] = add_telemetry_command<ConsentNeeded>(cmd, "consent-needed",
                                                            "Check if consent is needed (hidden, for tools)");
    // An empty group name keeps a subcommand out of the help while it can still be called.
    needed.group("");
    add_switch(needed, "--json", c.json, "Output as JSON");
  }
  add_telemetry_command<Info>(cmd, "info", "Get full consent info as JSON (hidden, for tools)").first.group("");
  add_telemetry_command<About>(cmd, "about", "Learn more about data collection and privacy");
  // This one needs its own record type: LogEvent holds event and source as plain strings and could
  // not show that one was missing.
  auto& log_event = add_record_command<LogEventWords>(cmd, "log-event",
                                                      "Log a telemetry event (hidden, for 1st party tools)");
  log_event.group("");
  LogEventWords& words = log_event.record;
  log_event.add_option("event", words.event, "Event name (e.g., \"startup\", \"install\", \"error\")")
      ->type_name("EVENT");
  log_event.add_option("-s,--source", words.source, "Source tool/SDK name (e.g., \"zoptra\", \"unity_plugin\")")
      ->type_name("SOURCE");
  log_event.add_option("-d,--data", words.data, "Optional JSON data to include with the event")->type_name("DATA");
}

// Tries the ready-made records first, then the `log-event` words, and reports a missing subcommand
// only if neither was chosen. When event and source are both missing, the error names event.
Expected<TelemetryArgs, Error> from_matches(const CLI::App& cmd) {
  if (const TelemetryArgs* chosen = chosen_record<TelemetryArgs>(cmd)) return *chosen;
  const LogEventWords* words = chosen_record<LogEventWords>(cmd);
  if (words == nullptr) return unexpected(Error("a subcommand is required but one was not provided"));
  if (!words->event) return unexpected(Error("the following required argument was not provided: event"));
  if (!words->source) return unexpected(Error("the following required argument was not provided: source"));
  return TelemetryArgs{LogEvent{*words->event, *words->source, words->data}};
}

// Without a folder override, consent is read and saved in the user's own place.
Context Context::standard(core::Context& context) { return Context{context, std::cin, std::nullopt}; }

Expected<void, Error> execute(const TelemetryArgs& args, core::Context& context) {
  Context ctx = Context::standard(context);
  return execute(args, ctx);
}

Expected<void, Error> execute(const TelemetryArgs& args, Context& ctx) {
  qlix_lib::telemetry::install_library_services();
  std::ostream& out = ctx.run.out();
  // Asked once, before the visit. Status uses it only to add a note, while Enable, Disable and
  // Consent stop when it is false.
  const bool can_change = dc::is_settings_change_enabled(ctx.dir);
  // Starts as success. The visitor returns nothing, so a failing branch stores its error here and
  // leaves the lambda.
  Expected<void, Error> result;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Status>) {
          // Its own -o json, or the program-wide --json.
          if (c.output == OutputFormat::Json || ctx.run.format() == OutputFormat::Json) {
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
          // Being managed elsewhere is not an error: the notice is printed, nothing is saved and
          // the command still succeeds.
          if (!can_change) {
            out << kManagedElsewhere1 << "\n" << kManagedElsewhere2 << "\n";
            return;
          }
          constexpr bool yes = std::is_same_v<C, Enable>;
          if (auto saved = consent::save_consent(yes, ctx.dir); !saved) {
            result = unexpected(saved.error());
            return;
          }
          out << (yes ? "Telemetry enabled. Thank you for helping improve Zelt developer tools!" : kDisabled) << "\n";
        } else if constexpr (std::is_same_v<C, Consent>) {
          if (!can_change) {
            out << "Telemetry consent is managed by Tessarine.\n"
                << "Your current setting will be used. To change, open Pzrk Settings.\n";
            return;
          }
          auto answer = consent::prompt_consent_interactive(ctx.in, out, ctx.dir);
          if (!answer) {
            // Only the message is passed on; a cause attached to the prompt's error is dropped
            // here.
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
          // LogEvent is the one alternative left for this branch, so a new command type without a
          // branch of its own would land here.
          std::optional<nlohmann::json> data;
          if (c.data) {
            // The last argument turns exceptions off, so bad JSON yields a discarded value. Data
            // such as "{x" is then left out, and the event is logged without it and without an
            // error.
            nlohmann::json parsed = nlohmann::json::parse(*c.data, nullptr, false);
            if (!parsed.is_discarded()) data = std::move(parsed);
          }
          // Source "s" and event "e" are logged under the name "external:s:e".
          qlix_lib::telemetry::log_external_event("external:" + c.source + ":" + c.event, c.source, data);
        }
      },
      args.command);
  // The early returns above leave only the lambda, so each branch reaches this flush, failed ones
  // included.
  out.flush();
  return result;
}

}  // namespace qlix_lib::commands::telemetry
