// Token resolution in its orders, the credential store's switch and its
// binding, and the authentication file's record and rights.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "auth/keychain.h"
#include "auth/token.h"
#include "test_support/scoped_env.h"
#include "test_support/standin_fixture.h"

namespace qlix_lib::auth {
namespace {

using keychain::Keychain;
using keychain::TokenType;
using token::TokenResolver;
using token::TokenSource;

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class Resolution : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QLIX_CONFIG_DIR", (dir_.path() / "config").string())
        .unset("QLIX_TOKEN")
        .unset("QLIX_ACCOUNT_TOKEN")
        .unset("QLIX_NO_KEYRING");
  }
  std::filesystem::path auth_json() const { return dir_.path() / "config" / "auth.json"; }
  std::filesystem::path config_json() const { return dir_.path() / "config" / "config.json"; }
  std::shared_ptr<Keychain> store_ = std::make_shared<Keychain>(keychain::memory_store());
  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
};

TEST_F(Resolution, FirstNonEmptySourceWins) {
  ASSERT_TRUE(store_->set_token(TokenType::Account, "from-store"));
  write(config_json(), R"({"adb_path": "/usr/bin/adb", "user_token": "from-config"})");
  write(auth_json(), R"({"user_token": "from-auth", "user_id": "1", "user_email": null})");
  env_.set("QLIX_TOKEN", "from-env");
  const TokenResolver resolver(store_);
  struct Step {
    std::optional<std::string> explicit_token;
    std::function<void()> before;
    std::optional<std::string> token;
    std::optional<TokenSource> source;
  };
  const Step steps[] = {
      {"from-arg", [] {}, "from-arg", TokenSource::CliArgument},
      {"", [] {}, "from-env", TokenSource::EnvironmentVariable},
      {std::nullopt, [&] { env_.set("QLIX_TOKEN", ""); }, "from-auth", TokenSource::ConfigFile},
      // An empty token in a file counts as none.
      {std::nullopt, [&] { write(auth_json(), R"({"user_token": ""})"); }, "from-config", TokenSource::ConfigFile},
      {std::nullopt,
       [&] {
         write(auth_json(), R"({"user_token": null})");
         write(config_json(), R"({"color": true})");
       },
       "from-store", TokenSource::KeychainAccount},
      {std::nullopt, [&] { env_.set("QLIX_NO_KEYRING", ""); }, std::nullopt, std::nullopt},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    s.before();
    auto r = resolver.resolve(s.explicit_token);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->has_value(), s.token.has_value());
    if (s.token) {
      EXPECT_EQ((*r)->token, *s.token);
      EXPECT_EQ((*r)->source, *s.source);
    }
  }
  // Regression: a third way named "qlix --token", an option the program
  // does not have.
  auto required = resolver.resolve_required(std::nullopt);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message(),
            "No authentication token found.\nPlease authenticate using one of these methods:\n\n1. Run: qlix auth "
            "login\n2. Set environment variable: export QLIX_TOKEN=<your_token>");
}

TEST_F(Resolution, AccountOrderIgnoresFilesAndQlixToken) {
  const TokenResolver resolver(store_);
  write(auth_json(), R"({"user_token": "from-auth"})");
  env_.set("QLIX_TOKEN", "from-env");
  auto none = resolver.resolve_account_token(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store_->set_token(TokenType::Account, "from-store"));
  EXPECT_EQ((*resolver.resolve_account_token(std::nullopt))->source, TokenSource::KeychainAccount);
  env_.set("QLIX_ACCOUNT_TOKEN", "acct");
  auto env = resolver.resolve_account_token("");
  ASSERT_TRUE(env && *env);
  EXPECT_EQ((*env)->token, "acct");
  EXPECT_EQ((*env)->source, TokenSource::EnvironmentVariable);
  EXPECT_EQ((*resolver.resolve_account_token("x"))->source, TokenSource::CliArgument);
}

TEST_F(Resolution, UnreadableFilesStopResolution) {
  ASSERT_TRUE(store_->set_token(TokenType::Account, "from-store"));
  const TokenResolver resolver(store_);
  write(auth_json(), "not json");
  auto bad = resolver.resolve(std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), token::TokenError::Kind::ConfigParse);
  EXPECT_TRUE(bad.error().message().starts_with("Failed to parse config file: ")) << bad.error().message();
  write(auth_json(), R"({"user_token": 5})");
  EXPECT_EQ(resolver.resolve(std::nullopt).error().kind(), token::TokenError::Kind::ConfigParse);
  std::filesystem::remove(auth_json());
  std::filesystem::create_directories(auth_json());  // a folder: cannot be read as a file
  auto unreadable = resolver.resolve(std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), token::TokenError::Kind::ConfigRead);
}

TEST_F(Resolution, SwitchedOffStore) {
  env_.set("QLIX_NO_KEYRING", "");
  EXPECT_EQ(store_->set_token(TokenType::Account, "x").error().kind(), keychain::KeychainError::Kind::NotAvailable);
  auto got = store_->get_token(TokenType::Account);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  auto deleted = store_->delete_token(TokenType::Account);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
}

TEST_F(Resolution, StoreRoundTripAndBinding) {
  ASSERT_TRUE(store_->set_token(TokenType::Profile, "prof", keychain::account_binding("acct-1")));
  EXPECT_EQ(store_->get_token(TokenType::Profile).value(), "prof");
  EXPECT_EQ(store_->get_bound_token(TokenType::Profile, keychain::account_binding("acct-1")), "prof");
  EXPECT_FALSE(store_->get_bound_token(TokenType::Profile, keychain::account_binding("acct-2")));
  EXPECT_FALSE(store_->get_token(TokenType::Account).value());
  EXPECT_EQ(store_->delete_token(TokenType::Profile).value(), true);
  EXPECT_EQ(store_->delete_token(TokenType::Profile).value(), false);
  EXPECT_EQ(keychain::account_binding("acct-1").find("acct"), std::string::npos);
}

TEST_F(Resolution, AuthFileRecordAndRights) {
  token::QlixAuthConfig c;
  c.user_token = "t";
  EXPECT_EQ(c.to_json(), "{\n  \"user_token\": \"t\",\n  \"user_id\": null,\n  \"user_email\": null\n}");
  auto parsed = token::QlixAuthConfig::parse(R"({"user_id": "9", "other": [1], "user_email": null})");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->user_token);
  EXPECT_EQ(parsed->user_id, "9");

  const auto path = dir_.path() / "new" / "qlix" / "auth.json";
  ASSERT_TRUE(token::write_secret_file(path, c.to_json()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing looser folder of ours is tightened; a replaced file stays 0600.
  ::chmod(path.parent_path().c_str(), 0755);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(token::write_secret_file(path, "{}"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(token::read_text_file(path).value(), "{}");
  // No temporary file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace qlix_lib::auth
