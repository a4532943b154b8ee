// The vocabulary of API references, the remote search and lookup, the
// Markdown renderings and the statistics.
#include <cmath>

#include "core/api_refs/api_refs.h"
#include "core/docs/quarne.h"
#include "core/unicode_text.h"
#include "utils/json.h"
#include "utils/log.h"

namespace qlix_lib::core::api_refs {

namespace data {
// The embedded reference texts (generated from the data files at build time).
std::string_view unity();
std::string_view unreal_ue4();
std::string_view unreal_ue5();
}  // namespace data

namespace ut = unicode_text;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> log() { return log::logger("qlix_lib::core::api_refs"); }

std::size_t slot(ApiRefEngine e) { return static_cast<std::size_t>(e); }

template <typename T>
Expected<std::optional<T>, std::string> field(const json& object, const char* name, bool required) {
  const auto it = object.find(name);
  if (it == object.end() || (!required && it->is_null())) {
    if (required) return unexpected("missing field `" + std::string(name) + "`");
    return std::optional<T>();
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return unexpected(utils::json_invalid_type(*it, "a string"));
    return std::optional<T>(it->get<std::string>());
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) return unexpected(utils::json_invalid_type(*it, "f64"));
    return std::optional<T>(it->get<double>());
  } else {
    if (!it->is_array()) return unexpected(utils::json_invalid_type(*it, "a sequence"));
    return std::optional<T>(*it);
  }
}

// The members each answer lists; others are ignored, repeated or not.
const utils::ListedMembers kSearchMembers[] = {
    {"", {"results"}},
    {"/results/*", {"name", "doc_type", "snippet", "score"}},
};
const utils::ListedMembers kDetailMembers[] = {
    {"", {"name", "doc_type", "content", "children"}},
    {"/children/*", {"name", "doc_type"}},
};

Expected<json, std::string> read_object(std::string_view body, std::string_view what,
                                        std::span<const utils::ListedMembers> listed) {
  auto doc = utils::parse_json_strict_listed(body, listed);
  if (!doc) return unexpected(doc.error().message());
  if (!doc->is_object()) return unexpected(utils::json_invalid_type(*doc, what));
  return std::move(*doc);
}

// A failure of sending, in the texts of the remote operations.
ApiRefError send_failure(const api::http::HttpError& e) {
  using Kind = api::http::HttpError::Kind;
  if (e.kind() == Kind::Timeout) return ApiRefError::request_failed("Quarne API request timed out. Please try again.");
  if (e.kind() == Kind::Connect) return ApiRefError::request_failed("Failed to connect to Quarne API: " + e.message());
  return ApiRefError::request_failed(e.message());
}

}  // namespace

// ---------------------------------------------------------------------------
// Vocabulary

std::string ApiRefError::message() const {
  switch (kind_) {
    case Kind::UnknownEngine: return "Unknown engine: " + detail_ + ". Valid engines: unity, unreal_ue4, unreal_ue5";
    case Kind::SectionNotFound: return "Section not found: " + detail_;
    case Kind::Auth: return "Authentication failed";
    case Kind::RequestFailed: return "API request failed: " + detail_;
  }
  return detail_;
}

Expected<ApiRefEngine, ApiRefError> parse_engine(std::string_view text) {
  const std::string lower = ut::to_lower(text);
  for (ApiRefEngine e : kEngines) {
    if (lower == engine_name(e)) return e;
  }
  return unexpected(ApiRefError::unknown_engine(std::string(text)));
}

std::string_view engine_name(ApiRefEngine engine) {
  switch (engine) {
    case ApiRefEngine::Unity: return "unity";
    case ApiRefEngine::UnrealUe4: return "unreal_ue4";
    case ApiRefEngine::UnrealUe5: return "unreal_ue5";
  }
  return "unity";
}

constexpr ApiDocType kDocTypes[] = {ApiDocType::Class, ApiDocType::Method,  ApiDocType::Property,
                                    ApiDocType::Event, ApiDocType::Section, ApiDocType::Member};

ApiDocType parse_doc_type(std::string_view text) {
  const std::string lower = ut::to_lower(text);
  for (ApiDocType t : kDocTypes) {
    if (lower == doc_type_name(t)) return t;
  }
  return ApiDocType::Section;
}

std::string_view doc_type_name(ApiDocType type) {
  switch (type) {
    case ApiDocType::Class: return "class";
    case ApiDocType::Method: return "method";
    case ApiDocType::Property: return "property";
    case ApiDocType::Event: return "event";
    case ApiDocType::Section: return "section";
    case ApiDocType::Member: return "member";
  }
  return "section";
}

std::string_view doc_type_mark(ApiDocType type) {
  switch (type) {
    case ApiDocType::Class: return "C";
    case ApiDocType::Method: return "M";
    case ApiDocType::Property: return "P";
    case ApiDocType::Event: return "E";
    case ApiDocType::Section: return "S";
    case ApiDocType::Member: return "m";
  }
  return "S";
}

std::string_view reference_text(ApiRefEngine engine) {
  switch (engine) {
    case ApiRefEngine::Unity: return data::unity();
    case ApiRefEngine::UnrealUe4: return data::unreal_ue4();
    case ApiRefEngine::UnrealUe5: return data::unreal_ue5();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Records

ordered_json ApiEngineStats::to_json() const {
  ordered_json j;
  j["engine"] = engine;
  j["total_entries"] = total_entries;
  j["type_counts"] = ordered_json::object();
  for (const auto& [k, v] : type_counts) j["type_counts"][k] = v;
  return j;
}

ordered_json stats_to_json(const std::vector<ApiEngineStats>& stats) {
  ordered_json j;
  j["engines"] = ordered_json::array();
  for (const ApiEngineStats& s : stats) j["engines"].push_back(s.to_json());
  return j;
}

ordered_json ApiSearchResult::to_json() const {
  ordered_json j;
  j["name"] = name;
  j["doc_type"] = std::string(doc_type_name(doc_type));
  j["content"] = content;
  j["score"] = score;
  return j;
}

ordered_json ApiDetailResult::to_json() const {
  ordered_json j;
  j["name"] = name;
  j["doc_type"] = std::string(doc_type_name(doc_type));
  j["engine"] = engine;
  j["full_text"] = full_text;
  j["children"] = ordered_json::array();
  for (const ApiChildEntry& c : children) {
    ordered_json cj;
    cj["name"] = c.name;
    cj["doc_type"] = std::string(doc_type_name(c.doc_type));
    j["children"].push_back(std::move(cj));
  }
  return j;
}

Expected<std::vector<ApiSearchResult>, std::string> parse_search_response(std::string_view body) {
  auto doc = read_object(body, "struct QuarneSearchResponse", kSearchMembers);
  if (!doc) return unexpected(doc.error());
  auto results = field<json>(*doc, "results", true);
  if (!results) return unexpected(results.error());
  std::vector<ApiSearchResult> out;
  for (const json& hit : **results) {
    if (!hit.is_object()) return unexpected(utils::json_invalid_type(hit, "struct QuarneSearchResult"));
    auto name = field<std::string>(hit, "name", true);
    if (!name) return unexpected(name.error());
    auto type = field<std::string>(hit, "doc_type", true);
    if (!type) return unexpected(type.error());
    auto snippet = field<std::string>(hit, "snippet", false);
    if (!snippet) return unexpected(snippet.error());
    auto score = field<double>(hit, "score", false);
    if (!score) return unexpected(score.error());
    out.push_back(ApiSearchResult{**name, parse_doc_type(**type), snippet->value_or(""), score->value_or(0.0)});
  }
  return out;
}

Expected<ApiDetailResult, std::string> parse_detail_response(std::string_view body, ApiRefEngine engine) {
  auto doc = read_object(body, "struct QuarneDetailResponse", kDetailMembers);
  if (!doc) return unexpected(doc.error());
  auto name = field<std::string>(*doc, "name", true);
  if (!name) return unexpected(name.error());
  auto type = field<std::string>(*doc, "doc_type", true);
  if (!type) return unexpected(type.error());
  auto content = field<std::string>(*doc, "content", false);
  if (!content) return unexpected(content.error());
  auto children = field<json>(*doc, "children", false);
  if (!children) return unexpected(children.error());
  ApiDetailResult out{**name, parse_doc_type(**type), std::string(engine_name(engine)), content->value_or(""), {}};
  if (*children) {
    for (const json& c : **children) {
      if (!c.is_object()) return unexpected(utils::json_invalid_type(c, "struct QuarneDetailChild"));
      auto cname = field<std::string>(c, "name", true);
      if (!cname) return unexpected(cname.error());
      auto ctype = field<std::string>(c, "doc_type", true);
      if (!ctype) return unexpected(ctype.error());
      out.children.push_back(ApiChildEntry{**cname, parse_doc_type(**ctype)});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Slots

Expected<const api::http::HttpClient*, api::http::HttpError> ApiRefOperations::get_client() const {
  std::call_once(client_once_, [this] {
    api::http::HttpClientConfig config;
    config.timeout_secs = options_.timeout_secs;
    auto built = api::http::build_http_client_with_config(config);
    if (!built) {
      api::http::HttpClientConfig plain;
      plain.user_agent.reset();
      built = api::http::build_http_client_with_config(plain);
    }
    if (built) {
      client_ = std::move(*built);
    } else {
      client_error_ = built.error();
    }
  });
  if (client_) return &*client_;
  return unexpected(*client_error_);
}

const ApiRefIndex* ApiRefOperations::get_index(ApiRefEngine engine) const {
  const std::size_t i = slot(engine);
  std::call_once(index_once_[i], [&] {
    const std::string_view text = options_.references ? std::string_view((*options_.references)[i])
                                                      : reference_text(engine);
    indexes_[i] = build_index(engine, text);
  });
  return indexes_[i] ? &*indexes_[i] : nullptr;
}

std::vector<ApiEngineStats> ApiRefOperations::get_stats() const {
  std::vector<ApiEngineStats> out;
  for (ApiRefEngine e : kEngines) {
    const ApiRefIndex* index = get_index(e);
    if (index == nullptr) continue;
    ApiEngineStats s;
    s.engine = std::string(engine_name(e));
    s.total_entries = index->docs.size();
    for (const ApiDoc& d : index->docs) ++s.type_counts[std::string(doc_type_name(d.doc_type))];
    out.push_back(std::move(s));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Remote

Expected<std::vector<ApiSearchResult>, ApiRefError> ApiRefOperations::search(std::string_view query,
                                                                             ApiRefEngine engine,
                                                                             std::optional<std::uint32_t> limit,
                                                                             const std::optional<std::string>& token,
                                                                             std::stop_token stop) const {
  const std::string platform = ut::to_upper(engine_name(engine));
  log()->info("Querying Quarne API doc search: query='{}', platform='{}'", query, platform);
  auto client = get_client();
  if (!client) return unexpected(send_failure(client.error()));
  const docs::quarne::Params params = {
      {"query", std::string(query)}, {"limit", std::to_string(limit.value_or(20))}, {"platform", platform}};
  auto response = docs::quarne::get(**client, "/api-doc-search", params, token, std::move(stop));
  if (!response) return unexpected(send_failure(response.error()));
  if (response->status == 401) return unexpected(ApiRefError::auth());
  if (!response->success())
    return unexpected(ApiRefError::request_failed("HTTP " + api::http::status_text(response->status)));
  auto parsed = parse_search_response(response->body);
  if (!parsed)
    return unexpected(ApiRefError::request_failed("JSON parse error: " + ut::quote_peer_text(parsed.error())));
  return std::move(*parsed);
}

Expected<ApiDetailResult, ApiRefError> ApiRefOperations::get_details(std::string_view name, ApiRefEngine engine,
                                                                     const std::optional<std::string>& token,
                                                                     std::stop_token stop) const {
  const std::string platform = ut::to_upper(engine_name(engine));
  log()->info("Querying Quarne API doc detail: name='{}', platform='{}'", name, platform);
  auto client = get_client();
  if (!client) return unexpected(send_failure(client.error()));
  const docs::quarne::Params params = {{"name", std::string(name)}, {"platform", platform}};
  auto response = docs::quarne::get(**client, "/api-doc-detail", params, token, std::move(stop));
  if (!response) return unexpected(send_failure(response.error()));
  if (response->status == 401) return unexpected(ApiRefError::auth());
  if (response->status == 404) return unexpected(ApiRefError::section_not_found(std::string(name)));
  if (!response->success())
    return unexpected(ApiRefError::request_failed("HTTP " + api::http::status_text(response->status)));
  auto parsed = parse_detail_response(response->body, engine);
  if (!parsed)
    return unexpected(ApiRefError::request_failed("JSON parse error: " + ut::quote_peer_text(parsed.error())));
  return std::move(*parsed);
}

// ---------------------------------------------------------------------------
// Markdown

namespace {
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}
}  // namespace

std::string ApiRefOperations::format_search_results(std::string_view query, std::string_view engine,
                                                    const std::vector<ApiSearchResult>& results, std::size_t total) {
  std::vector<std::string> lines;
  lines.push_back("# API Search Results for \"" + std::string(query) + "\" (engine: " + std::string(engine) + ")");
  lines.push_back("**" + std::to_string(total) + " match(es), showing top " + std::to_string(results.size()) + "**");
  lines.emplace_back();
  if (results.empty()) {
    lines.insert(lines.end(),
                 {"_No matching API entries found._", "", "**Tips:**", "- Try class names like 'HandGrabInteractable'",
                  "- Search for method names like 'OnSelect'", "- Use get_api_details for full section info"});
    return join_lines(lines);
  }
  for (const ApiSearchResult& r : results) {
    lines.push_back("[" + std::string(doc_type_mark(r.doc_type)) + "] **" + r.name + "** (" +
                    std::string(doc_type_name(r.doc_type)) + ")");
    if (!r.content.empty()) {
      const std::string_view first = ut::trim(std::string_view(r.content).substr(0, r.content.find('\n')));
      if (!first.empty()) lines.push_back("   " + std::string(ut::cut_bytes(first, 100)) + "...");
    }
    lines.emplace_back();
  }
  return join_lines(lines);
}

std::string ApiRefOperations::format_detail_result(const ApiDetailResult& result) {
  std::vector<std::string> lines = {"# " + result.name, "Type: " + std::string(doc_type_name(result.doc_type)),
                                    "Engine: " + result.engine, "", result.full_text};
  if (!result.children.empty()) {
    lines.emplace_back();
    lines.emplace_back("## Available subsections (use get_api_details to expand):");
    for (const ApiChildEntry& c : result.children) {
      lines.push_back("  - " + c.name + " (" + std::string(doc_type_name(c.doc_type)) + ")");
    }
  }
  return join_lines(lines);
}

std::string ApiRefOperations::format_stats_result(const std::vector<ApiEngineStats>& stats) {
  std::string engines;
  for (const ApiEngineStats& s : stats) {
    if (!engines.empty()) engines += ", ";
    engines += s.engine;
  }
  std::vector<std::string> lines = {"# API Reference Index Statistics", "", "**Loaded engines:** " + engines, ""};
  for (const ApiEngineStats& s : stats) {
    lines.push_back("## " + s.engine);
    lines.push_back("- **" + std::to_string(s.total_entries) + "** total indexed entries");
    for (const auto& [kind, count] : s.type_counts) {
      lines.push_back("  - **" + std::to_string(count) + "** " + kind + "(s)");
    }
    lines.emplace_back();
  }
  return join_lines(lines);
}

}  // namespace qlix_lib::core::api_refs
