// The asset-search tool `zelt_assets_search`: its request record and the
// client that the agent server builds once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/assets/assets.h"
#include "mcp/tools/request_fields.h"

namespace qlix_lib::mcp::tools::zelt_pellin {

struct ZeltAssetsSearchRequest {
  std::string prompt;
  std::uint32_t number_of_models = 1;
  static const fields::Record<ZeltAssetsSearchRequest>& fields();
};

// Holds the asset operations, or nothing when they could not be built
// (every call then fails with the no-token error).
class ZeltPellinClient {
 public:
  // With `token`, or the platform client token when it is absent or blank.
  // Never fails: a failed build is dropped and leaves no operations.
  static ZeltPellinClient make(const std::optional<std::string>& token);
  const core::assets::AssetOperations* operations() const { return ops_ ? &*ops_ : nullptr; }

 private:
  std::optional<core::assets::AssetOperations> ops_;
};

}  // namespace qlix_lib::mcp::tools::zelt_pellin
