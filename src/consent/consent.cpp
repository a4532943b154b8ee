#include "consent/consent.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "devtelemetry/platform.h"
#include "devtelemetry/store.h"
#include "telemetry/telemetry.h"
#include "utils/log.h"

namespace qlix_lib::consent {
namespace dc = devtelemetry::consent;

namespace {

constexpr const char* kEssentialDataUrl = "https://www.zelt.example/legal/developer-tools/essential-data";
constexpr const char* kAdditionalDataUrl = "https://www.zelt.example/legal/developer-tools/additional-data";

std::string trim_lower(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Deletes every pending event of the store under `dir` (or the per-user
// store), without creating a store that does not exist yet.
void purge_pending_events(const dc::Dir& dir) {
  std::optional<std::filesystem::path> tdir = dir ? std::optional<std::filesystem::path>(*dir / "telemetry")
                                                  : devtelemetry::platform::telemetry_dir();
  if (!tdir) return;
  const std::filesystem::path db = *tdir / "events.db";
  std::error_code ec;
  if (!std::filesystem::exists(db, ec)) return;
  auto st = devtelemetry::store::EventStore::open(db, devtelemetry::store::OpenMode::ExistingOrNew);
  if (!st) {
    log::logger("qlix::consent")->warn("Failed to delete pending telemetry events: " + st.error().message());
    return;
  }
  if (auto r = st->delete_all_events(); !r) {
    log::logger("qlix::consent")->warn("Failed to delete pending telemetry events: " + r.error().message());
  }
}

}  // namespace

const std::string& consent_text() {
  static const std::string text =
      std::string(
          "Zelt collects essential data, and uses this data across Zelt Products, to ensure that Zelt Sorvane SDKs "
          "and developer tools work properly and to help maintain safety, security and integrity. [Learn more about "
          "essential data](") +
      kEssentialDataUrl +
      ").\n\n"
      "**Essential data can include:**\n"
      "- Data required to provide our services and for SDK operation\n"
      "- Data used to understand and improve the security of our hardware and software\n"
      "- Data used for playtesting and debugging including when you use a headset in \"developer mode\" to playtest "
      "in-development applications\n\n"
      "**Additional data:**\n"
      "You can choose to share additional data about how you use Zelt Sorvane SDKs and developer tools to improve "
      "these products and better personalize your experiences. Additional data can include details about your "
      "device or your app projects. [Learn more about additional data](" +
      kAdditionalDataUrl +
      ").\n\n"
      "Your choice will apply across Zelt Sorvane developer tools and SDKs you use on this machine. You can change "
      "your selection anytime in Settings.";
  return text;
}

const char* status_name(dc::ConsentStatus status) {
  switch (status) {
    case dc::ConsentStatus::OptedOut: return "opted_out";
    case dc::ConsentStatus::OptedIn: return "opted_in";
    case dc::ConsentStatus::NotSet: break;
  }
  return "not_set";
}

ConsentInfo ConsentInfo::current(const dc::Dir& dir) {
  telemetry::install_library_services();
  ConsentInfo info;
  info.status = status_name(dc::get_status(dir));
  info.needs_consent = dc::should_show_popup_with_override(telemetry::kToolId, dir);
  info.can_change_settings = dc::is_settings_change_enabled(dir);
  info.title = kConsentTitle;
  info.consent_text = qlix_lib::consent::consent_text();
  return info;
}

nlohmann::ordered_json ConsentInfo::to_json() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["needs_consent"] = needs_consent;
  j["can_change_settings"] = can_change_settings;
  j["title"] = title;
  j["consent_text"] = consent_text;
  return j;
}

Expected<void> save_consent(bool opted_in, const dc::Dir& dir) {
  telemetry::install_library_services();
  auto saved = dc::save_reporting(telemetry::kToolId, opted_in ? 1 : 0, dir);
  if (!opted_in) purge_pending_events(dir);
  if (!saved) return unexpected(Error("Failed to save your telemetry choice", saved.error()));
  return {};
}

Expected<bool, IoError> prompt_consent_interactive(std::istream& in, std::ostream& out, const dc::Dir& dir) {
  out << "\n" << kConsentTitle << "\n\n";
  out << consent_text() << "\n\n";
  out << "Do you want to share additional data? [y/N]: ";
  out.flush();
  if (!out) return unexpected(IoError(std::make_error_code(std::errc::io_error), "failed to write the question"));
  std::string line;
  if (!std::getline(in, line)) {
    if (in.bad()) return unexpected(IoError(std::make_error_code(std::errc::io_error), "failed to read the answer"));
    line.clear();  // end of input: no
  }
  const std::string answer = trim_lower(line);
  const bool yes = answer == "y" || answer == "yes";
  if (auto saved = save_consent(yes, dir); !saved) {
    std::string why = saved.error().message();
    for (const std::string& cause : saved.error().causes()) why += ": " + cause;
    return unexpected(IoError(std::make_error_code(std::errc::io_error), why));
  }
  return yes;
}

Expected<bool, IoError> prompt_consent_interactive() { return prompt_consent_interactive(std::cin, std::cout); }

namespace consent_impl {
bool should_show_consent_popup() {
  telemetry::install_library_services();
  return dc::should_show_popup(telemetry::kToolId);
}
}  // namespace consent_impl

}  // namespace qlix_lib::consent
