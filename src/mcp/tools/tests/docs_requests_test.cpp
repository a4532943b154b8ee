// The request records of the documentation, API-reference and asset tools:
// the reader's defaults, the telemetry JSON in declaration order, and the
// schema's required lists.
#include <gtest/gtest.h>

#include "mcp/tools/api_refs.h"
#include "mcp/tools/docs.h"
#include "mcp/tools/zelt_pellin.h"

namespace qlix_lib::mcp::tools {
namespace {

using nlohmann::json;

// Each case decodes a JSON object and prints the record back, so one string compare covers both
// the defaults and the key order. {"query":"q"} comes back with "document_category":"ALL" added,
// while the unknown key x of the fetch case is dropped without an error.
TEST(DocsRequests, DefaultsAndTelemetryJson) {
  struct Case {
    std::string telemetry;
    std::string expected;
  };
  // An empty max_results is printed as null rather than left out. The engine name keeps its case:
  // "Unity" stays "Unity" although the default is "unity". A count of 50 models passes through
  // unchanged, so the reader sets no ceiling below that.
  const Case cases[] = {
      {fields::telemetry_json(*fields::decode<docs::SearchDocsRequest>(json{{"query", "q"}})),
       R"({"query":"q","document_category":"ALL"})"},
      {fields::telemetry_json(*fields::decode<docs::FetchDocRequest>(json{{"url", "u"}, {"x", 1}})), R"({"url":"u"})"},
      {fields::telemetry_json(
           *fields::decode<api_refs::SearchApiRefRequest>(json{{"query", "q"}, {"max_results", nullptr}})),
       R"({"query":"q","engine":"unity","max_results":null})"},
      {fields::telemetry_json(*fields::decode<api_refs::SearchApiRefRequest>(json{{"query", "q"}, {"max_results", 7}})),
       R"({"query":"q","engine":"unity","max_results":7})"},
      {fields::telemetry_json(
           *fields::decode<api_refs::GetApiDetailsRequest>(json{{"name", "n"}, {"engine", "Unity"}})),
       R"({"name":"n","engine":"Unity"})"},
      {fields::telemetry_json(*fields::decode<zelt_pellin::ZeltAssetsSearchRequest>(json{{"prompt", "p"}})),
       R"({"prompt":"p","number_of_models":1})"},
      {fields::telemetry_json(
           *fields::decode<zelt_pellin::ZeltAssetsSearchRequest>(json{{"prompt", "p"}, {"number_of_models", 50}})),
       R"({"prompt":"p","number_of_models":50})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.telemetry, c.expected);
}

TEST(DocsRequests, ReaderErrorsAndSchemas) {
  EXPECT_EQ(fields::decode<docs::SearchDocsRequest>(json::object()).error().message(), "missing field `query`");
  // A default stands in for an absent key, not for a null one: document_category is a plain
  // string, so null is a type error, unlike max_results above, which admits null.
  EXPECT_EQ(
      fields::decode<docs::SearchDocsRequest>(json{{"query", "q"}, {"document_category", nullptr}}).error().message(),
      "invalid type: null, expected a string");
  // The sign is checked before the value is stored: -1 is refused instead of wrapping to
  // 4294967295.
  EXPECT_EQ(fields::decode<zelt_pellin::ZeltAssetsSearchRequest>(json{{"prompt", "p"}, {"number_of_models", -1}})
                .error()
                .message(),
            "invalid value: integer -1, expected u32");
  EXPECT_EQ(fields::schema<docs::FetchDocRequest>()["required"], json::array({"url"}));
  EXPECT_EQ(fields::schema<api_refs::SearchApiRefRequest>()["properties"]["max_results"]["default"], nullptr);
  EXPECT_EQ(fields::schema<zelt_pellin::ZeltAssetsSearchRequest>()["properties"]["number_of_models"]["default"], 1);
}

TEST(DocsRequests, AssetClientAlwaysHoldsOperations) {
  // Neither a missing value nor one of three spaces may leave operations() null.
  EXPECT_NE(zelt_pellin::ZeltPellinClient::make(std::nullopt).operations(), nullptr);
  EXPECT_NE(zelt_pellin::ZeltPellinClient::make(std::string("   ")).operations(), nullptr);
}

}  // namespace
}  // namespace qlix_lib::mcp::tools
