// The user's consent to share additional usage data, kept in
// tools_consent.txt, one JSON file shared by all of the maker's developer
// tools on the machine, plus a decision cached from the maker's web consent
// service (which, when present, wins over the local answer).
//
// Every operation takes an optional base-directory override: the file is
// then <dir>/device_data/tools_consent.txt instead of the per-user device
// data folder's. Reading never fails (defaults); the file is replaced
// atomically, mode 0600, new folders 0700.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "devtelemetry/host.h"

namespace devtelemetry::consent {

using Dir = std::optional<std::filesystem::path>;

struct ConsentFile {
  std::int32_t tool_id = 0;                    // "ToolId"
  std::int32_t consent_value = 2;              // "ConsentValue": 0 out, 1 in, 2 not set
  std::int32_t consent_version = 1;            // "ConsentVersion"
  std::int64_t last_update_time = 0;           // "LastUpdateTime", ms since the epoch
  std::int32_t user_consent_cached_value = 2;  // "UserConsentCachedValue": 0, 1, 2 none
  std::vector<std::int32_t> tools_notified;    // "ToolsNotified"

  bool operator==(const ConsentFile&) const = default;
};

enum class ConsentStatus { OptedOut = 0, OptedIn = 1, NotSet = 2 };

// Error: "could not determine ZeltXR device_data directory".
[[nodiscard]] Expected<std::filesystem::path> consent_file_path(const Dir& dir = std::nullopt);
ConsentFile read_consent_file(const Dir& dir = std::nullopt);
[[nodiscard]] Expected<void> write_consent_file(const Dir& dir, const ConsentFile& file);
// The six keys in their fixed order, pretty JSON, no final line break.
std::string to_json_text(const ConsentFile& file);
// Defaults for anything that is not an object of the right shape (a key
// given twice or with a wrong type included); `error` tells why.
ConsentFile parse_consent_file(std::string_view text, std::string* error = nullptr);

ConsentStatus status_of(const ConsentFile& file);
ConsentStatus get_status(const Dir& dir = std::nullopt);
bool is_settings_change_enabled(const Dir& dir = std::nullopt);
bool should_show_popup(std::uint32_t tool_id);
bool should_show_popup_with_override(std::uint32_t tool_id, const Dir& dir, std::int64_t now_ms = -1);
void save(std::uint32_t tool_id, std::int32_t value);
void save_with_override(std::uint32_t tool_id, std::int32_t value, const Dir& dir);
// The same save for a user who asked for it: nothing is written unless the
// file's lock is held, and a failure (no folder, no lock, no write) is
// returned rather than only logged, so the choice is never reported saved
// when it is not.
[[nodiscard]] Expected<void> save_reporting(std::uint32_t tool_id, std::int32_t value, const Dir& dir);

// Milliseconds since the epoch, now.
std::int64_t now_millis();

// The web consent service's address with the device id (percent-encoded)
// as `machine_id`. A test build's seam may replace the address
// (utils/test_seams.h).
std::string consent_url(const std::string& device_id);
// The web decision for a device id: true/false, none when the service has
// none. Errors: "failed to build HTTP client for consent fetch", "failed to
// send consent fetch request", "consent fetch failed with status {}",
// "failed to read consent fetch response", "failed to parse consent
// response JSON".
[[nodiscard]] Expected<std::optional<bool>> fetch_user_consent_inner(const std::string& device_id,
                                                                     std::stop_token stop = {});
// Fetches the web decision (at most about 5 s, or until `stop`) and caches
// it in the file. Failures are logged.
void refresh_remote_consent(const Dir& dir, std::stop_token stop = {});

}  // namespace devtelemetry::consent
