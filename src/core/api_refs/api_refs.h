// Engine API references: the local index built from the references the
// program carries, its statistics, and the remote search and entry lookup
// on the content-search service.
//
// `ApiRefOperations` holds four slots, each filled at most once on first
// use and then kept: the HTTP client of the remote requests and one index
// per engine. Filling a slot is safe under concurrent first use (one caller
// builds, the others wait); filled slots are read without locking, so one
// object may be shared by every thread of the agent server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "utils/error.h"

namespace qlix_lib::core::api_refs {

enum class ApiRefEngine { Unity, UnrealUe4, UnrealUe5 };
inline constexpr std::array<ApiRefEngine, 3> kEngines = {ApiRefEngine::Unity, ApiRefEngine::UnrealUe4,
                                                         ApiRefEngine::UnrealUe5};

enum class ApiDocType { Class, Method, Property, Event, Section, Member };

class ApiRefError {
 public:
  enum class Kind { UnknownEngine, SectionNotFound, Auth, RequestFailed };
  static ApiRefError unknown_engine(std::string text) { return {Kind::UnknownEngine, std::move(text)}; }
  static ApiRefError section_not_found(std::string name) { return {Kind::SectionNotFound, std::move(name)}; }
  static ApiRefError auth() { return {Kind::Auth, {}}; }
  static ApiRefError request_failed(std::string text) { return {Kind::RequestFailed, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "Unknown engine: {}. Valid engines: unity, unreal_ue4, unreal_ue5",
  // "Section not found: {}", "Authentication failed", "API request failed: {}".
  std::string message() const;

 private:
  ApiRefError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Lower-cases `text` (Unicode) and matches the three text forms exactly;
// the error carries `text` unchanged.
[[nodiscard]] Expected<ApiRefEngine, ApiRefError> parse_engine(std::string_view text);
// "unity", "unreal_ue4", "unreal_ue5".
std::string_view engine_name(ApiRefEngine engine);

// Lower-cased and matched with the six text forms; anything else is Section.
ApiDocType parse_doc_type(std::string_view text);
// "class", "method", "property", "event", "section", "member".
std::string_view doc_type_name(ApiDocType type);
// "C", "M", "P", "E", "S", "m".
std::string_view doc_type_mark(ApiDocType type);

// One entry of an index.
struct ApiDoc {
  std::string name;
  std::string content;      // the body, cut at 500 bytes
  std::string search_text;  // what was tokenised
  std::vector<std::string> tokens;
  std::optional<std::string> parent;
  ApiDocType doc_type = ApiDocType::Section;
};

struct ApiRefIndex {
  std::vector<ApiDoc> docs;  // depth-first document order
  std::map<std::string, std::uint64_t> doc_frequency;
  double avg_doc_length = 0;
};

// Offsets where header lines with `marker` ("# ", "## ", "### ") begin.
std::vector<std::size_t> find_header_positions(std::string_view text, std::string_view marker);
// (header, body) of a section, both trimmed.
std::pair<std::string_view, std::string_view> extract_header(std::string_view section, std::string_view prefix);
// The terms of `text`: runs of letters, digits and "_", each split at its
// camel-case humps, ASCII capitals lower-cased.
std::vector<std::string> tokenize(std::string_view text);
std::vector<std::string> split_camel_case(std::string_view word);
// The index of one reference text; nothing for a placeholder (under 100
// bytes once trimmed) or a text without entries. `engine` only names the
// engine in log lines.
std::optional<ApiRefIndex> build_index(ApiRefEngine engine, std::string_view text);

// The reference text built into the program for `engine`.
std::string_view reference_text(ApiRefEngine engine);

struct ApiEngineStats {
  std::string engine;
  std::uint64_t total_entries = 0;
  std::map<std::string, std::uint64_t> type_counts;
  nlohmann::ordered_json to_json() const;
};
nlohmann::ordered_json stats_to_json(const std::vector<ApiEngineStats>& stats);

struct ApiSearchResult {
  std::string name;
  ApiDocType doc_type = ApiDocType::Section;
  std::string content;
  double score = 0;
  nlohmann::ordered_json to_json() const;
};

struct ApiChildEntry {
  std::string name;
  ApiDocType doc_type = ApiDocType::Section;
};

struct ApiDetailResult {
  std::string name;
  ApiDocType doc_type = ApiDocType::Section;
  std::string engine;
  std::string full_text;
  std::vector<ApiChildEntry> children;
  nlohmann::ordered_json to_json() const;
};

// Readers of the service's answers; the error is the reader's text.
[[nodiscard]] Expected<std::vector<ApiSearchResult>, std::string> parse_search_response(std::string_view body);
[[nodiscard]] Expected<ApiDetailResult, std::string> parse_detail_response(std::string_view body, ApiRefEngine engine);

struct ApiRefOptions {
  // Time limit of one request, in seconds.
  std::uint64_t timeout_secs = 30;
  // Reference texts in place of the built-in ones (tests).
  std::optional<std::array<std::string, 3>> references;
};

class ApiRefOperations {
 public:
  explicit ApiRefOperations(ApiRefOptions options = {}) : options_(std::move(options)) {}
  ApiRefOperations(const ApiRefOperations&) = delete;
  ApiRefOperations& operator=(const ApiRefOperations&) = delete;

  // The shared client, built on the first call; when the default one cannot
  // be built, a plain one; the error when neither can.
  [[nodiscard]] Expected<const api::http::HttpClient*, api::http::HttpError> get_client() const;
  // The engine's index (built on the first call for it), or null when it has none.
  const ApiRefIndex* get_index(ApiRefEngine engine) const;
  // One record per engine that has an index, in engine order.
  std::vector<ApiEngineStats> get_stats() const;

  // The service's hits for `query`, in its order (limit 20 when none).
  [[nodiscard]] Expected<std::vector<ApiSearchResult>, ApiRefError> search(std::string_view query, ApiRefEngine engine,
                                                                           std::optional<std::uint32_t> limit,
                                                                           const std::optional<std::string>& token,
                                                                           std::stop_token stop = {}) const;
  // One entry with its sub-entries.
  [[nodiscard]] Expected<ApiDetailResult, ApiRefError> get_details(std::string_view name, ApiRefEngine engine,
                                                                   const std::optional<std::string>& token,
                                                                   std::stop_token stop = {}) const;

  static std::string format_search_results(std::string_view query, std::string_view engine,
                                           const std::vector<ApiSearchResult>& results, std::size_t total);
  static std::string format_detail_result(const ApiDetailResult& result);
  static std::string format_stats_result(const std::vector<ApiEngineStats>& stats);

 private:
  ApiRefOptions options_;
  mutable std::once_flag client_once_;
  mutable std::optional<api::http::HttpClient> client_;
  mutable std::optional<api::http::HttpError> client_error_;
  mutable std::array<std::once_flag, 3> index_once_;
  mutable std::array<std::optional<ApiRefIndex>, 3> indexes_;
};

}  // namespace qlix_lib::core::api_refs
