#include "graphql/persistence_ids.h"

#include <array>
#include <utility>

namespace graphql_persistence_ids {

std::optional<std::string_view> get_persistence_id(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kIds = {{
      {"QlixViewerProfile", "18255115163937481268010734183"},
      {"QlixViewerAccountType", "33888017647964023149799536959"},
      {"QlixCreateProfileToken", "39922526916090927343059329428"},
      {"QlixFetchCoreApplication", "22771388671049390814777425109"},
      {"QlixCoreApplicationsForUser", "28777055049006656735050595159"},
  }};
  for (const auto& [op, id] : kIds) {
    if (op == name) return id;
  }
  return std::nullopt;
}

}  // namespace graphql_persistence_ids
