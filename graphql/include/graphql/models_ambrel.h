// Response model of the platform graph service: the fetch-core-application
// answer. Built from the answer's `data` object by `make`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "graphql/runtime.h"

namespace graphql_models_ambrel::qlix_fetch_core_application_response {

// Each field can be missing on its own, so test it before use. An empty optional differs from an
// empty string or a version_code of 0.
struct QlixFetchCoreApplicationFetchCoreApplicationLatestBinaryFragment {
  std::optional<std::string> uri;
  std::optional<std::string> version;
  std::optional<std::int32_t> version_code;
  std::optional<std::string> file_name;
  // Held as text, unlike version_code, so it has to be converted before any arithmetic.
  std::optional<std::string> size;
  std::optional<std::string> checksum_hash;
  static graphql_runtime::Result<QlixFetchCoreApplicationFetchCoreApplicationLatestBinaryFragment> make(
      const nlohmann::json& object);
};

struct QlixFetchCoreApplicationFetchCoreApplicationResponse {
  std::optional<std::string> id;
  std::optional<std::string> display_name;
  // Stored by value, so the response owns its binary data. std::optional needs a complete type,
  // which is why the inner structs are defined first.
  std::optional<QlixFetchCoreApplicationFetchCoreApplicationLatestBinaryFragment> latest_binary;
  static graphql_runtime::Result<QlixFetchCoreApplicationFetchCoreApplicationResponse> make(const nlohmann::json& object);
};

struct QlixFetchCoreApplicationResponse {
  // Test this level before latest_binary, and that one before its fields.
  std::optional<QlixFetchCoreApplicationFetchCoreApplicationResponse> fetch_core_application;
  static graphql_runtime::Result<QlixFetchCoreApplicationResponse> make(const nlohmann::json& object);
};

}  // namespace graphql_models_ambrel::qlix_fetch_core_application_response
