// The update feed of a store application: an appcast document whose items
// carry a `sparkle:version` attribute and an enclosure `url`. The text is
// scanned for double-quoted attributes; it is not parsed as XML.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace qlix_lib::core::tools::appcast {

struct AppcastInfo {
  std::string version;  // the first sparkle:version, exactly as written
  std::string url;      // the first url attribute, exactly as written
  // What the feed says the download must be, when the enclosure of `url`
  // (or else the start tag of its item) says so: `length` in bytes and a
  // `sha256` digest (lower-case hex). Another enclosure's values, of this
  // item or another, are never taken.
  std::optional<std::uint64_t> length;
  std::optional<std::string> sha256;
};

// The value of the first `{name}="…"` in `document` (a plain substring
// search, so "xurl" matches "url" too); none without one or without a
// closing quote.
std::optional<std::string> extract_xml_attr(std::string_view document, std::string_view name);

// Errors: "Appcast XML missing sparkle:version attribute", "Appcast XML
// missing url attribute in enclosure".
[[nodiscard]] Expected<AppcastInfo> parse_appcast_xml(std::string_view document);

// The feed's address for a store application id: the feed base (build
// setting, or QLIX_ENDPOINT_TOOLS_FEED) + "/sparkle-updates/{id}/".
std::string feed_url(std::string_view app_id);

// One GET of the feed (https only, redirects included; loopback may be
// http), with a 10-second connect limit and a 30-second limit on the whole
// request so a stalled feed cannot hang a command. Errors: "Failed to create
// HTTP client", "Failed to fetch appcast feed", "Appcast feed returned status
// {} for app {}", "Failed to read appcast response", and those of
// `parse_appcast_xml`.
[[nodiscard]] Expected<AppcastInfo> fetch_appcast_info(std::string_view app_id, std::stop_token stop = {});

}  // namespace qlix_lib::core::tools::appcast
