// The HTTP client and the API client against the HTTPS services stand-in:
// the status table, time limits, redirects and credentials, body limits, and
// proxies from the environment through a real tinyproxy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "api/client.h"
#include "api/http.h"
#include "test_support/scoped_env.h"
#include "test_support/services_fixture.h"
#include "test_support/standin_fixture.h"
#include "utils/subprocess.h"

namespace qlix_lib::api {
namespace {

using nlohmann::json;
using test_support::ScopedEnv;

// Both spellings of each variable are listed because the builder reads both. A name left out here
// would let the machine's own proxy settings into the tests.
const char* const kProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                  "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

// Clears the proxy variables so requests go straight to loopback.
void clear_proxies(ScopedEnv& env) {
  for (const char* v : kProxyVars) env.unset(v);
}

// One HTTPS server is shared by the whole suite, since SetUpTestSuite runs once. SetUp empties the
// request log for each test but does not touch the routes, so a test sets the routes it needs.
class HttpsStandin : public ::testing::Test {
 protected:
  // The argument selects https; the servers built with false further down are the plain http ones.
  static void SetUpTestSuite() { services() = std::make_unique<test_support::Services>(true); }
  static void TearDownTestSuite() { services().reset(); }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
    // reported once with its own text.
    ASSERT_FALSE(services()->error()) << *services()->error();
    clear_proxies(env_);
    env_.set("SSL_CERT_FILE", services()->ca_cert()).set("QLIX_ENDPOINT_ZELT_API_BASE_URL", services()->url());
    // Tests count logged requests exactly, so what an earlier test sent must be gone.
    ASSERT_TRUE(services()->clear_log());
  }
  // A static inside a function gives the suite one shared pointer without a definition outside the
  // class. It is null before SetUpTestSuite and after TearDownTestSuite.
  static std::unique_ptr<test_support::Services>& services() {
    static std::unique_ptr<test_support::Services> s;
    return s;
  }
  // gtest builds a new fixture object for each test, so each test works with its own ScopedEnv.
  ScopedEnv env_;
};

// Each row is served by one route and read back through read_success, which picks the error kind
// from the status and the text from the body. A 200 answer is then read as two different types.
TEST_F(HttpsStandin, StatusToApiErrorTable) {
  struct Case {
    int status;
    json body;  // null: a text body
    const char* text;
    error::ApiError::Kind kind;
    // Null skips the text comparison, as in the Parse row, where only the kind is checked.
    const char* message;
  };
  using K = error::ApiError::Kind;
  // The text after the prefix depends on the body. A readable error gives its message, and one
  // without a message gives "Unknown error". An unreadable body falls back to a text for the
  // status, so 401 with "nope" repeats "Authentication failed". The 429 row expects a wait of 60
  // seconds in place of the server's "slow down".
  const Case cases[] = {
      {401, json{{"error", {{"message", "bad token"}, {"code", 190}}}}, "", K::Unauthorized,
       "Authentication failed: bad token"},
      {401, nullptr, "nope", K::Unauthorized, "Authentication failed: Authentication failed"},
      {403, json{{"error", json::object()}}, "", K::Forbidden, "Access denied: Unknown error"},
      {404, nullptr, "", K::NotFound, "Resource not found: Resource"},
      {404, json{{"error", {{"message", "no such asset"}}}}, "", K::NotFound, "Resource not found: no such asset"},
      {429, json{{"error", {{"message", "slow down"}}}}, "", K::RateLimited, "Rate limited: retry after 60 seconds"},
      {500, json{{"error", {{"message", "boom"}, {"type", "OAuthException"}}}}, "", K::ServerError,
       "Server error: boom"},
      {502, nullptr, "<html>bad gateway</html>", K::ServerError, "Server error: Server returned 502 Bad Gateway"},
      {409, nullptr, "conflict", K::InvalidResponse, "Invalid API response: Unexpected status: 409 Conflict"},
      {400, json{{"error", {{"message", "bad input"}}}}, "", K::InvalidResponse, "Invalid API response: bad input"},
      // A member of the wrong type makes the error body unreadable.
      {403, json{{"error", {{"code", "x"}}}}, "", K::Forbidden, "Access denied: Access denied"},
      {200, nullptr, "not json", K::Parse, nullptr},
  };
  auto client = client::ApiClient::make("secret-token");
  ASSERT_TRUE(client) << client.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    json route = {{"path", "/case"}, {"status", c.status}};
    // A nullptr in the table becomes a JSON null, which picks the text body; the other rows are
    // sent as JSON.
    if (c.body.is_null()) {
      route["body"] = c.text;
    } else {
      route["json"] = c.body;
    }
    ASSERT_TRUE(services()->set_routes(json::array({route})));
    auto response = client->post_with_auth("/case", "OAuth", json{{"q", "chair"}});
    // An error status still counts as a delivered response here. Only read_success turns it into
    // an ApiError, so this holds even for the 500 row.
    ASSERT_TRUE(response) << response.error().message();
    auto result = client->read_success(*response);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    if (c.message) {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  // json::array keeps the outer level a list. With plain braces, nlohmann::json makes an object
  // out of a list whose elements are all pairs starting with a string.
  ASSERT_TRUE(services()->set_routes(json::array({{{"path", "/ok"}, {"json", {{"data", {{"n", 3}}}}}}})));
  auto response = client->post_with_auth("/ok", "OAuth", json{{"q", "chair"}});
  ASSERT_TRUE(response);
  auto ok = client->handle_response<json>(*response);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["data"]["n"], 3);
  // The same response can be read again as another type. The body is an object, which does not
  // convert to int, and that must come back as a Parse error and not as an exception.
  auto typed = client->handle_response<int>(*response);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().kind(), K::Parse);

  const json log = services()->requests("/ok");
  // One entry shows that reading the response twice did not send the request twice.
  ASSERT_EQ(log.size(), 1u);
  // The scheme given to post_with_auth and the token given to make are joined by one space. Header
  // names are looked up in lower case in this log.
  EXPECT_EQ(log[0]["headers"]["authorization"], "OAuth secret-token");
  EXPECT_EQ(log[0]["headers"]["user-agent"], "qlix/1.0 (Zelt Trelk Developer Tool)");
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[0]["json"], json({{"q", "chair"}}));
}

TEST_F(HttpsStandin, TransportFailuresAreHttpErrors) {
  // Nothing listens on the refused port; an untrusted certificate fails TLS.
  env_.set("QLIX_ENDPOINT_ZELT_API_BASE_URL", "https://127.0.0.1:1");
  // The client is made after the variable changes, so it takes the refused address and not the one
  // from SetUp.
  auto client = client::ApiClient::make("t");
  ASSERT_TRUE(client);
  auto refused = client->post_with_auth("/x", "OAuth", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::ApiError::Kind::Http);
  EXPECT_TRUE(refused.error().message().starts_with("HTTP request failed: ")) << refused.error().message();

  env_.set("QLIX_ENDPOINT_ZELT_API_BASE_URL", services()->url())
      .set("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  auto untrusted = client::ApiClient::make("t");
  ASSERT_TRUE(untrusted);
  // The lambda is called on the spot and its result is the request. Going through http_client()
  // shows the finer HttpError kind, which the API client reports as Http.
  auto tls = untrusted->http_client().send([&] {
    api::http::HttpRequest r;
    r.method = "GET";
    r.url = services()->url() + "/x";
    return r;
  }());
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind(), http::HttpError::Kind::Tls) << tls.error().message();
  // Neither attempt may leave a request in the log: the first went to another port and the second
  // ended in the handshake.
  EXPECT_TRUE(services()->requests().empty());
}

TEST_F(HttpsStandin, TimeLimits) {
  // The two routes wait at different points, one through delay_ms and one through body_delay_ms,
  // so the limit is checked for both. The 4000 ms wait is well past the limit of one second.
  ASSERT_TRUE(
      services()->set_routes(json::array({{{"path", "/slow"}, {"delay_ms", 4000}, {"body", "late"}},
                                          {{"path", "/stall"}, {"body_delay_ms", 4000}, {"body", "0123456789"}}})));
  http::HttpClientConfig config;
  config.timeout_secs = 1;
  auto client = http::build_http_client_with_config(config);
  ASSERT_TRUE(client);
  // Setting timeout_secs to 1 gives 1000 ms for the whole request and leaves the connect limit at
  // its default of 10 seconds.
  EXPECT_EQ(client->timeout(), std::chrono::milliseconds(1000));
  EXPECT_EQ(client->connect_timeout(), std::chrono::milliseconds(10000));
  for (const char* path : {"/slow", "/stall"}) {
    SCOPED_TRACE(path);
    const auto started = std::chrono::steady_clock::now();
    auto r = client->send([&] {
      api::http::HttpRequest req;
      req.method = "GET";
      req.url = services()->url() + path;
      return req;
    }());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), http::HttpError::Kind::Timeout) << r.error().message();
    // The bound lies between the 1000 ms limit and the 4000 ms delay, so a client that waited for
    // the server would fail here.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
  }
  // No whole-request limit, the connect limit stays.
  config.timeout_secs = 0;
  auto unlimited = http::build_http_client_with_config(config);
  ASSERT_TRUE(unlimited);
  // Zero means no limit at all, not a limit that expires at once.
  EXPECT_FALSE(unlimited->timeout());
  EXPECT_EQ(unlimited->connect_timeout(), std::chrono::milliseconds(10000));

  // A stop request ends a request promptly.
  std::stop_source stop;
  // The thread uses `stop` by reference. `stop` is declared first and so destroyed last, and the
  // jthread joins in its destructor, so the reference stays valid even when an assertion leaves
  // the test early.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto stopped = unlimited->send([&] {
    api::http::HttpRequest r;
    r.method = "GET";
    r.url = services()->url() + "/slow";
    // This client has no whole-request limit, so it is the token that has to end the request,
    // about 300 ms in and long before the server's 4000 ms are over.
    r.stop = stop.get_token();
    return r;
  }());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), http::HttpError::Kind::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

// Credentials go to the first address's origin only, and never over a
// downgrade to http.
TEST_F(HttpsStandin, RedirectsKeepCredentialsAtHome) {
  // A second server without TLS is the target of the downgrade. Its log has to stay empty.
  test_support::Services plain(false);
  ASSERT_FALSE(plain.error()) << *plain.error();
  // The same server and port under another host name. That alone makes it a different origin, so
  // the credentials must be dropped.
  const std::string other_host = "https://localhost:" + std::to_string(services()->port());
  // The Location values cover a relative address on the same origin, another host, a step down to
  // http, and an address that points back to itself.
  ASSERT_TRUE(services()->set_routes(json::array({
      {{"path", "/same"}, {"status", 302}, {"headers", {{"Location", "/final"}}}},
      {{"path", "/elsewhere"}, {"status", 307}, {"headers", {{"Location", other_host + "/final"}}}},
      {{"path", "/down"}, {"status", 301}, {"headers", {{"Location", plain.url() + "/final"}}}},
      {{"path", "/loop"}, {"status", 302}, {"headers", {{"Location", "/loop"}}}},
      {{"path", "/final"}, {"body", "here"}},
  })));
  auto client = http::build_http_client();
  ASSERT_TRUE(client);
  // Every request starts as a POST with a token, a cookie and a body, so the log shows which of
  // them survived the redirect.
  auto send = [&](const char* path) {
    return client->send([&] {
      api::http::HttpRequest r;
      r.method = "POST";
      r.url = services()->url() + path;
      r.headers = {{"Authorization", "Bearer s3cret"}, {"Cookie", "c=1"}};
      r.body = std::string("a=1");
      return r;
    }());
  };
  auto same = send("/same");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->body, "here");
  auto elsewhere = send("/elsewhere");
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  // The response carries the address that finally answered, not the one first asked for.
  EXPECT_EQ(elsewhere->url, other_host + "/final");
  auto down = send("/down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), http::HttpError::Kind::Redirect);
  auto loop = send("/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind(), http::HttpError::Kind::Redirect);
  // The downgrade is refused before anything is sent, so the http server has seen no request.
  EXPECT_TRUE(plain.requests().empty());

  const json finals = services()->requests("/final");
  // Only /same and /elsewhere reach /final, in the order they were sent, which is why the entries
  // can be checked by index.
  ASSERT_EQ(finals.size(), 2u);
  // 302 after POST becomes GET without the body, same origin keeps the token.
  EXPECT_EQ(finals[0]["method"], "GET");
  EXPECT_EQ(finals[0]["headers"]["authorization"], "Bearer s3cret");
  // 307 keeps the method and body, but another host gets no credentials.
  EXPECT_EQ(finals[1]["method"], "POST");
  EXPECT_EQ(finals[1]["body"], "a=1");
  EXPECT_FALSE(finals[1]["headers"].contains("authorization"));
  EXPECT_FALSE(finals[1]["headers"].contains("cookie"));
  // The first request plus ten followed redirects make 11; the next redirect ends in the error.
  EXPECT_EQ(services()->requests("/loop").size(), 11u);
}

// A proxy value that is not an address is skipped: the request goes direct
// (libcurl does not pick the value up on its own either).
TEST_F(HttpsStandin, UnusableProxyValueIsIgnored) {
  // The first value has an unclosed bracket in its host, the second a scheme that is no proxy
  // type. Both variables apply to https, so using either would break the request.
  env_.set("HTTPS_PROXY", "http://[bad").set("ALL_PROXY", "ftp://127.0.0.1:1");
  ASSERT_TRUE(services()->set_routes(json::array({{{"path", "/direct"}, {"body", "ok"}}})));
  auto client = http::build_http_client();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->proxies().empty());
  auto r = client->send([&] {
    http::HttpRequest q;
    // The method is left at its default here.
    q.url = services()->url() + "/direct";
    return q;
  }());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
}

TEST_F(HttpsStandin, BodiesAreBounded) {
  ASSERT_TRUE(
      services()->set_routes(json::array({{{"path", "/big"}, {"body_repeat", {{"text", "x"}, {"count", 100000}}}}})));
  auto client = http::build_http_client();
  ASSERT_TRUE(client);
  auto fits = client->send([&] {
    api::http::HttpRequest r;
    r.method = "GET";
    r.url = services()->url() + "/big";
    // The limit is inclusive: a body of exactly max_body bytes is accepted.
    r.max_body = 100000;
    return r;
  }());
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body.size(), 100000u);
  auto too_big = client->send([&] {
    api::http::HttpRequest r;
    r.method = "GET";
    r.url = services()->url() + "/big";
    // One byte less makes the same body fail with an error; it is not cut to fit.
    r.max_body = 99999;
    return r;
  }());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), http::HttpError::Kind::BodyTooLarge);
}

// No server is needed, because proxy_for answers from the client's settings without sending
// anything.
TEST(HttpBuilder, ProxyVariablesInOrder) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    std::optional<std::string> https;  // proxy for an https address
    std::optional<std::string> http;   // proxy for an http address
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, "http://upper:1", std::nullopt},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, "http://lower:2", std::nullopt},
      {{{"http_proxy", "proxy.example:3128"}}, std::nullopt, "http://proxy.example:3128"},
      {{{"ALL_PROXY", "socks5://s:1080"}, {"HTTP_PROXY", "http://h:1"}}, "socks5://s:1080", "http://h:1"},
      {{{"HTTPS_PROXY", "http://[bad"}, {"all_proxy", "http://a:9"}}, "http://a:9", "http://a:9"},
      {{{"HTTPS_PROXY", "ftp://not-a-proxy:21"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new scope for each row, cleared first, so a row sees only its own variables.
    ScopedEnv env;
    clear_proxies(env);
    std::string trace;
    for (const auto& [k, v] : c.vars) {
      env.set(k, v);
      trace += std::string(k) + "=" + v + " ";
    }
    SCOPED_TRACE(trace);
    auto client = http::build_http_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->proxy_for("https://api.example/x"), c.https);
    EXPECT_EQ(client->proxy_for("http://api.example/x"), c.http);
  }
  http::HttpClientConfig bad;
  // A line break in the user agent would split the header, so the builder refuses the
  // configuration.
  bad.user_agent = "qlix\n1.0";
  EXPECT_FALSE(http::build_http_client_with_config(bad));
}

TEST(HttpText, EncodingAndMasks) {
  // Encoding works on bytes: é is two bytes in UTF-8 and becomes %C3%A9. The marks ~ . _ - stay as
  // they are.
  EXPECT_EQ(http::percent_encode("a b+c/é~._-"), "a%20b%2Bc%2F%C3%A9~._-");
  // A plus sign stays a plus and is not read as a space. Broken escapes, here %zz and the cut-off
  // %4, are copied unchanged.
  EXPECT_EQ(http::percent_decode("a%2B+b%zz%4"), "a++b%zz%4");
  // Spaces in a form become %20, not a plus sign.
  EXPECT_EQ(http::form_encode({{"doc", "q { x }"}, {"v", "{\"a\":1}"}}), "doc=q%20%7B%20x%20%7D&v=%7B%22a%22%3A1%7D");
  EXPECT_EQ(http::status_text(502), "502 Bad Gateway");
  // A status without a known phrase gives the number alone.
  EXPECT_EQ(http::status_text(599), "599");
  // The sample mixes colons with and without a space after them, a nested token, and a value with
  // an escaped quote.
  const std::string masked = http::mask_secrets(
      R"({"access_token": "EAAB123", "profile_tokens": [{"profile_id": "7", "access_token":"x\"y"}],)"
      R"( "email_address": "ann.example+1@mail.example.com", "native_sso_etoken":"zz"})");
  EXPECT_EQ(masked.find("EAAB123"), std::string::npos) << masked;
  // A mask that stopped at the first quote, escaped or not, would leave the rest of this value in
  // the text.
  EXPECT_EQ(masked.find("x\\\"y"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("ann.example"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("zz"), std::string::npos) << masked;
  // Members that are not secret have to stay readable.
  EXPECT_NE(masked.find("\"profile_id\": \"7\""), std::string::npos) << masked;
}

// A real proxy from the environment: tinyproxy on a loopback port with its
// own configuration, CONNECT for https and a forwarded request for http.
TEST_F(HttpsStandin, ProxiesFromTheEnvironmentThroughTinyproxy) {
  const auto tinyproxy = utils::Subprocess::find_program("/usr/bin/tinyproxy");
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed";
  test_support::TempDir dir;
  // A free port: bind 0, read it, close (the proxy binds it right after).
  int port = 0;
  {
    auto l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // getsockname reads the buffer size from this variable and writes the used size back.
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(l);
  }
  const auto conf = dir.path() / "tinyproxy.conf";
  const auto log_file = dir.path() / "tinyproxy.log";
  {
    std::ofstream f(conf);
    f << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log_file.string()
      << "\"\nLogLevel Connect\nMaxClients 10\nAllow 127.0.0.1\nConnectPort " << services()->port()
      << "\nViaProxyName \"qlixtestproxy\"\n";
  }
  // Nothing here reads the child's output, so no pipes are opened for it.
  utils::SpawnOptions quiet;
  quiet.pipe_stdout = false;
  quiet.pipe_stderr = false;
  // With -d tinyproxy stays in the foreground, so the child is the proxy itself and the signal at
  // the end reaches it.
  auto child = utils::Subprocess::spawn({tinyproxy->string(), "-d", "-c", conf.string()}, quiet);
  ASSERT_TRUE(child) << child.error().message();
  // Wait until it accepts connections.
  bool up = false;
  // Up to 100 tries with 50 ms between them give the proxy about five seconds to start.
  for (int i = 0; i < 100 && !up; ++i) {
    // Each try uses a new socket, because a socket whose connect failed cannot be relied on for
    // another one.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "tinyproxy did not start";

  test_support::Services plain(false);
  ASSERT_FALSE(plain.error());
  // Both servers answer the same path with different bodies, so the body tells which one replied.
  ASSERT_TRUE(services()->set_routes(json::array({{{"path", "/via"}, {"body", "secure"}}})));
  ASSERT_TRUE(plain.set_routes(json::array({{{"path", "/via"}, {"body", "plain"}}})));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  // NO_PROXY names the very hosts asked for below, yet both requests are expected to go through
  // the proxy. The test therefore also fixes that NO_PROXY has no effect here.
  env_.set("https_proxy", proxy).set("HTTP_PROXY", proxy).set("NO_PROXY", "127.0.0.1,localhost");
  auto client = http::build_http_client();
  ASSERT_TRUE(client);
  auto secure = client->send([&] {
    api::http::HttpRequest r;
    r.method = "GET";
    r.url = services()->url() + "/via";
    return r;
  }());
  ASSERT_TRUE(secure) << secure.error().message();
  EXPECT_EQ(secure->body, "secure");
  auto forwarded = client->send([&] {
    api::http::HttpRequest r;
    r.method = "GET";
    r.url = plain.url() + "/via";
    return r;
  }());
  ASSERT_TRUE(forwarded) << forwarded.error().message();
  EXPECT_EQ(forwarded->body, "plain");
  // The plain request arrived through the proxy (it names itself in Via).
  const json plain_log = plain.requests("/via");
  ASSERT_EQ(plain_log.size(), 1u);
  EXPECT_NE(plain_log[0]["headers"].value("via", "").find("qlixtestproxy"), std::string::npos) << plain_log.dump();
  // And the https one through its CONNECT tunnel.
  child->signal(SIGTERM);
  (void)child->wait({}, std::chrono::seconds(10));
  std::ifstream in(log_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("CONNECT"), std::string::npos) << text;
}

}  // namespace
}  // namespace qlix_lib::api
