#include "graphql/models_ambrel.h"
#include "graphql/models_xgh.h"

namespace {

// Assigns the value of a reader's result to `field`, or returns its error
// from the enclosing `make`.
#define GRAPHQL_READ(field, expr)                          \
  do {                                                     \
    auto graphql_read_result = (expr);                     \
    if (!graphql_read_result) {                            \
      return tl::unexpected(graphql_read_result.error());  \
    }                                                      \
    field = std::move(*graphql_read_result);               \
  } while (0)

}  // namespace

namespace graphql_models_xgh {
namespace qlix_viewer_profile_response {
using graphql_runtime::Result;

namespace {
const std::string kViewer = "qlix_viewer_profile.viewer";
const std::string kUser = kViewer + ".user";
const std::string kAccount = kUser + ".account";
const std::string kEmail = kAccount + ".account_email";
}  // namespace

Result<QlixViewerProfileViewerUserAccountAccountEmailFragment> QlixViewerProfileViewerUserAccountAccountEmailFragment::make(
    const nlohmann::json& object) {
  QlixViewerProfileViewerUserAccountAccountEmailFragment m;
  GRAPHQL_READ(m.email_address, graphql_runtime::read_text(object, "email_address", kEmail + ".email_address"));
  return m;
}

Result<QlixViewerProfileViewerUserAccountFragment> QlixViewerProfileViewerUserAccountFragment::make(
    const nlohmann::json& object) {
  QlixViewerProfileViewerUserAccountFragment m;
  GRAPHQL_READ(m.id, graphql_runtime::read_text(object, "id", kAccount + ".id"));
  GRAPHQL_READ(m.account_email, graphql_runtime::read_model<QlixViewerProfileViewerUserAccountAccountEmailFragment>(
                                    object, "account_email", kEmail,
                                    "QlixViewerProfileViewerUserAccountAccountEmailFragment"));
  GRAPHQL_READ(m.full_name, graphql_runtime::read_text(object, "full_name", kAccount + ".full_name"));
  return m;
}

Result<QlixViewerProfileViewerUserFragment> QlixViewerProfileViewerUserFragment::make(const nlohmann::json& object) {
  QlixViewerProfileViewerUserFragment m;
  GRAPHQL_READ(m.account, graphql_runtime::read_model<QlixViewerProfileViewerUserAccountFragment>(
                              object, "account", kAccount, "QlixViewerProfileViewerUserAccountFragment"));
  return m;
}

Result<QlixViewerProfileViewerResponse> QlixViewerProfileViewerResponse::make(const nlohmann::json& object) {
  QlixViewerProfileViewerResponse m;
  GRAPHQL_READ(m.user, graphql_runtime::read_model<QlixViewerProfileViewerUserFragment>(
                           object, "user", kUser, "QlixViewerProfileViewerUserFragment"));
  return m;
}

Result<QlixViewerProfileResponse> QlixViewerProfileResponse::make(const nlohmann::json& object) {
  QlixViewerProfileResponse m;
  GRAPHQL_READ(m.viewer, graphql_runtime::read_model<QlixViewerProfileViewerResponse>(
                             object, "viewer", kViewer, "QlixViewerProfileViewerResponse"));
  return m;
}

}  // namespace qlix_viewer_profile_response

namespace qlix_create_profile_token_response {
using graphql_runtime::Result;

namespace {
const std::string kResult = "qlix_create_profile_token.xfr_create_profile_token";
const std::string kTokens = kResult + ".profile_tokens";
}  // namespace

Result<QlixCreateProfileTokenXfrCreateProfileTokenProfileTokensFragment>
QlixCreateProfileTokenXfrCreateProfileTokenProfileTokensFragment::make(const nlohmann::json& object) {
  QlixCreateProfileTokenXfrCreateProfileTokenProfileTokensFragment m;
  GRAPHQL_READ(m.profile_id, graphql_runtime::read_text(object, "profile_id", kTokens + ".profile_id"));
  GRAPHQL_READ(m.access_token, graphql_runtime::read_text(object, "access_token", kTokens + ".access_token"));
  return m;
}

Result<QlixCreateProfileTokenXfrCreateProfileTokenResponse> QlixCreateProfileTokenXfrCreateProfileTokenResponse::make(
    const nlohmann::json& object) {
  QlixCreateProfileTokenXfrCreateProfileTokenResponse m;
  GRAPHQL_READ(m.profile_tokens,
               graphql_runtime::read_model_list<QlixCreateProfileTokenXfrCreateProfileTokenProfileTokensFragment>(
                   object, "profile_tokens", kTokens,
                   "Vec<QlixCreateProfileTokenXfrCreateProfileTokenProfileTokensFragment>",
                   "QlixCreateProfileTokenXfrCreateProfileTokenProfileTokensFragment"));
  return m;
}

Result<QlixCreateProfileTokenResponse> QlixCreateProfileTokenResponse::make(const nlohmann::json& object) {
  QlixCreateProfileTokenResponse m;
  GRAPHQL_READ(m.xfr_create_profile_token,
               graphql_runtime::read_model<QlixCreateProfileTokenXfrCreateProfileTokenResponse>(
                   object, "xfr_create_profile_token", kResult, "QlixCreateProfileTokenXfrCreateProfileTokenResponse"));
  return m;
}

}  // namespace qlix_create_profile_token_response
}  // namespace graphql_models_xgh

namespace graphql_models_ambrel::qlix_fetch_core_application_response {
using graphql_runtime::Result;

namespace {
const std::string kApp = "qlix_fetch_core_application.fetch_core_application";
const std::string kBinary = kApp + ".latest_binary";
}  // namespace

Result<QlixFetchCoreApplicationFetchCoreApplicationLatestBinaryFragment>
QlixFetchCoreApplicationFetchCoreApplicationLatestBinaryFragment::make(const nlohmann::json& object) {
  QlixFetchCoreApplicationFetchCoreApplicationLatestBinaryFragment m;
  GRAPHQL_READ(m.uri, graphql_runtime::read_text(object, "uri", kBinary + ".uri"));
  GRAPHQL_READ(m.version, graphql_runtime::read_text(object, "version", kBinary + ".version"));
  GRAPHQL_READ(m.version_code, graphql_runtime::read_i32(object, "version_code", kBinary + ".version_code"));
  GRAPHQL_READ(m.file_name, graphql_runtime::read_text(object, "file_name", kBinary + ".file_name"));
  GRAPHQL_READ(m.size, graphql_runtime::read_text(object, "size", kBinary + ".size"));
  GRAPHQL_READ(m.checksum_hash, graphql_runtime::read_text(object, "checksum_hash", kBinary + ".checksum_hash"));
  return m;
}

Result<QlixFetchCoreApplicationFetchCoreApplicationResponse> QlixFetchCoreApplicationFetchCoreApplicationResponse::make(
    const nlohmann::json& object) {
  QlixFetchCoreApplicationFetchCoreApplicationResponse m;
  GRAPHQL_READ(m.id, graphql_runtime::read_text(object, "id", kApp + ".id"));
  GRAPHQL_READ(m.display_name, graphql_runtime::read_text(object, "display_name", kApp + ".display_name"));
  GRAPHQL_READ(m.latest_binary,
               graphql_runtime::read_model<QlixFetchCoreApplicationFetchCoreApplicationLatestBinaryFragment>(
                   object, "latest_binary", kBinary, "QlixFetchCoreApplicationFetchCoreApplicationLatestBinaryFragment"));
  return m;
}

Result<QlixFetchCoreApplicationResponse> QlixFetchCoreApplicationResponse::make(const nlohmann::json& object) {
  QlixFetchCoreApplicationResponse m;
  GRAPHQL_READ(m.fetch_core_application,
               graphql_runtime::read_model<QlixFetchCoreApplicationFetchCoreApplicationResponse>(
                   object, "fetch_core_application", kApp, "QlixFetchCoreApplicationFetchCoreApplicationResponse"));
  return m;
}

}  // namespace graphql_models_ambrel::qlix_fetch_core_application_response
