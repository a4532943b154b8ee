#include "core/docs/docs.h"

#include <cctype>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/docs/quarne.h"
#include "core/unicode_text.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/test_seams.h"

// Build setting (cmake/qlix_settings.cmake).
#ifndef QLIX_DEFAULT_DOCS_SITE_URL
#define QLIX_DEFAULT_DOCS_SITE_URL "https://developers.zelt.example"
#endif

namespace qlix_lib::core::docs {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kProductGroup = "SORVANE_OS";
constexpr const char* kEnvironment = "unity-docs-semantic-v4";
constexpr const char* kSearchPath = "/doc-search/";
constexpr std::size_t kSnippetBytes = 500;

std::shared_ptr<spdlog::logger> log() { return log::logger("qlix_lib::core::docs"); }

struct CategoryRow {
  DocumentCategory value;
  const char* name;
};
constexpr CategoryRow kCategories[] = {
    {DocumentCategory::All, "ALL"},         {DocumentCategory::Unity, "UNITY"},
    {DocumentCategory::Unreal, "UNREAL"},   {DocumentCategory::VelmoraSdk, "VELMORA_SDK"},
    {DocumentCategory::Android, "ANDROID"}, {DocumentCategory::Native, "NATIVE"},
    {DocumentCategory::Web, "WEB"},         {DocumentCategory::Resources, "RESOURCES"},
    {DocumentCategory::Design, "DESIGN"},   {DocumentCategory::Policy, "POLICY"},
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A member of an answer object: absent, or of the wanted type (null only
// where `nullable`).
template <typename T>
Expected<std::optional<T>, std::string> member(const json& object, const char* name, bool nullable,
                                               std::string_view expected) {
  const auto it = object.find(name);
  if (it == object.end()) return std::optional<T>();
  if (it->is_null() && nullable) return std::optional<T>();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return unexpected(utils::json_invalid_type(*it, expected));
    return std::optional<T>(it->get<std::string>());
  } else {
    if (!it->is_number_unsigned()) return unexpected(utils::json_invalid_type(*it, expected));
    return std::optional<T>(it->get<std::uint64_t>());
  }
}

Expected<SearchDocItem, std::string> read_item(const json& item) {
  if (!item.is_object()) return unexpected(utils::json_invalid_type(item, "struct QuarneResultItem"));
  SearchDocItem out;
  auto id = member<std::string>(item, "id", false, "a string");
  if (!id) return unexpected(id.error());
  auto title = member<std::string>(item, "title", false, "a string");
  if (!title) return unexpected(title.error());
  auto snippet = member<std::string>(item, "snippet", true, "a string");
  if (!snippet) return unexpected(snippet.error());
  auto url = member<std::string>(item, "url", true, "a string");
  if (!url) return unexpected(url.error());
  auto content_type = member<std::string>(item, "content_type", true, "a string");
  if (!content_type) return unexpected(content_type.error());
  auto category = member<std::string>(item, "document_category", true, "a string");
  if (!category) return unexpected(category.error());
  if (const auto tags = item.find("tags"); tags != item.end()) {
    if (!tags->is_array()) return unexpected(utils::json_invalid_type(*tags, "a sequence"));
    for (const json& t : *tags) {
      if (!t.is_string()) return unexpected(utils::json_invalid_type(t, "a string"));
      out.tags.push_back(t.get<std::string>());
    }
  }
  out.id = id->value_or("");
  // The headline: the title, else the first tag that is not a chunk tag.
  out.statement = title->value_or("");
  if (out.statement.empty()) {
    for (const std::string& t : out.tags) {
      if (!t.starts_with("chunk:")) {
        out.statement = t;
        break;
      }
    }
  }
  if (*snippet && !(*snippet)->empty()) out.snippet = std::move(*snippet);
  out.url = std::move(*url);
  out.content_type = std::move(*content_type);
  out.document_category = std::move(*category);
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += json(items[i]).dump();
  }
  return out + "]";
}

std::string quoted_option(const std::optional<std::string>& v) {
  return v ? "Some(" + json(*v).dump() + ")" : std::string("None");
}

bool has_md_extension(std::string_view rest) {
  const std::size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return lower_ascii(last.substr(dot + 1)) == "md";
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The encoded form of "." in a path segment, in either case.
std::string decode_dots(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
        (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      out += '.';
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and categories

std::string DocsError::message() const {
  switch (kind_) {
    case Kind::UnknownCategory:
      return "Unknown document category: " + detail_ +
             ". Valid categories: ALL, UNITY, UNREAL, VELMORA_SDK, ANDROID, NATIVE, WEB, RESOURCES, DESIGN, POLICY";
    case Kind::UrlNotAllowed: return "URL not allowed: " + detail_;
    case Kind::Http: return "HTTP request failed: " + detail_;
    case Kind::Response: return "Failed to read response: " + detail_;
    case Kind::Search: return "Search failed: " + detail_;
    case Kind::Auth: return "Authentication failed";
  }
  return detail_;
}

std::optional<Error> DocsError::cause() const {
  if (kind_ == Kind::Http && http_) return Error(http_->message());
  return std::nullopt;
}

Expected<DocumentCategory, DocsError> parse_category(std::string_view text) {
  const std::string upper = unicode_text::to_upper(text);
  for (const CategoryRow& row : kCategories) {
    if (upper == row.name) return row.value;
  }
  return unexpected(DocsError::unknown_category(std::string(text)));
}

std::string_view category_name(DocumentCategory category) {
  for (const CategoryRow& row : kCategories) {
    if (row.value == category) return row.name;
  }
  return "ALL";
}

// ---------------------------------------------------------------------------
// Results

ordered_json SearchDocItem::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["statement"] = statement;
  if (snippet) j["snippet"] = *snippet;
  if (url) j["url"] = *url;
  if (!tags.empty()) j["tags"] = tags;
  if (content_type) j["content_type"] = *content_type;
  if (document_category) j["document_category"] = *document_category;
  return j;
}

ordered_json SearchDocsResult::to_json() const {
  ordered_json j;
  j["results"] = ordered_json::array();
  for (const SearchDocItem& item : results) j["results"].push_back(item.to_json());
  j["count"] = count;
  return j;
}

Expected<SearchDocsResult, std::string> parse_search_answer(std::string_view body) {
  // The members the answer's records list; others are ignored, repeated or not.
  static const utils::ListedMembers kListed[] = {
      {"", {"results", "count"}},
      {"/results/*", {"id", "title", "snippet", "url", "tags", "content_type", "document_category"}},
  };
  auto doc = utils::parse_json_strict_listed(body, kListed);
  if (!doc) return unexpected(doc.error().message());
  if (!doc->is_object()) return unexpected(utils::json_invalid_type(*doc, "struct QuarneResponse"));
  SearchDocsResult out;
  if (const auto results = doc->find("results"); results != doc->end()) {
    if (!results->is_array()) return unexpected(utils::json_invalid_type(*results, "a sequence"));
    for (const json& item : *results) {
      auto read = read_item(item);
      if (!read) return unexpected(read.error());
      out.results.push_back(std::move(*read));
    }
  }
  auto count = member<std::uint64_t>(*doc, "count", true, "u64");
  if (!count) return unexpected(count.error());
  out.count = count->value_or(out.results.size());
  return out;
}

// ---------------------------------------------------------------------------
// Addresses

std::string docs_site_origin() {
  if (auto v = utils::test_seams::value(utils::test_seams::Seam::DocsSiteOrigin)) return *v;
  return QLIX_DEFAULT_DOCS_SITE_URL;
}

std::string docs_site_host() {
  std::string_view o = QLIX_DEFAULT_DOCS_SITE_URL;
  if (const std::size_t at = o.find("://"); at != std::string_view::npos) o.remove_prefix(at + 3);
  return std::string(o.substr(0, o.find('/')));
}

std::string docs_site_address() { return docs_site_origin() + "/sorvane/"; }
std::string page_text_prefix() { return docs_site_address() + "llmstxt/"; }

std::string to_fetch_url(std::string_view input) {
  const std::string prefix = page_text_prefix();
  if (input.starts_with(prefix)) return std::string(input);
  const std::string site = docs_site_address();
  if (!input.starts_with(site)) return std::string(input);
  const std::string_view rest = strip_trailing_slashes(input.substr(site.size()));
  if (rest.ends_with(".md")) return prefix + std::string(rest);
  return prefix + std::string(rest) + ".md";
}

std::string short_fetch_path(std::string_view url) {
  const std::string prefix = page_text_prefix();
  if (url.starts_with(prefix)) return std::string(url.substr(prefix.size()));
  const std::string site = docs_site_address();
  if (!url.starts_with(site)) return std::string(url);
  const std::string_view rest = strip_trailing_slashes(url.substr(site.size()));
  if (has_md_extension(rest)) return std::string(rest);
  return std::string(rest) + ".md";
}

std::optional<std::string> normalize_url(std::string_view url) {
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '\\') return std::nullopt;
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower_ascii(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const std::size_t auth_end = rest.find_first_of("/?#");
  const std::string authority = lower_ascii(rest.substr(0, auth_end));
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  std::string_view fragmentless = rest.substr(0, rest.find('#'));
  const std::size_t q = fragmentless.find('?');
  const std::string_view path = fragmentless.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : fragmentless.substr(q);
  const std::string lower_path = lower_ascii(path);
  if (lower_path.find("%2f") != std::string::npos || lower_path.find("%5c") != std::string::npos ||
      lower_path.find("%00") != std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  bool trailing = false;
  std::size_t at = path.starts_with("/") ? 1 : 0;
  if (path.empty()) trailing = true;
  while (at <= path.size() && !path.empty()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    const std::string plain = decode_dots(segment);
    const bool last = end == path.size();
    if (plain == ".") {
      trailing = last;
    } else if (plain == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      trailing = last;
    } else {
      out.emplace_back(segment);
      trailing = false;
    }
    at = end + 1;
    if (last) break;
  }
  std::string normalized = scheme + "://" + authority;
  for (const std::string& s : out) normalized += "/" + s;
  if (trailing || out.empty()) normalized += "/";
  normalized += query;
  return normalized;
}

bool is_allowed_page(std::string_view url) {
  const std::string prefix = page_text_prefix();
  if (!url.starts_with(prefix)) return false;
  const auto n = normalize_url(url);
  const auto p = normalize_url(prefix);
  return n && p && n->starts_with(*p);
}

// ---------------------------------------------------------------------------
// Markdown

std::string format_search_markdown(const SearchDocsResult& result, std::string_view query, HintStyle style) {
  const bool tool = style == HintStyle::Tool;
  std::string out = "# Documentation Search Results\n\n";
  out += "Query: \"" + std::string(query) + "\"\n\n";
  out += "Found " + std::to_string(result.results.size()) + " result(s).\n\n";
  std::size_t n = 0;
  for (const SearchDocItem& item : result.results) {
    ++n;
    std::string headline = item.statement;
    if (headline.empty()) {
      if (!item.url) {
        headline = "Result " + std::to_string(n);
      } else {
        const std::size_t slash = item.url->rfind('/');
        headline = slash == std::string::npos ? *item.url : item.url->substr(slash + 1);
      }
    }
    out += "## " + std::to_string(n) + ". " + headline;
    if (item.document_category) out += " (" + *item.document_category + ")";
    out += "\n\n";
    if (item.url) {
      out += "URL: " + *item.url + "\n";
      const std::string path = short_fetch_path(*item.url);
      out += tool ? "Fetch: `fetch_zelt_trelk_doc(\"" + path + "\")`\n" : "Fetch: `qlix docs fetch \"" + path + "\"`\n";
    }
    if (item.snippet) {
      out += "\n";
      const std::string_view cut = unicode_text::cut_bytes(*item.snippet, kSnippetBytes);
      out += cut;
      if (cut.size() < item.snippet->size()) out += "...";
      out += "\n";
    }
    out += "\n";
  }
  if (!result.results.empty()) {
    out += "---\n";
    out += tool ? "To fetch full content, call: `fetch_zelt_trelk_doc(\"<path>\")`\n"
                : "To fetch full content, run: `qlix docs fetch \"<path>\"`\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// The page cache

class PageCache {
 public:
  explicit PageCache(const DocsOptions& o) : options_(o) {}
  PageCache(const PageCache&) = delete;

  std::optional<std::string> get(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (options_.now() - it->second.inserted >= options_.cache_ttl) {
      remove(key);
      return std::nullopt;
    }
    return it->second.body;
  }

  void put(const std::string& key, const std::string& body) {
    std::lock_guard lock(mu_);
    remove(key);
    // A page larger than the whole cache is served but not kept.
    if (options_.cache_entries == 0 || body.size() > options_.cache_bytes) return;
    const auto now = options_.now();
    // Expired pages first, then the oldest, until the new page fits.
    for (auto it = order_.begin(); it != order_.end();) {
      const auto found = entries_.find(*it);
      if (found != entries_.end() && now - found->second.inserted >= options_.cache_ttl) {
        bytes_ -= found->second.body.size();
        entries_.erase(found);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
    while (!order_.empty() &&
           (entries_.size() >= options_.cache_entries || bytes_ + body.size() > options_.cache_bytes)) {
      remove(order_.front());
    }
    entries_[key] = Entry{body, now};
    order_.push_back(key);
    bytes_ += body.size();
  }

 private:
  struct Entry {
    std::string body;
    std::chrono::steady_clock::time_point inserted;
  };
  void remove(const std::string& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    bytes_ -= it->second.body.size();
    entries_.erase(it);
    for (auto o = order_.begin(); o != order_.end(); ++o) {
      if (*o == key) {
        order_.erase(o);
        break;
      }
    }
  }
  const DocsOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // insertion order, oldest first
  std::size_t bytes_ = 0;
};

// ---------------------------------------------------------------------------
// Operations

// What copies of one DocsOperations share.
class DocsState {
 public:
  explicit DocsState(DocsOptions o) : options(std::move(o)), cache(options) {}
  const DocsOptions options;
  PageCache cache;
  std::optional<api::http::HttpClient> client;
};

Expected<DocsOperations, DocsError> DocsOperations::make(DocsOptions options) {
  api::http::HttpClientConfig config;
  config.timeout_secs = options.timeout_secs;
  config.connect_timeout_secs = options.connect_timeout_secs;
  config.user_agent = options.user_agent;
  auto built = api::http::build_http_client_with_config(config);
  if (!built) return unexpected(DocsError::http(std::move(built.error())));
  auto state = std::make_shared<DocsState>(std::move(options));
  state->client = std::move(*built);
  return DocsOperations(std::move(state));
}

Expected<SearchDocsResult, DocsError> DocsOperations::search_docs(std::string_view query, DocumentCategory category,
                                                                  const std::optional<std::string>& token,
                                                                  std::stop_token stop) const {
  using Kind = api::http::HttpError::Kind;
  quarne::Params params = {
      {"zelt_product_group", kProductGroup}, {"environment", kEnvironment}, {"user_query", std::string(query)}};
  if (category != DocumentCategory::All) params.emplace_back("document_category", std::string(category_name(category)));
  const std::string url = quarne::url_of(kSearchPath);
  auto lg = log();
  lg->info("Querying QUARNE API: query='{}', document_category={}", query, category_name(category));
  if (lg->should_log(spdlog::level::debug)) {
    lg->debug(
        "Equivalent curl command:\ncurl -X GET '{}?{}' \\\n  -H 'Authorization: Bearer <token>' \\\n  -H 'X-API-Version: {}'",
        url, quarne::logged_query(params), quarne::kApiVersion);
  }
  auto response = quarne::get(*state_->client, kSearchPath, params, token, std::move(stop));
  if (!response) {
    const auto& e = response.error();
    if (e.kind() == Kind::Timeout)
      return unexpected(DocsError::search("QUARNE API request timed out. Please try again."));
    if (e.kind() == Kind::Connect)
      return unexpected(DocsError::search("Failed to connect to QUARNE API: " + e.message()));
    if (e.kind() == Kind::BodyTooLarge) {
      return unexpected(DocsError::response("Failed to read QUARNE API response: " + e.message()));
    }
    return unexpected(DocsError::http(e));
  }
  const long status = response->status;
  if (status == 401) {
    lg->error("QUARNE API authentication failed (401)");
    return unexpected(DocsError::auth());
  }
  if (!response->success()) {
    const std::string text = "QUARNE API request failed with status: " + api::http::status_text(status);
    lg->error("{}", text);
    return unexpected(DocsError::search(text));
  }
  if (lg->should_log(spdlog::level::debug))
    lg->debug("QUARNE API raw response: {}", api::http::mask_secrets(response->body));
  auto parsed = parse_search_answer(response->body);
  if (!parsed) {
    return unexpected(
        DocsError::response("Failed to parse QUARNE API response: " + unicode_text::quote_peer_text(parsed.error())));
  }
  lg->info("QUARNE API returned {} results", parsed->results.size());
  if (!parsed->results.empty() && lg->should_log(spdlog::level::debug)) {
    const SearchDocItem& first = parsed->results.front();
    lg->debug("First result - id: '{}', title: '{}', tags: {}, snippet: {}, url: {}", first.id, first.statement,
              quoted_list(first.tags), quoted_option(first.snippet), quoted_option(first.url));
  }
  return std::move(*parsed);
}

Expected<std::string, DocsError> DocsOperations::fetch_url(std::string_view address, std::stop_token stop) const {
  const std::string page = to_fetch_url(address);
  if (!is_allowed_page(page)) return unexpected(DocsError::url_not_allowed(std::string(address)));
  const std::string target = *normalize_url(page);
  auto lg = log();
  if (auto hit = state_->cache.get(target)) {
    lg->debug("Cache HIT for {}", target);
    return std::move(*hit);
  }
  lg->info("Fetching documentation from {}", target);
  api::http::HttpRequest request;
  request.method = "GET";
  request.url = target;
  request.max_body = state_->options.max_page_bytes;
  request.stop = std::move(stop);
  std::optional<std::string> refused;
  // The first address passed the same check above; every redirect hop is
  // held to it too.
  request.allow_url = [&refused](std::string_view next) {
    if (is_allowed_page(next)) return true;
    refused = std::string(next);
    return false;
  };
  auto response = state_->client->send(request);
  if (!response) {
    if (refused) return unexpected(DocsError::url_not_allowed(*refused));
    return unexpected(DocsError::http(response.error()));
  }
  if (!response->success()) {
    return unexpected(DocsError::response("HTTP " + api::http::status_text(response->status) + " for " + page));
  }
  state_->cache.put(target, response->body);
  lg->debug("Cache MISS for {} - cached {} bytes", target, response->body.size());
  return std::move(response->body);
}

}  // namespace qlix_lib::core::docs
