// Response models of the research-division graph service: the viewer
// profile and the create-profile-token answer. Each model is built from its
// JSON object by `make` (for a response model the `data` object of the
// answer) and owns copies of the texts it read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graphql/runtime.h"

namespace graphql_models_xgh {

namespace qlix_viewer_profile_response {

struct QlixViewerProfileViewerUserAccountAccountEmailFragment {
  std::optional<std::string> email_address;
  static graphql_runtime::Result<QlixViewerProfileViewerUserAccountAccountEmailFragment> make(const nlohmann::json& object);
};

struct QlixViewerProfileViewerUserAccountFragment {
  std::optional<std::string> id;
  std::optional<QlixViewerProfileViewerUserAccountAccountEmailFragment> account_email;
  std::optional<std::string> full_name;
  static graphql_runtime::Result<QlixViewerProfileViewerUserAccountFragment> make(const nlohmann::json& object);
};

struct QlixViewerProfileViewerUserFragment {
  std::optional<QlixViewerProfileViewerUserAccountFragment> account;
  static graphql_runtime::Result<QlixViewerProfileViewerUserFragment> make(const nlohmann::json& object);
};

struct QlixViewerProfileViewerResponse {
  std::optional<QlixViewerProfileViewerUserFragment> user;
  static graphql_runtime::Result<QlixViewerProfileViewerResponse> make(const nlohmann::json& object);
};

struct QlixViewerProfileResponse {
  std::optional<QlixViewerProfileViewerResponse> viewer;
  static graphql_runtime::Result<QlixViewerProfileResponse> make(const nlohmann::json& object);
};

}  // namespace qlix_viewer_profile_response

namespace qlix_create_profile_token_response {

struct QlixCreateProfileTokenXfrCreateProfileTokenProfileTokensFragment {
  std::optional<std::string> profile_id;
  std::optional<std::string> access_token;
  static graphql_runtime::Result<QlixCreateProfileTokenXfrCreateProfileTokenProfileTokensFragment> make(
      const nlohmann::json& object);
};

struct QlixCreateProfileTokenXfrCreateProfileTokenResponse {
  std::vector<QlixCreateProfileTokenXfrCreateProfileTokenProfileTokensFragment> profile_tokens;
  static graphql_runtime::Result<QlixCreateProfileTokenXfrCreateProfileTokenResponse> make(const nlohmann::json& object);
};

struct QlixCreateProfileTokenResponse {
  std::optional<QlixCreateProfileTokenXfrCreateProfileTokenResponse> xfr_create_profile_token;
  static graphql_runtime::Result<QlixCreateProfileTokenResponse> make(const nlohmann::json& object);
};

}  // namespace qlix_create_profile_token_response

}  // namespace graphql_models_xgh
