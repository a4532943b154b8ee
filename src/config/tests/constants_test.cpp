#include "constants.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "test_support/scoped_env.h"

namespace qlix_lib::constants {
namespace {

using qlix_lib::test_support::ScopedEnv;

struct Accessor {
  const char* name;
  std::string (*get)();
};

const Accessor kAccessors[] = {
    {"ZELT_AUTH_URL", zelt_auth_url},
    {"ZELT_API_BASE_URL", zelt_api_base_url},
    {"QUARNE_API_BASE_URL", quarne_api_base_url},
    {"ZELT_XGH_GRAPHAPI_BASE", zelt_xgh_graphapi_base},
};

// No override of any endpoint.
void clear_overrides(ScopedEnv& env) {
  env.unset("QLIX_OD");
  for (const Accessor& a : kAccessors) env.unset(std::string("QLIX_ENDPOINT_") + a.name);
}

std::string host_of(const std::string& origin) { return origin.substr(std::string("https://").size()); }

// "https://first.NAME.od.rest" for "https://first.rest".
std::string with_label(const std::string& origin, const std::string& name) {
  std::string host = host_of(origin);
  const size_t dot = host.find('.');
  return "https://" + host.substr(0, dot) + "." + name + ".od" + host.substr(dot);
}

TEST(EndpointTest, DefaultsAreSecureOriginsWithTheRequiredHostShapes) {
  ScopedEnv env;
  clear_overrides(env);
  for (const Accessor& a : kAccessors) {
    SCOPED_TRACE(a.name);
    const std::string url = a.get();
    ASSERT_TRUE(url.starts_with("https://")) << url;
    EXPECT_EQ(host_of(url).find('/'), std::string::npos) << url;
    EXPECT_NE(host_of(url).find('.'), std::string::npos) << url;
    EXPECT_EQ(endpoint(a.name, url), url);
  }
  // The platform graph and content-search hosts share their domain and
  // differ in the first label.
  const std::string graph = host_of(zelt_api_base_url());
  const std::string search = host_of(quarne_api_base_url());
  EXPECT_EQ(graph.substr(graph.find('.')), search.substr(search.find('.')));
  EXPECT_NE(graph, search);
}

TEST(EndpointTest, OverrideVariableWinsForItsEndpointOnly) {
  for (bool with_od : {false, true}) {
    SCOPED_TRACE(with_od);
    ScopedEnv env;
    clear_overrides(env);
    const std::string search_default = quarne_api_base_url();
    if (with_od) env.set("QLIX_OD", "dev1");
    env.set("QLIX_ENDPOINT_ZELT_API_BASE_URL", "http://127.0.0.1:9/graph");
    EXPECT_EQ(zelt_api_base_url(), "http://127.0.0.1:9/graph");
    EXPECT_EQ(quarne_api_base_url(), with_od ? with_label(search_default, "dev1") : search_default);
    env.set("QLIX_ENDPOINT_ZELT_API_BASE_URL", "");
    EXPECT_EQ(zelt_api_base_url(), "");
    env.set("QLIX_ENDPOINT_CUSTOM", "x");
    EXPECT_EQ(endpoint("CUSTOM", "https://y.example"), "x");
  }
}

TEST(EndpointTest, OnDemandRewritesEveryDefault) {
  ScopedEnv env;
  clear_overrides(env);
  const std::string auth = zelt_auth_url();
  const std::string graph = zelt_api_base_url();
  const std::string search = quarne_api_base_url();
  const std::string xgh = zelt_xgh_graphapi_base();

  for (const std::string name : {"dev1", ""}) {
    SCOPED_TRACE("QLIX_OD=" + name);
    env.set("QLIX_OD", name);
    EXPECT_EQ(zelt_api_base_url(), with_label(graph, name));
    EXPECT_EQ(quarne_api_base_url(), with_label(search, name));
    EXPECT_EQ(zelt_xgh_graphapi_base(), with_label(xgh, name));
    // The login host is not an API host: the name goes in front of it.
    EXPECT_EQ(zelt_auth_url(), "https://" + name + ".od." + host_of(auth));
    // Paths after a known host survive; every occurrence is rewritten.
    EXPECT_EQ(endpoint("OTHER", graph + "/v1?next=" + graph),
              with_label(graph, name) + "/v1?next=" + with_label(graph, name));
  }
  env.set("QLIX_OD", "");
  EXPECT_NE(zelt_api_base_url().find(".."), std::string::npos);
}

TEST(EndpointTest, ClientTokensHaveTheirFixedShapes) {
  const std::string xgh = xgh_client_access_token();
  ASSERT_EQ(xgh.size(), 53u) << "length";
  EXPECT_EQ(xgh[3], '|');
  EXPECT_EQ(xgh[20], '|');
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(xgh[i])));
  for (size_t i = 4; i < 20; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(xgh[i])));
  for (size_t i = 21; i < 53; ++i) EXPECT_NE(std::string("0123456789abcdef").find(xgh[i]), std::string::npos);

  const std::string platform = amb_sorvane_platform_client_token();
  ASSERT_EQ(platform.size(), 19u) << "length";
  EXPECT_EQ(platform[2], '|');
  EXPECT_EQ(platform.back(), '|');
  for (size_t i = 3; i < 18; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(platform[i])));

  EXPECT_TRUE(adb_setup_docs_url().starts_with("https://"));
}

}  // namespace
}  // namespace qlix_lib::constants
