// Browser sign-in pieces: the loopback callback (real sockets), the profile
// exchange with its per-account cache and the user information against the
// HTTPS services stand-in, and the whole flow with a scripted browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "api/http.h"
#include "auth/oauth.h"
#include "auth/status.h"
#include "graphql/models_ambrel.h"
#include "graphql/models_xgh.h"
#include "graphql/persistence_ids.h"
#include "commands/auth/auth.h"
#include "core/context.h"
#include "test_support/scoped_env.h"
#include "test_support/services_fixture.h"
#include "test_support/standin_fixture.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace qlix_lib::auth::oauth {
namespace {

using nlohmann::json;
using Kind = OAuthError::Kind;

commands::auth::AuthCommand login_command() {
  commands::auth::AuthCommand c;
  c.action = commands::auth::AuthCommand::Action::Login;
  return c;
}

// Sends raw bytes to 127.0.0.1:port and returns the whole answer.
std::string raw_request(std::uint16_t port, const std::string& bytes, bool half_close = false) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "<no connection>";
  }
  (void)::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (half_close) ::shutdown(s, SHUT_WR);
  std::string out;
  char buf[4096];
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(s);
  return out;
}

TEST(Callback, TargetsAndTheirResults) {
  struct Case {
    const char* target;
    std::optional<std::pair<std::string, std::string>> pair;
    Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"/webzelt-login?token=a%2B+b&blob=x%20y", std::make_pair("a++b", "x y"), Kind::Failed, ""},
      {"/webzelt-login?hashed_token=h&encrypted_blob=e", std::make_pair("h", "e"), Kind::Failed, ""},
      {"/webzelt-login?token=1&token=2&blob=b&junk", std::make_pair("2", "b"), Kind::Failed, ""},
      {"/webzelt-login?token=%FF&blob=b", std::make_pair("", "b"), Kind::Failed, ""},
      {"/webzelt-login", std::nullopt, Kind::Failed, "Authorization failed: No query parameters in callback"},
      {"/webzelt-login?error=access_denied", std::nullopt, Kind::Denied, "Authorization denied by user"},
      {"/webzelt-login?error=server_error", std::nullopt, Kind::Failed,
       "Authorization failed: server_error: Unknown error"},
      {"/webzelt-login?error=e&error_description=went%20wrong", std::nullopt, Kind::Failed,
       "Authorization failed: e: went%20wrong"},
      {"/webzelt-login?blob=b", std::nullopt, Kind::Failed, "Authorization failed: No token in callback"},
      {"/webzelt-login?token=t", std::nullopt, Kind::Failed, "Authorization failed: No blob in callback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = parse_callback_target(c.target);
    if (c.pair) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.pair);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// Other paths, oversized and silent connections do not end the wait; the
// sign-in path does, once.
TEST(Callback, ServesOnlyTheSignInPathUntilItArrives) {
  auto listener = CallbackListener::bind(0);
  ASSERT_TRUE(listener) << listener.error().message();
  const std::uint16_t port = listener->port();
  std::optional<CallbackResult> result;
  std::jthread server([&, l = std::move(*listener)]() mutable {
    result = run_sso_callback_server(std::move(l), std::chrono::steady_clock::now() + std::chrono::seconds(20));
  });
  EXPECT_TRUE(raw_request(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404 Not Found"));
  EXPECT_TRUE(raw_request(port, "GET /other?token=a&blob=b HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(raw_request(port, "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n").starts_with("HTTP/1.1 431"));
  EXPECT_EQ(raw_request(port, "GET /webzelt-login?token=a HTTP/1.1\r\n", true), "");  // cut before the head's end
  const std::string ok = raw_request(port, "GET /webzelt-login?token=t&blob=b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  server.join();
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 248\r\nConnection: close"))
      << ok;
  EXPECT_NE(ok.find("<h1>Authentication Successful</h1>"), std::string::npos);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, std::make_pair(std::string("t"), std::string("b")));
  EXPECT_EQ(raw_request(port, "GET /webzelt-login?token=t&blob=b HTTP/1.1\r\n\r\n"), "<no connection>");
}

TEST(Callback, FailurePageAndDeadline) {
  auto listener = CallbackListener::bind(0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();
  std::optional<CallbackResult> result;
  std::jthread server([&, l = std::move(*listener)]() mutable {
    result = run_sso_callback_server(std::move(l), std::chrono::steady_clock::now() + std::chrono::seconds(20));
  });
  const std::string page = raw_request(port, "GET /webzelt-login?error=access_denied HTTP/1.1\r\n\r\n");
  server.join();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 249\r\n"))
      << page;
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind(), Kind::Denied);

  auto quiet = CallbackListener::bind(0);
  ASSERT_TRUE(quiet);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_sso_callback_server(std::move(*quiet), started + std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// A stop ends the wait also while a connection has sent nothing yet (it
// would keep the server reading for its ten seconds).
TEST(Callback, StopEndsTheWaitOnASilentConnection) {
  auto listener = CallbackListener::bind(0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();
  std::stop_source stop;
  std::optional<std::optional<CallbackResult>> result;
  std::jthread server([&, l = std::move(*listener)]() mutable {
    result = run_sso_callback_server(std::move(l), std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                     stop.get_token());
  });
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server is reading from it now
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  server.join();
  ::close(s);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST(Callback, BusyPreferredPortFallsBack) {
  auto holder = CallbackListener::bind(0);
  ASSERT_TRUE(holder);
  OAuthFlow flow;
  flow.port = holder->port();
  auto chosen = flow.find_available_port();
  ASSERT_TRUE(chosen);
  EXPECT_NE(chosen->port(), holder->port());
  EXPECT_GT(chosen->port(), 0);
}

TEST(SignInBox, NineLinesOf58Columns) {
  const std::string box = sign_in_box();
  std::istringstream in(box);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 9u);
  for (const std::string& line : lines) EXPECT_EQ(utils::char_count(line), 58u) << line;
  EXPECT_EQ(lines[1], "│                    AUTHENTICATION                      │");
}

// Against the HTTPS stand-in as the account graph service.
class AccountService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { services() = std::make_unique<test_support::Services>(true); }
  static void TearDownTestSuite() { services().reset(); }
  void SetUp() override {
    ASSERT_FALSE(services()->error()) << *services()->error();
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      env_.unset(v);
    env_.set("SSL_CERT_FILE", services()->ca_cert())
        .set("QLIX_ENDPOINT_ZELT_XGH_GRAPHAPI_BASE", services()->url())
        .set("QLIX_ENDPOINT_ZELT_AUTH_URL", services()->url() + "/login")
        .set("QLIX_CONFIG_DIR", (dir_.path() / "config").string())
        .unset("QLIX_TOKEN")
        .unset("QLIX_NO_KEYRING");
    ASSERT_TRUE(services()->clear_log());
    flow_.keychain = store_;
  }
  static std::unique_ptr<test_support::Services>& services() {
    static std::unique_ptr<test_support::Services> s;
    return s;
  }
  static json profile_route(const std::string& bearer, const json& answer) {
    return {{"method", "POST"},
            {"path", "/graphql"},
            {"headers_match", {{"authorization", "Bearer " + bearer}}},
            {"body_contains", "xfr_create_profile_token"},
            {"json", answer}};
  }
  static json user_route(const std::string& bearer, const json& answer) {
    return {{"method", "POST"},
            {"path", "/graphql"},
            {"headers_match", {{"authorization", "Bearer " + bearer}}},
            {"form", {{"client_doc_id", "18255115163937481268010734183"}}},
            {"json", answer}};
  }
  static json tokens(std::initializer_list<std::pair<const char*, const char*>> list) {
    json arr = json::array();
    for (const auto& [id, t] : list) arr.push_back({{"profile_id", id}, {"access_token", t}});
    return {{"data", {{"xfr_create_profile_token", {{"profile_tokens", arr}}}}}};
  }
  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  std::shared_ptr<keychain::Keychain> store_ = std::make_shared<keychain::Keychain>(keychain::memory_store());
  OAuthFlow flow_;
};

TEST_F(AccountService, ProfileExchangeAnswers) {
  struct Case {
    json answer;
    int status;
    std::optional<std::string> token;
    std::string error;
  };
  const Case cases[] = {
      {tokens({{"p1", "first"}, {"p2", "second"}}), 200, "first", ""},
      {json{{"errors", json::array()}, {"data", tokens({{"p1", "first"}})["data"]}}, 200, "first", ""},
      {json{{"errors", {{{"message", "nope"}}, {{"message", "again"}}}}, {"data", tokens({{"p", "t"}})["data"]}}, 200,
       std::nullopt, "Token exchange failed: GraphQL error: nope"},
      {json{{"data", nullptr}}, 200, std::nullopt,
       "Token exchange failed: No Sorvane VR profile found for this account. Using account token instead."},
      {tokens({}), 200, std::nullopt,
       "Token exchange failed: No Sorvane VR profiles associated with this Zelt account"},
      {json{{"data", {{"xfr_create_profile_token", {{"profile_tokens", {{{"access_token", "t"}}}}}}}}}, 200,
       std::nullopt, "Token exchange failed: Failed to parse profile token response: missing field `profile_id`"},
      {json{{"error", "bad"}}, 400, std::nullopt,
       "Token exchange failed: Profile token exchange HTTP 400 Bad Request: {\"error\": \"bad\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    json route = profile_route("acct", c.answer);
    route["status"] = c.status;
    ASSERT_TRUE(services()->set_routes(json::array({route})));
    auto r = flow_.exchange_for_profile_token("acct");
    if (c.token) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.token);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::TokenExchangeFailed);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  const json sent = services()->requests("/graphql").at(0);
  EXPECT_EQ(sent["form"]["doc"],
            "mutation XGHNuxCreateProfileTokenMutation($input: XFRCreateProfileTokenData!) { "
            "xfr_create_profile_token(data: $input) { profile_tokens { profile_id, access_token } } }");
  EXPECT_EQ(sent["form"]["variables"], std::string(R"({"input":{"app_id":")") + QLIX_TEST_PLATFORM_APP_ID +
                                           R"(","client_mutation_id":"","profile_type":"vr"}})");
  EXPECT_EQ(sent["body"].get<std::string>().rfind("doc=", 0), 0u);
}

// The cached profile token belongs to the account it was exchanged for.
TEST_F(AccountService, CachedProfileTokenPerAccount) {
  ASSERT_TRUE(services()->set_routes(json::array({profile_route("acct-A", tokens({{"pa", "profile-A"}})),
                                                  profile_route("acct-B", tokens({{"pb", "profile-B"}}))})));
  EXPECT_EQ(exchange_account_for_profile_token("acct-A", true, store_).value(), "profile-A");
  EXPECT_EQ(exchange_account_for_profile_token("acct-A", true, store_).value(), "profile-A");
  EXPECT_EQ(services()->requests("/graphql").size(), 1u);  // the second came from the cache
  EXPECT_EQ(exchange_account_for_profile_token("acct-B", true, store_).value(), "profile-B");
  EXPECT_EQ(services()->requests("/graphql").size(), 2u);
  // Without the store: neither read nor written.
  auto before = store_->get_token(keychain::TokenType::Profile).value();
  EXPECT_EQ(exchange_account_for_profile_token("acct-A", false, store_).value(), "profile-A");
  EXPECT_EQ(services()->requests("/graphql").size(), 3u);
  EXPECT_EQ(store_->get_token(keychain::TokenType::Profile).value(), before);

  auto failed = exchange_account_for_profile_token("acct-C", true, store_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to exchange account token for profile token");
  ASSERT_TRUE(failed.error().cause());
  EXPECT_TRUE(failed.error().cause()->message().starts_with("Token exchange failed: Profile token exchange HTTP 404"));
}

TEST_F(AccountService, UserInformation) {
  const json account = {
      {"id", "42"}, {"full_name", "Ann Example"}, {"account_email", {{"email_address", "ann@x.example"}}}};
  struct Case {
    json answer;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {json{{"data", {{"viewer", {{"user", {{"account", account}}}}}}}}, std::nullopt},
      {json{{"errors", {{{"message", "ignored"}}}}, {"data", {{"viewer", {{"user", {{"account", account}}}}}}}},
       std::nullopt},
      {json{{"errors", {{{"message", "a"}}, {{"code", 1}}, {{"message", "b"}}}}, {"data", nullptr}},
       "User info fetch failed: GraphQL errors: a; b"},
      {json{{"data", {{"viewer", nullptr}}}},
       "User info fetch failed: Failed to parse user info response: UnableToDecode(\"qlix_viewer_profile.viewer\", "
       "\"QlixViewerProfileViewerResponse\")"},
      {json{{"data", {{"viewer", {{"user", json::object()}}}}}}, "User info fetch failed: No account data in response"},
      {json{{"data", 3}}, "User info fetch failed: No data in user info response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    ASSERT_TRUE(services()->set_routes(json::array({user_route("tok", c.answer)})));
    auto r = flow_.fetch_xgh_user_info("tok");
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->id, "42");
      EXPECT_EQ(r->email, "ann@x.example");
      EXPECT_EQ(r->name, "Ann Example");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    }
  }
  // No e-mail member: the other fields still come.
  ASSERT_TRUE(services()->set_routes(json::array(
      {user_route("tok", {{"data", {{"viewer", {{"user", {{"account", {{"id", "7"}, {"full_name", "B"}}}}}}}}}})})));
  auto partial = flow_.fetch_xgh_user_info("tok");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->email);
  EXPECT_EQ(partial->id, "7");
  // The status check falls back from the stored account token to the resolved one.
  ASSERT_TRUE(store_->set_token(keychain::TokenType::Account, "stale"));
  env_.set("QLIX_TOKEN", "tok");
  auto status = status::AuthStatus::check_with_user_info(token::TokenResolver(store_), store_);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->user_id, "7");
  EXPECT_EQ(status->source, token::TokenSource::EnvironmentVariable);
  EXPECT_EQ(status->display(),
            "Authentication: ✓ Authenticated\nToken source: environment variable (QLIX_TOKEN)\n"
            "Name: B\nUser ID: 7\n");
}

// Each graph model read from an answer to its persisted query, posted by id.
TEST_F(AccountService, GraphModelsFromTheirPersistedQueries) {
  namespace ca = graphql_models_ambrel::qlix_fetch_core_application_response;
  namespace pt = graphql_models_xgh::qlix_create_profile_token_response;
  namespace vp = graphql_models_xgh::qlix_viewer_profile_response;
  auto id = [](const char* name) { return std::string(*graphql_persistence_ids::get_persistence_id(name)); };
  auto route = [&](const char* name, const char* data) {
    return json{{"path", "/graphql"}, {"form", {{"client_doc_id", id(name)}}}, {"json", {{"data", json::parse(data)}}}};
  };
  ASSERT_TRUE(services()->set_routes(json::array({
      route("QlixViewerProfile", R"({"viewer": {"user": {"account": {"id": "1"}}}})"),
      route("QlixCreateProfileToken",
            R"({"xfr_create_profile_token": {"profile_tokens": [{"profile_id": "p", "access_token": "t"}]}})"),
      route("QlixFetchCoreApplication", R"({"fetch_core_application": {"id": "9", "latest_binary":
            {"uri": "https://x.example/a", "version": "2.0", "version_code": 20}}})"),
  })));
  auto client = api::http::build_http_client();
  ASSERT_TRUE(client);
  auto data_of = [&](const char* name) {
    auto r = client->post_form(services()->url() + "/graphql", {{"client_doc_id", id(name)}});
    EXPECT_TRUE(r && r->status == 200) << name;
    return r ? json::parse(r->body)["data"] : json();
  };
  auto viewer = vp::QlixViewerProfileResponse::make(data_of("QlixViewerProfile"));
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->viewer->user->account->id, "1");
  auto created = pt::QlixCreateProfileTokenResponse::make(data_of("QlixCreateProfileToken"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->xfr_create_profile_token->profile_tokens.at(0).access_token, "t");
  auto app = ca::QlixFetchCoreApplicationResponse::make(data_of("QlixFetchCoreApplication"));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->fetch_core_application->latest_binary->version_code, 20);
  EXPECT_EQ(services()->requests("/graphql").size(), 3u);
}

// The whole sign-in with a scripted browser that follows the login page to
// the loopback callback.
TEST_F(AccountService, BrowserSignInEndToEnd) {
  ASSERT_TRUE(services()->set_routes(json::array({
      {{"method", "POST"},
       {"path", "/webview_tokens_query"},
       {"json", {{"native_sso_etoken", "e tok/+"}, {"native_sso_token", "req-1"}}}},
      {{"method", "POST"},
       {"path", "/webview_blobs_decrypt"},
       {"form", {{"blob", "BLOB+1"}, {"request_token", "req-1"}}},
       {"json", {{"access_token", "acct-token"}, {"xgh_account_id", 1234}}}},
      profile_route("acct-token", tokens({{"p", "prof-token"}})),
      user_route("acct-token",
                 {{"data", {{"viewer", {{"user", {{"account", {{"id", "42"}, {"full_name", "Ann"}}}}}}}}}}),
  })));
  std::string opened;
  flow_.port = 0;  // any free port
  flow_.open_browser = [&](const std::string& url) -> Expected<void> {
    opened = url;
    const std::string marker = "redirect_uri=";
    const std::string redirect = api::http::percent_decode(url.substr(url.find(marker) + marker.size()));
    auto client = api::http::build_http_client();
    auto r = client->send([&] {
      api::http::HttpRequest req;
      req.method = "GET";
      req.url = redirect + "?token=h&blob=BLOB%2B1";
      return req;
    }());
    if (!r || r->status != 200) return unexpected(Error("callback failed"));
    return {};
  };
  std::ostringstream out;
  flow_.out = &out;
  auto result = flow_.run_browser_sso_flow();
  ASSERT_TRUE(result) << result.error().message() << "\n" << out.str();
  EXPECT_EQ(result->account_token, "acct-token");
  EXPECT_EQ(result->access_token, "prof-token");
  EXPECT_EQ(result->user_id, "42");
  EXPECT_TRUE(result->saved);
  EXPECT_EQ(store_->get_token(keychain::TokenType::Account).value(), "acct-token");
  EXPECT_EQ(store_->get_bound_token(keychain::TokenType::Profile, keychain::account_binding("acct-token")),
            "prof-token");
  EXPECT_NE(out.str().find("Browser opened. Complete the login in your browser.\n"), std::string::npos);
  EXPECT_NE(out.str().find("✓ Authentication successful!\n  Welcome, Ann!\n"), std::string::npos);
  EXPECT_TRUE(opened.starts_with(services()->url() + "/login/?native_app_id=" + QLIX_TEST_XGH_APP_ID +
                                 "&native_sso_etoken=e%20tok%2F%2B&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << opened;
  const json first = services()->requests("/webview_tokens_query").at(0);
  EXPECT_EQ(first["form"]["access_token"].get<std::string>().find(QLIX_TEST_XGH_APP_ID), 4u);
  EXPECT_NE(opened.find("%3A" + first["form"]["port"].get<std::string>() + "%2Fwebzelt-login"), std::string::npos);
}

// A time-out is told by its kind: the block is printed and the command exits 1.
TEST_F(AccountService, LoginTimeoutExitsNonZero) {
  ASSERT_TRUE(services()->set_routes(json::array(
      {{{"path", "/webview_tokens_query"}, {"json", {{"native_sso_etoken", "e"}, {"native_sso_token", "r"}}}}})));
  std::ostringstream out;
  core::Context::Options options;
  options.out = &out;
  core::Context context(options);
  commands::auth::AuthHooks hooks;
  hooks.keychain = store_;
  hooks.login_wait = std::chrono::seconds(1);
  hooks.open_browser = [](const std::string&) -> Expected<void> { return unexpected(Error("no browser here")); };
  const auto started = std::chrono::steady_clock::now();
  auto r = commands::auth::handle_auth_command(login_command(), context, hooks);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reported_status(), 1);
  EXPECT_NE(out.str().find("Could not open browser automatically.\nPlease open this URL manually:\n  https://"),
            std::string::npos)
      << out.str();
  EXPECT_TRUE(out.str().ends_with("\nLogin timed out.\nPlease try again and complete the login within 5 minutes.\n"))
      << out.str();
  EXPECT_FALSE(store_->get_token(keychain::TokenType::Account).value());

  // A service failure is an error with the sign-in's context.
  ASSERT_TRUE(
      services()->set_routes(json::array({{{"path", "/webview_tokens_query"}, {"status", 503}, {"body", "down"}}})));
  auto failed = commands::auth::handle_auth_command(login_command(), context, hooks);
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().report(),
      "Error: OAuth login failed\n\nCaused by:\n    Device code request failed: HTTP 503 Service Unavailable: down\n");
}

// A stop of the run's context ends the wait for the browser long before its
// five minutes, and the sign-in ends with the interrupted wait's message:
// requested while the browser is out, or already before the first request.
TEST_F(AccountService, StopEndsTheLoginWait) {
  ASSERT_TRUE(services()->set_routes(json::array(
      {{{"path", "/webview_tokens_query"}, {"json", {{"native_sso_etoken", "e"}, {"native_sso_token", "r"}}}}})));
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "stopped before the request" : "stopped while waiting");
    ASSERT_TRUE(services()->clear_log());
    utils::Runtime runtime;
    std::ostringstream out;
    core::Context::Options options;
    options.runtime = &runtime;
    options.out = &out;
    core::Context context(options);
    commands::auth::AuthHooks hooks;
    hooks.keychain = store_;
    bool opened = false;
    hooks.open_browser = [&](const std::string&) -> Expected<void> {
      opened = true;
      runtime.request_stop();
      return {};
    };
    if (before) runtime.request_stop();
    auto r = commands::auth::handle_auth_command(login_command(), context, hooks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "Error: Interrupted\n");
    EXPECT_EQ(opened, !before);
    EXPECT_EQ(services()->requests("/webview_tokens_query").size(), before ? 0u : 1u);
    EXPECT_EQ(out.str().find("timed out"), std::string::npos) << out.str();
    EXPECT_FALSE(store_->get_token(keychain::TokenType::Account).value());
  }
}

}  // namespace
}  // namespace qlix_lib::auth::oauth
