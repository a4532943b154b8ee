// The program's side of the consent to share additional usage data: the
// notice texts, the interactive question and the summary record that the
// `telemetry` command prints. The consent file and its rules are the
// telemetry library's (devtelemetry::consent); this program is tool 10.
#pragma once

#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "devtelemetry/consent.h"
#include "utils/error.h"

namespace qlix_lib::consent {

inline constexpr const char* kConsentTitle = "Share additional data with Zelt to improve developer tools?";
// The notice (Markdown, four blocks).
const std::string& consent_text();

// "opted_out", "opted_in" or "not_set".
const char* status_name(devtelemetry::consent::ConsentStatus status);

struct ConsentInfo {
  std::string status;
  bool needs_consent = false;
  bool can_change_settings = false;
  std::string title;
  std::string consent_text;

  // From the consent file (`dir`: base-directory override, tests).
  static ConsentInfo current(const devtelemetry::consent::Dir& dir = std::nullopt);
  // Keys in the order status, needs_consent, can_change_settings, title,
  // consent_text.
  nlohmann::ordered_json to_json() const;
};

// Prints the title, the notice and the question, reads one line from `in`
// and saves the answer (yes for "y" or "yes", any case, white space
// trimmed; anything else, end of input included, is no). Errors: the
// output could not be flushed, the input could not be read, the answer
// could not be saved. When the answer is no, pending events are deleted
// from the event store.
[[nodiscard]] Expected<bool, IoError> prompt_consent_interactive(std::istream& in, std::ostream& out,
                                                                 const devtelemetry::consent::Dir& dir = std::nullopt);
[[nodiscard]] Expected<bool, IoError> prompt_consent_interactive();

// Saves the answer for tool 10; a "no" also deletes the pending events of
// the event store, so nothing recorded before is uploaded afterwards (even
// when the answer could not be saved). Errors: the consent file could not be
// locked or written (the choice stays what it was).
[[nodiscard]] Expected<void> save_consent(bool opted_in, const devtelemetry::consent::Dir& dir = std::nullopt);

namespace consent_impl {
bool should_show_consent_popup();
}  // namespace consent_impl

}  // namespace qlix_lib::consent
