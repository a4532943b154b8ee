#include "core/tools/appcast.h"

#include "api/http.h"
#include "constants.h"
#include "core/tools/download.h"
#include "utils/log.h"
#include "utils/text.h"

#ifndef QLIX_TOOLS_FEED_BASE_URL
#define QLIX_TOOLS_FEED_BASE_URL "https://www.zelt.example"
#endif

namespace qlix_lib::core::tools::appcast {

namespace {
auto logger() { return log::logger("core::tools::appcast"); }
constexpr size_t kMaxFeedBytes = size_t{4} << 20;

// The part of `document` that belongs to the item whose download is the
// attribute found at `at`: from that item's "<item" (the document's start
// when none comes before) to its "</item>" or the next "<item" (the end
// when neither follows). What the feed says of the download is read there
// only, so another item's digest or size is never taken for this one's.
std::string_view item_around(std::string_view document, size_t at) {
  const size_t open = document.rfind("<item", at);
  const size_t start = open == std::string_view::npos ? 0 : open;
  size_t end = document.size();
  for (std::string_view closing : {std::string_view("</item>"), std::string_view("<item")}) {
    const size_t found = document.find(closing, at);
    if (found != std::string_view::npos && found < end) end = found;
  }
  return document.substr(start, end - start);
}
}  // namespace

std::optional<std::string> extract_xml_attr(std::string_view document, std::string_view name) {
  const std::string pattern = std::string(name) + "=\"";
  const size_t at = document.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + pattern.size();
  const size_t end = document.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(document.substr(start, end - start));
}

Expected<AppcastInfo> parse_appcast_xml(std::string_view document) {
  auto version = extract_xml_attr(document, "sparkle:version");
  if (!version) return unexpected(Error("Appcast XML missing sparkle:version attribute"));
  auto url = extract_xml_attr(document, "url");
  if (!url) return unexpected(Error("Appcast XML missing url attribute in enclosure"));
  AppcastInfo info{std::move(*version), std::move(*url), std::nullopt, std::nullopt};
  const std::string_view item = item_around(document, document.find("url=\""));
  if (auto length = extract_xml_attr(item, " length")) {
    std::uint64_t n = 0;
    bool ok = !length->empty() && length->size() <= 19;
    for (char c : *length) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      for (char c : *length) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      info.length = n;
    }
  }
  if (auto digest = extract_xml_attr(item, " sha256")) {
    std::string lower;
    for (char c : *digest) lower.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    info.sha256 = std::move(lower);
  }
  return info;
}

std::string feed_url(std::string_view app_id) {
  std::string base = constants::endpoint("TOOLS_FEED", QLIX_TOOLS_FEED_BASE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/sparkle-updates/" + std::string(app_id) + "/";
}

Expected<AppcastInfo> fetch_appcast_info(std::string_view app_id, std::stop_token stop) {
  const std::string url = feed_url(app_id);
  logger()->debug("Fetching appcast feed from {}", url);
  api::http::HttpClientConfig config;
  config.user_agent = std::nullopt;
  config.timeout_secs = 30;
  config.connect_timeout_secs = 10;
  auto client = api::http::build_http_client_with_config(config);
  if (!client) return unexpected(Error("Failed to create HTTP client", Error(client.error().message())));
  api::http::HttpRequest request;
  request.url = url;
  request.max_body = kMaxFeedBytes;
  request.stop = stop;
  request.allow_url = download::secure_url;
  auto response = client->send(request);
  if (!response) {
    if (response.error().kind() == api::http::HttpError::Kind::BodyTooLarge) {
      return unexpected(Error("Failed to read appcast response", Error(response.error().message())));
    }
    return unexpected(Error("Failed to fetch appcast feed", Error(response.error().message())));
  }
  if (!response->success()) {
    return unexpected(Error("Appcast feed returned status " + api::http::status_text(response->status) + " for app " +
                            std::string(app_id)));
  }
  return parse_appcast_xml(utils::lossy_utf8(response->body));
}

}  // namespace qlix_lib::core::tools::appcast
