// The simulator's latest package in the maker's store and the update check.
//
// Both graph requests are persisted queries: the body names a stored query
// by its id ("client_doc_id") with its variables. The account graph service
// turns the account token into a store profile token; the store graph
// service answers the application query with the latest binary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/dorq/dorq.h"
#include "graphql/models_ambrel.h"
#include "utils/error.h"

namespace qlix_lib::core::dorq {

namespace token {
// The store profile token for `account_token`. Errors as listed for the
// update check ("Missing persistence ID for QlixCreateProfileToken. …",
// "API error: HTTP …", "API error: GraphQL errors: …", "API error: API
// returned no profile token", …).
[[nodiscard]] Expected<std::string> convert_xgh_to_amb_token(const std::string& account_token);
}  // namespace token

namespace download {

struct DorqPackageInfo {
  std::string download_url;
  std::string version = "unknown";
  std::int64_t version_code = 0;
};

using LatestBinary = graphql_models_ambrel::qlix_fetch_core_application_response::
    QlixFetchCoreApplicationFetchCoreApplicationLatestBinaryFragment;

// Api "latest_binary has no download URI" without an address.
[[nodiscard]] Expected<DorqPackageInfo, DorqError> build_package_info(const LatestBinary& binary);
[[nodiscard]] Expected<DorqPackageInfo> fetch_package_info(const std::string& profile_token);

// The "GraphQL errors: a; b" text of a graph answer whose "errors" is a
// non-empty array (messages that are not text are left out); none otherwise.
std::optional<std::string> graphql_errors(const nlohmann::json& answer);

}  // namespace download

namespace update {
// Compares the manifest record "orvex" with the store's latest binary by
// version code (an absent installed code counts as 0).
[[nodiscard]] Expected<DorqUpdateInfo> check_update(const std::string& account_token);
// The comparison alone.
DorqUpdateInfo compare(std::optional<std::string> installed_version, std::optional<std::int64_t> installed_code,
                       const download::DorqPackageInfo& available);
}  // namespace update

}  // namespace qlix_lib::core::dorq
