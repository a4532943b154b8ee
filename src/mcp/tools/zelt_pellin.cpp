/*
 * Describes the request of `zelt_assets_search` as a field table, and builds the client that holds
 * the asset operations.
 */
#include "mcp/tools/zelt_pellin.h"

namespace qlix_lib::mcp::tools::zelt_pellin {

const fields::Record<ZeltAssetsSearchRequest>& ZeltAssetsSearchRequest::fields() {
  // Built on the first call and shared by later ones. The default of 1 repeats the struct's own
  // initialiser, so change both together.
  static const fields::Record<ZeltAssetsSearchRequest> table{
      "ZeltAssetsSearchRequest",
      "Request parameters for zelt_assets_search.",
      {fields::required(&ZeltAssetsSearchRequest::prompt, "prompt",
                        "Text description of the 3D model to search for (e.g., 'red car', 'fantasy sword', 'office "
                        "chair')"),
       fields::defaulted(&ZeltAssetsSearchRequest::number_of_models, "number_of_models",
                         "Number of models to return from search results (default: 1, max: 10)", std::uint32_t{1})}};
  return table;
}

ZeltPellinClient ZeltPellinClient::make(const std::optional<std::string>& token) {
  ZeltPellinClient c;
  if (auto ops = core::assets::AssetOperations::make(token)) c.ops_ = std::move(*ops);
  return c;
}

}  // namespace qlix_lib::mcp::tools::zelt_pellin
