// The documentation tools (`search_docs`, `fetch_zelt_trelk_doc`), the
// API-reference tools (`get_api_stats`, `search_api_reference`,
// `get_api_details`) and the asset-search tool (`zelt_assets_search`). Each
// runs the same operation as its command (core/docs, core/api_refs,
// core/assets) on the server's shared objects.
#include "core/api_refs/api_refs.h"
#include "core/docs/docs.h"
#include "mcp/logging.h"
#include "mcp/server/server.h"
#include "mcp/tools/api_refs.h"
#include "mcp/tools/docs.h"
#include "mcp/tools/zelt_pellin.h"
#include "utils/json.h"

namespace qlix_lib::mcp::server {

namespace {

namespace d = core::docs;
namespace ar = core::api_refs;
namespace td = tools::docs;
namespace ta = tools::api_refs;
namespace tz = tools::zelt_pellin;

std::shared_ptr<spdlog::logger> log() { return logging::logger("qlix_lib::mcp::server"); }

template <typename T, typename E>
BodyResult answer(const Expected<T, E>& outcome, const std::function<std::string(const T&)>& render) {
  if (!outcome) return {true, outcome.error().message()};
  return {false, render(*outcome)};
}

}  // namespace

ToolRegistry NuvikServer::tool_router_docs() {
  ToolRegistry r;

  r.add(request_route<td::SearchDocsRequest>(
      tool_attr("search_docs", schema_of<td::SearchDocsRequest>()),
      [](NuvikServer& server, td::SearchDocsRequest request, std::stop_token stop) -> BodyResult {
        log()->info("Tool called: search_docs query='{}', category='{}'", logging::shown(request.query),
                    logging::shown(request.document_category));
        auto category = d::parse_category(request.document_category);
        if (!category) return {true, category.error().message()};
        auto result = server.docs().search_docs(request.query, *category, server.config().zelt_pellin_token, stop);
        return answer<d::SearchDocsResult, d::DocsError>(result, [&](const d::SearchDocsResult& found) {
          return td::format_search_results_markdown(found, request.query);
        });
      }));

  r.add(request_route<td::FetchDocRequest>(
      tool_attr("fetch_zelt_trelk_doc", schema_of<td::FetchDocRequest>()),
      [](NuvikServer& server, td::FetchDocRequest request, std::stop_token stop) -> BodyResult {
        log()->info("Tool called: fetch_zelt_trelk_doc url={}", logging::shown(request.url));
        const bool full = request.url.starts_with("http://") || request.url.starts_with("https://");
        const std::string address = d::to_fetch_url(full ? request.url : d::page_text_prefix() + request.url);
        auto page = server.docs().fetch_url(address, stop);
        return answer<std::string, d::DocsError>(page, [](const std::string& text) { return text; });
      }));

  r.add(no_parameters_route(tool_attr("get_api_stats", no_parameters_schema()),
                            [](NuvikServer& server, std::stop_token) -> BodyResult {
                              log()->info("Tool called: get_api_stats");
                              return {false, ar::ApiRefOperations::format_stats_result(server.api_refs().get_stats())};
                            }));

  r.add(request_route<ta::SearchApiRefRequest>(
      tool_attr("search_api_reference", schema_of<ta::SearchApiRefRequest>()),
      [](NuvikServer& server, ta::SearchApiRefRequest request, std::stop_token stop) -> BodyResult {
        log()->info("Tool called: search_api_reference query='{}', engine='{}'", logging::shown(request.query),
                    logging::shown(request.engine));
        auto engine = ar::parse_engine(request.engine);
        if (!engine) return {true, engine.error().message()};
        auto hits = server.api_refs().search(request.query, *engine, request.max_results.value_or(20),
                                             server.config().zelt_pellin_token, stop);
        return answer<std::vector<ar::ApiSearchResult>, ar::ApiRefError>(
            hits, [&](const std::vector<ar::ApiSearchResult>& found) {
              return ar::ApiRefOperations::format_search_results(request.query, request.engine, found, found.size());
            });
      }));

  r.add(request_route<ta::GetApiDetailsRequest>(
      tool_attr("get_api_details", schema_of<ta::GetApiDetailsRequest>()),
      [](NuvikServer& server, ta::GetApiDetailsRequest request, std::stop_token stop) -> BodyResult {
        log()->info("Tool called: get_api_details name='{}', engine='{}'", logging::shown(request.name),
                    logging::shown(request.engine));
        auto engine = ar::parse_engine(request.engine);
        if (!engine) return {true, engine.error().message()};
        auto entry = server.api_refs().get_details(request.name, *engine, server.config().zelt_pellin_token, stop);
        return answer<ar::ApiDetailResult, ar::ApiRefError>(
            entry, [](const ar::ApiDetailResult& found) { return ar::ApiRefOperations::format_detail_result(found); });
      }));

  r.add(request_route<tz::ZeltAssetsSearchRequest>(
      tool_attr("zelt_assets_search", schema_of<tz::ZeltAssetsSearchRequest>()),
      [](NuvikServer& server, tz::ZeltAssetsSearchRequest request, std::stop_token stop) -> BodyResult {
        log()->info("Tool called: zelt_assets_search prompt='{}' count={}", logging::shown(request.prompt),
                    request.number_of_models);
        const core::assets::AssetOperations* ops = server.assets().operations();
        if (ops == nullptr) return {true, core::assets::AssetError::no_token().message()};
        auto result = ops->search(request.prompt, request.number_of_models, std::move(stop));
        return answer<core::assets::AssetSearchResult, core::assets::AssetError>(
            result, [](const core::assets::AssetSearchResult& found) { return utils::to_pretty(found.to_json()); });
      }));

  return r;
}

}  // namespace qlix_lib::mcp::server
