// Documentation search and page fetch.
//
// `DocsOperations` searches the maker's documentation on the content-search
// service and fetches single documentation pages, as Markdown, from the
// page-text tree of the documentation site. One object owns an HTTP client
// and a bounded, time-limited cache of fetched pages; it is safe to share
// between threads (the agent server keeps one for its whole life).
//
// Fetching is confined to the page-text tree: an address is parsed and
// normalised (dot segments, plain or percent-encoded, are resolved; user
// information, encoded slashes and backslashes are refused) before it is
// checked, and so is every redirect target, so nothing outside the tree is
// ever requested.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "utils/error.h"

namespace qlix_lib::core::docs {

// The documentation area a search is restricted to.
enum class DocumentCategory { All, Unity, Unreal, VelmoraSdk, Android, Native, Web, Resources, Design, Policy };

class DocsError {
 public:
  enum class Kind { UnknownCategory, UrlNotAllowed, Http, Response, Search, Auth };

  static DocsError unknown_category(std::string text) { return DocsError(Kind::UnknownCategory, std::move(text)); }
  static DocsError url_not_allowed(std::string url) { return DocsError(Kind::UrlNotAllowed, std::move(url)); }
  static DocsError http(api::http::HttpError e) {
    std::string text = e.message();
    return DocsError(Kind::Http, std::move(text), std::move(e));
  }
  static DocsError response(std::string text) { return DocsError(Kind::Response, std::move(text)); }
  static DocsError search(std::string text) { return DocsError(Kind::Search, std::move(text)); }
  static DocsError auth() { return DocsError(Kind::Auth, {}); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "Unknown document category: …", "URL not allowed: …", "HTTP request
  // failed: …", "Failed to read response: …", "Search failed: …",
  // "Authentication failed".
  std::string message() const;
  // The HTTP client's error for Http; nothing otherwise.
  std::optional<Error> cause() const;

 private:
  DocsError(Kind kind, std::string detail, std::optional<api::http::HttpError> h = std::nullopt)
      : kind_(kind), detail_(std::move(detail)), http_(std::move(h)) {}
  Kind kind_;
  std::string detail_;
  std::optional<api::http::HttpError> http_;
};

// Upper-cases `text` (Unicode) and matches the ten names exactly.
[[nodiscard]] Expected<DocumentCategory, DocsError> parse_category(std::string_view text);
// "ALL", "UNITY", …, "POLICY".
std::string_view category_name(DocumentCategory category);

// One search hit as this program returns it.
struct SearchDocItem {
  std::string id;
  std::string statement;
  std::optional<std::string> snippet;
  std::optional<std::string> url;
  std::vector<std::string> tags;
  std::optional<std::string> content_type;
  std::optional<std::string> document_category;
  // Members in this order; absent values and an empty tag list left out.
  nlohmann::ordered_json to_json() const;
};

struct SearchDocsResult {
  std::vector<SearchDocItem> results;
  std::uint64_t count = 0;  // the service's count, else the number of results
  nlohmann::ordered_json to_json() const;
};

// Reads the service's answer (strict: a duplicate member, a null where none
// is allowed or a value of another type fails with the reader's text).
[[nodiscard]] Expected<SearchDocsResult, std::string> parse_search_answer(std::string_view body);

// Addresses of the documentation site. The origin is a build setting
// (QLIX_DOCS_SITE_URL); only a test build's seam moves it (utils/test_seams.h).
std::string docs_site_origin();
// The host of the built-in origin, for help texts.
std::string docs_site_host();
// The origin followed by "/sorvane/".
std::string docs_site_address();
// The documentation site address followed by "llmstxt/".
std::string page_text_prefix();

// The page-text address of a documentation address: unchanged under the
// page-text prefix; the rest of an address under the site address with its
// trailing "/" removed and ".md" added unless it ends with ".md"; any other
// text unchanged. Idempotent; no side effects.
std::string to_fetch_url(std::string_view input);

// The short path that `docs fetch` and the fetch tool accept for a result
// address: the rest after the page-text prefix; the rest after the site
// address without trailing "/", with ".md" added unless its last component
// has the extension "md" in any letter case; else the address itself.
std::string short_fetch_path(std::string_view url);

// `url` parsed and normalised for the allow check: scheme and host
// lower-cased, dot segments ("." and "..", also percent-encoded) removed,
// the fragment dropped. Nothing for an address that is not http(s), holds
// user information, a backslash, a control character or space, an encoded
// "/" or "\", or whose ".." climbs above the root.
std::optional<std::string> normalize_url(std::string_view url);

// True when `url`, normalised, lies under the page-text prefix.
bool is_allowed_page(std::string_view url);

// How the renderers write the fetch hints.
enum class HintStyle { Command, Tool };

// The Markdown page of a search: heading, query, "Found N result(s).", one
// numbered section per result (headline, URL, fetch hint, snippet cut at 500
// bytes on a character boundary), and the closing hint when there is a
// result. Every line ends in a line feed.
std::string format_search_markdown(const SearchDocsResult& result, std::string_view query, HintStyle style);

struct DocsOptions {
  std::uint64_t timeout_secs = 30;
  std::uint64_t connect_timeout_secs = 10;
  std::size_t max_page_bytes = std::size_t{8} << 20;
  std::size_t cache_entries = 100;
  std::size_t cache_bytes = std::size_t{64} << 20;
  std::chrono::seconds cache_ttl{3600};
  std::string user_agent = api::http::kDefaultUserAgent;
  // The cache's clock (tests move it).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class DocsState;

class DocsOperations {
 public:
  // Builds the HTTP client (no traffic yet); Http when it cannot be built.
  // Copies share the client and the page cache.
  [[nodiscard]] static Expected<DocsOperations, DocsError> make(DocsOptions options = {});

  // One search; every hit the service returns, in its order.
  [[nodiscard]] Expected<SearchDocsResult, DocsError> search_docs(std::string_view query, DocumentCategory category,
                                                                  const std::optional<std::string>& token,
                                                                  std::stop_token stop = {}) const;
  // The body of the page at `address` (a page-text address or a site
  // address), from the cache when it holds it. Only 2xx answers are kept.
  [[nodiscard]] Expected<std::string, DocsError> fetch_url(std::string_view address, std::stop_token stop = {}) const;

 private:
  explicit DocsOperations(std::shared_ptr<DocsState> state) : state_(std::move(state)) {}
  std::shared_ptr<DocsState> state_;
};

}  // namespace qlix_lib::core::docs
