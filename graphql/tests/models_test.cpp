// The persisted-id table and the models' member rules, on answers shaped like
// the services' (and on the hostile ones that must not decode).
#include <gtest/gtest.h>

#include "graphql/models_ambrel.h"
#include "graphql/models_xgh.h"
#include "graphql/persistence_ids.h"

namespace {

using nlohmann::json;
namespace vp = graphql_models_xgh::qlix_viewer_profile_response;
namespace pt = graphql_models_xgh::qlix_create_profile_token_response;
namespace ca = graphql_models_ambrel::qlix_fetch_core_application_response;

TEST(PersistenceIds, ExactNamesOnly) {
  EXPECT_EQ(graphql_persistence_ids::get_persistence_id("QlixViewerProfile"), "18255115163937481268010734183");
  EXPECT_EQ(graphql_persistence_ids::get_persistence_id("QlixViewerAccountType"), "33888017647964023149799536959");
  EXPECT_EQ(graphql_persistence_ids::get_persistence_id("QlixCreateProfileToken"), "39922526916090927343059329428");
  EXPECT_EQ(graphql_persistence_ids::get_persistence_id("QlixFetchCoreApplication"), "22771388671049390814777425109");
  EXPECT_EQ(graphql_persistence_ids::get_persistence_id("QlixCoreApplicationsForUser"),
            "28777055049006656735050595159");
  for (const char* other : {"qlixviewerprofile", "QlixViewerProfile ", "", "QlixViewer"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(graphql_persistence_ids::get_persistence_id(other));
  }
}

TEST(ViewerProfile, ReadsTheAccountAndIgnoresOtherMembers) {
  auto m = vp::QlixViewerProfileResponse::make(json::parse(R"({"viewer": {"user": {"account": {
      "id": "42", "full_name": "Ann Example", "extra": [1],
      "account_email": {"email_address": "ann@example.com"}}}}, "other": null})"));
  ASSERT_TRUE(m) << m.error().debug();
  const auto& account = *m->viewer->user->account;
  EXPECT_EQ(account.id, "42");
  EXPECT_EQ(account.full_name, "Ann Example");
  EXPECT_EQ(account.account_email->email_address, "ann@example.com");

  auto empty = vp::QlixViewerProfileResponse::make(json::object());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->viewer);
}

TEST(ViewerProfile, TypeErrorsNameThePathAndType) {
  struct Case {
    const char* data;
    graphql_runtime::ParsingError error;
  };
  using graphql_runtime::ParsingError;
  const Case cases[] = {
      {R"({"viewer": null})",
       ParsingError::unable_to_decode("qlix_viewer_profile.viewer", "QlixViewerProfileViewerResponse")},
      {R"({"viewer": {"user": []}})",
       ParsingError::unable_to_decode("qlix_viewer_profile.viewer.user", "QlixViewerProfileViewerUserFragment")},
      {R"({"viewer": {"user": {"account": {"id": null, "full_name": 5}}}})",
       ParsingError::unable_to_decode("qlix_viewer_profile.viewer.user.account.full_name", "Option<String>")},
      {R"({"viewer": {"user": {"account": {"account_email": {"email_address": true}}}}})",
       ParsingError::unable_to_decode("qlix_viewer_profile.viewer.user.account.account_email.email_address",
                                      "Option<String>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto m = vp::QlixViewerProfileResponse::make(json::parse(c.data));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.error) << m.error().debug();
  }
  EXPECT_EQ(ParsingError::unable_to_decode("a.b", "T").debug(), "UnableToDecode(\"a.b\", \"T\")");
  EXPECT_EQ(ParsingError::expected_value("a.b").debug(), "ExpectedValue(\"a.b\")");
}

TEST(CreateProfileToken, ListRules) {
  const std::string list = "qlix_create_profile_token.xfr_create_profile_token.profile_tokens";
  using graphql_runtime::ParsingError;
  struct Case {
    const char* data;
    std::optional<ParsingError> error;
    size_t count;
  };
  const Case cases[] = {
      {R"({"xfr_create_profile_token": {"profile_tokens": []}})", std::nullopt, 0},
      {R"({"xfr_create_profile_token": {"profile_tokens": [{"profile_id": "p1", "access_token": "t1"}, {}]}})",
       std::nullopt, 2},
      {R"({})", std::nullopt, 0},
      {R"({"xfr_create_profile_token": {}})", ParsingError::expected_value(list), 0},
      {R"({"xfr_create_profile_token": {"profile_tokens": null}})",
       ParsingError::unable_to_decode(list, "Vec<QlixCreateProfileTokenXfrCreateProfileTokenProfileTokensFragment>"), 0},
      {R"({"xfr_create_profile_token": {"profile_tokens": [null]}})", ParsingError::expected_value(list), 0},
      {R"({"xfr_create_profile_token": {"profile_tokens": ["x"]}})",
       ParsingError::unable_to_decode(list, "QlixCreateProfileTokenXfrCreateProfileTokenProfileTokensFragment"), 0},
      {R"({"xfr_create_profile_token": {"profile_tokens": [{"access_token": 1}]}})",
       ParsingError::unable_to_decode(list + ".access_token", "Option<String>"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto m = pt::QlixCreateProfileTokenResponse::make(json::parse(c.data));
    if (c.error) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), *c.error) << m.error().debug();
    } else {
      ASSERT_TRUE(m) << m.error().debug();
      EXPECT_EQ(m->xfr_create_profile_token ? m->xfr_create_profile_token->profile_tokens.size() : 0, c.count);
    }
  }
}

// A version code that does not fit 32 bits is refused, never cut to its low bits.
TEST(FetchCoreApplication, VersionCodeMustFitItsField) {
  const std::string path = "qlix_fetch_core_application.fetch_core_application.latest_binary.version_code";
  struct Case {
    const char* value;
    std::optional<std::int32_t> read;  // nothing: decode error
    bool ok;
  };
  const Case cases[] = {
      {"123", 123, true},          {"-2147483648", INT32_MIN, true}, {"2147483647", INT32_MAX, true},
      {"null", std::nullopt, true}, {"2147483648", std::nullopt, false}, {"4294967297", std::nullopt, false},
      {"-2147483649", std::nullopt, false}, {"18446744073709551615", std::nullopt, false},
      {"1.5", std::nullopt, false}, {"\"7\"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto m = ca::QlixFetchCoreApplicationResponse::make(json::parse(
        std::string(R"({"fetch_core_application": {"id": "1", "display_name": "Core", "latest_binary":
        {"uri": "https://x.example/a.apk", "version": "9.1", "version_code": )") + c.value + "}}}"));
    if (c.ok) {
      ASSERT_TRUE(m) << m.error().debug();
      EXPECT_EQ(m->fetch_core_application->latest_binary->version_code, c.read);
      EXPECT_EQ(m->fetch_core_application->latest_binary->version, "9.1");
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), graphql_runtime::ParsingError::unable_to_decode(path, "Option<i32>"));
    }
  }
}

// The binary's file name, size and checksum are texts; another type is a
// decode error naming the member.
TEST(FetchCoreApplication, BinaryTextMembers) {
  const std::string binary = "qlix_fetch_core_application.fetch_core_application.latest_binary.";
  auto read = [](const std::string& members) {
    return ca::QlixFetchCoreApplicationResponse::make(
        json::parse(R"({"fetch_core_application": {"latest_binary": {)" + members + "}}}"));
  };
  auto m = read(R"("file_name": "core.apk", "size": "1048576", "checksum_hash": "ab12")");
  ASSERT_TRUE(m) << m.error().debug();
  const auto& b = *m->fetch_core_application->latest_binary;
  EXPECT_EQ(b.file_name, "core.apk");
  EXPECT_EQ(b.size, "1048576");
  EXPECT_EQ(b.checksum_hash, "ab12");
  auto empty = read(R"("file_name": null)");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->fetch_core_application->latest_binary->file_name);
  EXPECT_FALSE(empty->fetch_core_application->latest_binary->size);
  for (const char* member : {"file_name", "size", "checksum_hash"}) {
    SCOPED_TRACE(member);
    auto bad = read("\"" + std::string(member) + "\": 5");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), graphql_runtime::ParsingError::unable_to_decode(binary + member, "Option<String>"));
  }
}

}  // namespace
