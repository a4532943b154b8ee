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

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The tag of `document` that holds the attribute found at `at`: from its
// "<" to its ">" (the document's start or end when one is missing).
std::string_view tag_around(std::string_view document, size_t at) {
  const size_t open = document.rfind('<', at);
  const size_t start = open == std::string_view::npos ? 0 : open;
  const size_t close = document.find('>', at);
  return document.substr(start, close == std::string_view::npos ? std::string_view::npos : close + 1 - start);
}

// The start tag of the item around `at` ("<item …>"); empty when no item
// is open there.
std::string_view item_tag_before(std::string_view document, size_t at) {
  const size_t open = document.rfind("<item", at);
  if (open == std::string_view::npos) return {};
  const size_t closed = document.find("</item>", open);
  if (closed != std::string_view::npos && closed < at) return {};
  const std::string_view rest = document.substr(open);
  const size_t close = rest.find('>');
  const std::string_view tag = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
  // "<item" begins the name: "<items" or "<itemX" is another element.
  if (tag.size() > 5 && !is_blank(tag[5]) && tag[5] != '>' && tag[5] != '/') return {};
  return tag;
}

// The value of the attribute `name` of `tag`: `name="…"` set off by a blank
// before it, so that "xsha256" is not "sha256".
std::optional<std::string> tag_attr(std::string_view tag, std::string_view name) {
  const std::string pattern = std::string(name) + "=\"";
  for (size_t at = tag.find(pattern); at != std::string_view::npos; at = tag.find(pattern, at + 1)) {
    if (at == 0 || !is_blank(tag[at - 1])) continue;
    const size_t start = at + pattern.size();
    const size_t end = tag.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(start, end - start));
  }
  return std::nullopt;
}

// What the feed says of the download whose url is at `at`: the attribute
// of that enclosure, else of the start tag of its item; another enclosure
// (of this item or another) is another download and never lends its own.
std::optional<std::string> download_attr(std::string_view document, size_t at, std::string_view name) {
  if (auto own = tag_attr(tag_around(document, at), name)) return own;
  return tag_attr(item_tag_before(document, at), name);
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
  const size_t at = document.find("url=\"");
  if (auto length = download_attr(document, at, "length")) {
    std::uint64_t n = 0;
    bool ok = !length->empty() && length->size() <= 19;
    for (char c : *length) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      for (char c : *length) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      info.length = n;
    }
  }
  if (auto digest = download_attr(document, at, "sha256")) {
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
