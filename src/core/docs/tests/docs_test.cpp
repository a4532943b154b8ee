// Documentation search and page fetch: the address rules, the answer
// reader, the Markdown layout, and both operations against the HTTPS
// services stand-in (query pairs and headers, the status table, time
// limits, body caps, the page cache, and hostile fetch addresses that must
// send nothing outside the page tree).
#include <gtest/gtest.h>

#include "constants.h"
#include "core/docs/docs.h"
#include "core/docs/quarne.h"
#include "core/unicode_text.h"
#include "test_support/scoped_env.h"
#include "test_support/services_case.h"

namespace qlix_lib::core::docs {
namespace {

using nlohmann::json;
using test_support::ScopedEnv;

constexpr const char* kSite = "https://docs.test.example";

// Fixes the site address before each test, so the address and layout rules can be compared as
// plain text with no server running.
class Addresses : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("QLIX_ENDPOINT_DOCS_SITE_URL", kSite); }
  ScopedEnv env_;
};

// Checks both address rules on one table: to_fetch_url turns a site page into its Markdown address
// under llmstxt/, and short_fetch_path gives the part a user can type. Addresses of another host
// or scheme, and bare relative paths, come back unchanged from both.
TEST_F(Addresses, ToFetchUrlAndShortPath) {
  const std::string site = std::string(kSite) + "/sorvane/";
  const std::string text = site + "llmstxt/";
  struct Case {
    std::string in, fetch, short_path;
  };
  // Trailing slashes go before the suffix is added, so "ts-adb///" and "ts-adb" meet at one
  // address. The bare site root has no page name left and yields just ".md". An address already
  // under llmstxt/ is kept even without a suffix.
  const Case cases[] = {
      {site + "documentation/unity/ts-adb", text + "documentation/unity/ts-adb.md", "documentation/unity/ts-adb.md"},
      {site + "documentation/unity/ts-adb///", text + "documentation/unity/ts-adb.md", "documentation/unity/ts-adb.md"},
      {site + "documentation/unity/ts-adb.md", text + "documentation/unity/ts-adb.md", "documentation/unity/ts-adb.md"},
      // ".md" in capitals: the fetch rule adds one, the short path keeps it.
      {site + "a/page.MD", text + "a/page.MD.md", "a/page.MD"},
      {site, text + ".md", ".md"},
      {text + "documentation/x", text + "documentation/x", "documentation/x"},
      {"documentation/unity/ts-adb.md", "documentation/unity/ts-adb.md", "documentation/unity/ts-adb.md"},
      {"https://other.example/sorvane/x", "https://other.example/sorvane/x", "https://other.example/sorvane/x"},
      {"http://docs.test.example/sorvane/x", "http://docs.test.example/sorvane/x",
       "http://docs.test.example/sorvane/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_fetch_url(c.in), c.fetch);
    // Applying the rule twice must equal applying it once, since a caller may pass an address that
    // was already converted; "page.MD.md" must not grow another suffix.
    EXPECT_EQ(to_fetch_url(to_fetch_url(c.in)), c.fetch);
    EXPECT_EQ(short_fetch_path(c.in), c.short_path);
  }
}

// Checks that a page counts as inside the tree only after its dot segments are resolved, and only
// when scheme, host and path prefix all match exactly.
TEST_F(Addresses, OnlyPagesUnderThePageTreeAreAllowed) {
  const std::string text = std::string(kSite) + "/sorvane/llmstxt/";
  struct Case {
    std::string url;
    bool allowed;
  };
  // "a/../b.md" climbs back to the root of the tree and stays inside, while "a/../../x.md" climbs
  // one level above it. Percent-encoded dots, slashes and backslashes are refused like the plain
  // ones, in either case of the hex digits. A host that merely begins with the right name, or
  // differs in letter case, is refused too.
  const Case cases[] = {
      {text + "documentation/unity/ts-adb.md", true},
      {text + "a/./b.md", true},
      {text + "a/../b.md", true},
      {text + "../x.md", false},
      {text + "a/../../x.md", false},
      {text + "%2e%2e/x.md", false},
      {text + "%2E%2e/%2e%2e/secret", false},
      {text + "a/%2e%2e/%2e%2e/x", false},
      {text + "..%2fx", false},
      {text + "a%5c..%5cx", false},
      {text + "a\\..\\x", false},
      {text + "a b", false},
      {std::string("https://user@docs.test.example/sorvane/llmstxt/x"), false},
      {std::string("http://docs.test.example/sorvane/llmstxt/x"), false},
      {std::string("https://docs.test.example.evil/sorvane/llmstxt/x"), false},
      {std::string("https://docs.test.example/sorvane/other/x"), false},
      {std::string("https://DOCS.test.example/sorvane/llmstxt/x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_allowed_page(c.url), c.allowed);
  }
  // "." is dropped, "b/.." cancels out, the query stays and the fragment goes, which leaves
  // "a/c.md?x=1".
  EXPECT_EQ(normalize_url(text + "a/./b/../c.md?x=1#top"), text + "a/c.md?x=1");
}

TEST(Categories, ParseIgnoresCaseOnly) {
  EXPECT_EQ(*parse_category("unity"), DocumentCategory::Unity);
  EXPECT_EQ(*parse_category("Web"), DocumentCategory::Web);
  EXPECT_EQ(*parse_category("velmora_sdk"), DocumentCategory::VelmoraSdk);
  EXPECT_EQ(*parse_category("all"), DocumentCategory::All);
  // Case is the one thing forgiven: surrounding spaces are not trimmed, a space does not stand for
  // the underscore, and the message repeats the input exactly as given.
  for (const char* bad : {" UNITY", "UNITY ", "VELMORA SDK", "", "games"}) {
    SCOPED_TRACE(bad);
    auto r = parse_category(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unknown document category: " + std::string(bad) +
                                       ". Valid categories: ALL, UNITY, UNREAL, VELMORA_SDK, ANDROID, NATIVE, WEB, "
                                       "RESOURCES, DESIGN, POLICY");
  }
}

// The client is built with the object: a client that cannot be built is the
// first error, before any category or address is looked at.
TEST(DocsOperationsMake, AClientThatCannotBeBuiltFailsFirst) {
  DocsOptions broken;
  // A line feed cannot be part of a header value, so building the client fails without any request
  // being made.
  broken.user_agent = "qlix\n1.0";
  auto ops = DocsOperations::make(broken);
  ASSERT_FALSE(ops);
  EXPECT_EQ(ops.error().message(), "HTTP request failed: builder error: invalid user agent");
  // The underlying error must stay attached as the cause, not only be folded into the message.
  ASSERT_TRUE(ops.error().cause().has_value());
  EXPECT_TRUE(DocsOperations::make());
}

// Covers what the reader tolerates and what it rejects, then how a result without a title gets its
// statement.
TEST(SearchAnswer, ReaderRulesAndHeadlines) {
  auto empty = parse_search_answer("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->results.empty());
  EXPECT_EQ(empty->count, 0u);

  // count is the service's own total, so 57 stands beside two results; the unlisted key "x" is
  // skipped.
  auto two = parse_search_answer(R"({"results":[{"id":"a","title":"T"},{"id":"b","title":""}],"count":57,"x":1})");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->results.size(), 2u);
  EXPECT_EQ(two->count, 57u);
  // A null count falls back to the number of results read, here 1.
  EXPECT_EQ(parse_search_answer(R"({"results":[{"id":"a"}],"count":null})")->count, 1u);
  // Keys the records do not list are ignored, even when given twice.
  auto repeated = parse_search_answer(R"({"extra":1,"extra":2,"results":[{"id":"a","took":1,"took":2}]})");
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->results.size(), 1u);

  // With an empty title the statement comes from the first tag that does not start with "chunk:".
  // The first result skips "chunk:3" and takes "Hand tracking"; the second has only chunk tags, so
  // its statement stays empty.
  auto chunks = parse_search_answer(
      R"({"results":[{"title":"","tags":["chunk:3","Hand tracking"],"snippet":""},{"title":"","tags":["chunk:","chunk:9"]}]})");
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->results[0].statement, "Hand tracking");
  // Picking a headline must not consume the tag: both are still in the list.
  EXPECT_EQ(chunks->results[0].tags.size(), 2u);
  EXPECT_EQ(chunks->results[1].statement, "");
  // An empty snippet and an empty tag list are left out of the JSON form.
  EXPECT_EQ(chunks->results[0].to_json().dump(),
            R"({"id":"","statement":"Hand tracking","tags":["chunk:3","Hand tracking"]})");
  EXPECT_EQ(parse_search_answer(R"({"results":[{"id":"x"}]})")->results[0].to_json().dump(),
            R"({"id":"x","statement":""})");

  // Missing keys are accepted, but a listed key that is repeated or has the wrong type fails the
  // whole answer, as do a negative count and a root that is not an object.
  for (const char* bad : {R"({"results":{}})", R"({"results":[{"title":null}]})", R"({"results":[],"results":[]})",
                          R"({"results":[{"id":"a","id":"b"}]})", R"({"count":-1})", R"({"results":[{"tags":[1]}]})",
                          "[1,2]", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_search_answer(bad));
  }
}

// Compares the full Markdown text for three results, each showing a different fallback, and then
// the parts that depend on the hint style.
TEST_F(Addresses, MarkdownLayoutOfBothHintStyles) {
  SearchDocsResult r;
  SearchDocItem a;
  a.statement = "Android Debug Bridge";
  a.url = std::string(kSite) + "/sorvane/documentation/unity/ts-adb/";
  a.document_category = "UNITY";
  // Exactly 500 bytes is still within the limit, so this snippet is printed whole and without
  // "...".
  a.snippet = std::string(500, 's');
  SearchDocItem b;
  // With no statement set, the heading takes the last path segment, "ts-adb". The address lies
  // outside the site, so the fetch hint repeats it in full.
  b.url = "https://elsewhere.example/guides/ts-adb";
  // The snippet has 505 bytes. A cut at 500 would split the two-byte character, so the text ends
  // at byte 499 and "..." follows.
  b.snippet = std::string(499, 'x') + "\xC3\xA9" + "tail";  // byte 500 falls inside é
  // Nothing is set here: the heading falls back to the position, "Result 3", and the URL and fetch
  // lines are left out.
  SearchDocItem c;
  r.results = {a, b, c};
  // Set to differ from the list size on purpose: the "Found" line must report the 3 results shown,
  // not 99.
  r.count = 99;
  // The quotes inside the query are printed as they are, without escaping.
  const std::string cmd = format_search_markdown(r, "adb \"setup\"", HintStyle::Command);
  EXPECT_EQ(cmd,
            "# Documentation Search Results\n\nQuery: \"adb \"setup\"\"\n\nFound 3 result(s).\n\n"
            "## 1. Android Debug Bridge (UNITY)\n\nURL: " +
                *a.url + "\nFetch: `qlix docs fetch \"documentation/unity/ts-adb.md\"`\n\n" + std::string(500, 's') +
                "\n\n"
                "## 2. ts-adb\n\nURL: https://elsewhere.example/guides/ts-adb\n"
                "Fetch: `qlix docs fetch \"https://elsewhere.example/guides/ts-adb\"`\n\n" +
                std::string(499, 'x') +
                "...\n\n"
                "## 3. Result 3\n\n\n---\nTo fetch full content, run: `qlix docs fetch \"<path>\"`\n");
  const std::string tool = format_search_markdown(r, "q", HintStyle::Tool);
  EXPECT_NE(tool.find("Fetch: `fetch_zelt_trelk_doc(\"documentation/unity/ts-adb.md\")`\n"), std::string::npos);
  EXPECT_TRUE(tool.ends_with("To fetch full content, call: `fetch_zelt_trelk_doc(\"<path>\")`\n"));
  // With no results, the separator and the closing fetch hint are left out as well.
  EXPECT_EQ(format_search_markdown({}, "q", HintStyle::Command),
            "# Documentation Search Results\n\nQuery: \"q\"\n\nFound 0 result(s).\n\n");
}

TEST(UnicodeText, CutsAndQuotes) {
  EXPECT_EQ(unicode_text::cut_bytes("abc", 3), "abc");
  // The limit counts bytes but a cut never splits a character: byte 3 falls inside the two-byte é,
  // so the result steps back to "ab".
  EXPECT_EQ(unicode_text::cut_bytes("ab\xC3\xA9", 3), "ab");
  // The three-byte euro sign ends exactly at byte 5 and is kept. The literal is split in two
  // because a "c" right after \xAC would be read as one more hex digit.
  EXPECT_EQ(unicode_text::cut_bytes("ab\xE2\x82\xAC"
                                    "c",
                                    5),
            "ab\xE2\x82\xAC");
  EXPECT_EQ(unicode_text::cut_bytes("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(unicode_text::to_upper("unıty"), "UNITY");
  // Lower-casing can lengthen text: the two-byte İ becomes "i" plus a combining dot, three bytes,
  // so callers cannot assume equal sizes.
  EXPECT_EQ(unicode_text::to_lower("UN\xC4\xB0TY \xC3\x89"), "uni\xCC\x87ty \xC3\xA9");
  EXPECT_EQ(unicode_text::to_lower("A\xFF"), "a\xFF");  // an invalid byte passes through
  // White space by Unicode's list, no-break spaces (U+00A0, U+2007, U+202F)
  // and the ideographic space included; a zero-width space is none.
  EXPECT_EQ(unicode_text::trim("\xC2\xA0\xE2\x80\x87 x\tz\xE2\x80\xAF\xE3\x80\x80\n"), "x\tz");
  EXPECT_EQ(unicode_text::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  // Text received from a peer may echo credentials. Both the JSON field and the Bearer form must
  // be gone from the quote, and the 3000 extra bytes show that its length is bounded too.
  const std::string quoted = unicode_text::quote_peer_text(R"({"access_token":"s3cret"} Bearer abc.def )" +
                                                           std::string(3000, 'z'));
  EXPECT_EQ(quoted.find("s3cret"), std::string::npos);
  EXPECT_EQ(quoted.find("abc.def"), std::string::npos);
  EXPECT_LE(quoted.size(), 1024u + 3u);
}

// ---------------------------------------------------------------------------
// Against the stand-in

class DocsStandin : public test_support::ServicesCase<DocsStandin> {
 protected:
  // The base set-up has to run first because the service must exist before addresses can refer to
  // it. Both endpoints then lead to that one service, so its log shows searches and page fetches
  // alike.
  void SetUp() override {
    ServicesCase::SetUp();
    point("QLIX_ENDPOINT_QUARNE_API_BASE_URL", "QLIX_ENDPOINT_DOCS_SITE_URL");
  }
  // Dereferences the result without checking it, so pass only options that make() accepts.
  static DocsOperations ops(DocsOptions o = {}) { return *DocsOperations::make(std::move(o)); }
  // Gives the full address of a page in the tree; page("") is the tree's root and serves as a
  // prefix for building escaping addresses.
  std::string page(const std::string& path) const { return services()->url() + "/sorvane/llmstxt/" + path; }
};

// Checks the request as the service received it, first with the default token and a category, then
// with the caller's own token and no category.
TEST_F(DocsStandin, SearchSendsTheQueryFormEncodedWithBothHeaders) {
  ASSERT_TRUE(services()->set_routes(json::array(
      {{{"path", "/doc-search/"},
        {"json", {{"results", {{{"id", "1"}, {"title", "ADB"}, {"url", "u"}, {"snippet", "s"}}}}, {"count", 57}}}}})));
  auto r = ops().search_docs("adb setup & more", DocumentCategory::Unity, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->count, 57u);
  const json log = services()->requests("/doc-search/");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  // Compares the raw query text, so the order of the pairs matters along with the encoding: spaces
  // arrive as "+" and "&" as "%26".
  EXPECT_EQ(log[0]["query_text"],
            "zelt_product_group=SORVANE_OS&environment=unity-docs-semantic-v4&user_query=adb+setup+%26+more&"
            "document_category=UNITY");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + constants::xgh_client_access_token());
  EXPECT_EQ(log[0]["headers"]["x-api-version"], "1.0.0");

  // Without clearing, entry 0 below would still be the first search.
  ASSERT_TRUE(services()->clear_log());
  // All is expressed by leaving document_category out, not by sending a value for it.
  ASSERT_TRUE(ops().search_docs("q", DocumentCategory::All, std::string("own-token")));
  const json second = services()->requests("/doc-search/");
  EXPECT_EQ(second[0]["query"].count("document_category"), 0u);
  EXPECT_EQ(second[0]["headers"]["authorization"], "Bearer own-token");
}

// A 401 gets its own kind and a fixed text, so callers can tell a token problem from the other
// failures, which share the Search kind and name the status.
TEST_F(DocsStandin, SearchStatusTable) {
  struct Case {
    int status;
    DocsError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {401, DocsError::Kind::Auth, "Authentication failed"},
      {403, DocsError::Kind::Search, "Search failed: QUARNE API request failed with status: 403 Forbidden"},
      {404, DocsError::Kind::Search, "Search failed: QUARNE API request failed with status: 404 Not Found"},
      {429, DocsError::Kind::Search, "Search failed: QUARNE API request failed with status: 429 Too Many Requests"},
      {502, DocsError::Kind::Search, "Search failed: QUARNE API request failed with status: 502 Bad Gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(services()->set_routes(
        json::array({{{"path", "/doc-search/"}, {"status", c.status}, {"json", {{"results", json::array()}}}}})));
    auto r = ops().search_docs("q", DocumentCategory::All, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A successful status with an unusable body is reported as a read failure, with a different
  // prefix from the status errors above.
  ASSERT_TRUE(services()->set_routes(json::array({{{"path", "/doc-search/"}, {"body", "{\"results\": 5}"}}})));
  auto bad = ops().search_docs("q", DocumentCategory::All, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Failed to read response: Failed to parse QUARNE API response: "));
}

TEST_F(DocsStandin, SlowAnswersAndOversizedBodiesFailWithTheirTexts) {
  // Each route exceeds one limit: the answer comes after 3 seconds against a timeout of 1, and the
  // page has 8388609 bytes, one more than 8 MiB.
  ASSERT_TRUE(services()->set_routes(json::array(
      {{{"path", "/doc-search/"}, {"delay_ms", 3000}, {"json", json::object()}},
       {{"path", "/sorvane/llmstxt/big.md"}, {"body_repeat", {{"text", "x"}, {"count", (8 << 20) + 1}}}}})));
  DocsOptions quick;
  quick.timeout_secs = 1;
  auto slow = ops(quick).search_docs("q", DocumentCategory::All, std::nullopt);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "Search failed: QUARNE API request timed out. Please try again.");

  // Uses default options, so the one-second limit above cannot be what makes this fetch fail.
  auto big = ops().fetch_url(page("big.md"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), DocsError::Kind::Http);

  // Nothing is expected to listen on port 1. The https scheme lets the address pass the credential
  // check, so the failure comes from connecting.
  env_.set("QLIX_ENDPOINT_QUARNE_API_BASE_URL", "https://127.0.0.1:1");
  auto refused = ops().search_docs("q", DocumentCategory::All, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Search failed: Failed to connect to QUARNE API: "))
      << refused.error().message();
}

TEST_F(DocsStandin, TheTokenNeverTravelsInTheClearToAnotherHost) {
  // Plain http to a host that is not loopback: quarne::get refuses before calling the client, so
  // the message is the refusal and not a failed name lookup.
  env_.set("QLIX_ENDPOINT_QUARNE_API_BASE_URL", "http://search.invalid");
  auto r = ops().search_docs("q", DocumentCategory::All, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DocsError::Kind::Http);
  EXPECT_NE(r.error().message().find("refusing to send the access token in the clear"), std::string::npos)
      << r.error().message();
  // The port, with or without a bracketed address before it, does not affect the loopback test.
  // Digits followed by a foreign domain do not count as loopback, nor does any address with a user
  // part.
  EXPECT_TRUE(quarne::may_carry_credentials("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(quarne::may_carry_credentials("http://[::1]:8080/x"));
  EXPECT_FALSE(quarne::may_carry_credentials("http://127.0.0.1.evil.example/x"));
  EXPECT_FALSE(quarne::may_carry_credentials("http://user@127.0.0.1/x"));
}

TEST_F(DocsStandin, FetchCachesSuccessOnlyAndExpiresAfterAnHour) {
  ASSERT_TRUE(services()->set_routes(
      json::array({{{"path", "/sorvane/llmstxt/documentation/unity/ts-adb.md"}, {"body", "# ADB\n"}},
                   {{"path", "/sorvane/llmstxt/missing.md"}, {"status", 404}}})));
  auto now = std::chrono::steady_clock::now();
  DocsOptions o;
  // The clock reads the local variable by reference, so moving now forward ages the cache without
  // waiting; now must outlive d.
  o.now = [&now] { return now; };
  DocsOperations d = ops(o);
  // The site form and the Markdown form convert to one address and share a cache entry, hence a
  // single request for both fetches.
  const std::string site_form = services()->url() + "/sorvane/documentation/unity/ts-adb/";
  EXPECT_EQ(*d.fetch_url(site_form), "# ADB\n");
  EXPECT_EQ(*d.fetch_url(page("documentation/unity/ts-adb.md")), "# ADB\n");
  EXPECT_EQ(services()->requests().size(), 1u);
  // An entry is already stale at exactly 3600 seconds, so the next fetch downloads again and the
  // total becomes 2.
  now += std::chrono::seconds(3600);
  EXPECT_EQ(*d.fetch_url(site_form), "# ADB\n");
  EXPECT_EQ(services()->requests().size(), 2u);

  // A failure must not be remembered: both rounds reach the service, so a page that appears later
  // can be fetched at once.
  for (int i = 0; i < 2; ++i) {
    auto missing = d.fetch_url(page("missing.md"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to read response: HTTP 404 Not Found for " + page("missing.md"));
  }
  EXPECT_EQ(services()->requests("/sorvane/llmstxt/missing.md").size(), 2u);
}

TEST_F(DocsStandin, TheCacheStaysWithinItsBounds) {
  ASSERT_TRUE(services()->set_routes(json::array({{{"path_prefix", "/sorvane/llmstxt/"}, {"body", "page"}}})));
  DocsOptions o;
  o.cache_entries = 2;
  DocsOperations d = ops(o);
  // With two slots, a and b fill the cache, c pushes out a, and the second a pushes out b. That
  // leaves c and a after four downloads.
  for (const char* p : {"a.md", "b.md", "c.md", "a.md"}) ASSERT_TRUE(d.fetch_url(page(p)));
  // a was dropped to make room for c, so it was downloaded again.
  EXPECT_EQ(services()->requests().size(), 4u);
  // c is still held, so the request count must not move.
  ASSERT_TRUE(d.fetch_url(page("c.md")));
  EXPECT_EQ(services()->requests().size(), 4u);
}

TEST_F(DocsStandin, HostileFetchAddressesSendNothingOutsideTheTree) {
  // The catch-all "/" route answers with a body, so a request that escaped the tree would succeed
  // and be noticed instead of ending in a harmless 404.
  ASSERT_TRUE(services()->set_routes(json::array(
      {{{"path", "/sorvane/llmstxt/out.md"}, {"status", 302}, {"headers", {{"Location", "/secret"}}}},
       {{"path", "/sorvane/llmstxt/hop.md"}, {"status", 302}, {"headers", {{"Location", "/sorvane/llmstxt/in.md"}}}},
       {{"path", "/sorvane/llmstxt/away.md"},
        {"status", 302},
        {"headers", {{"Location", "https://elsewhere.invalid/sorvane/llmstxt/x.md"}}}},
       {{"path", "/sorvane/llmstxt/in.md"}, {"body", "inside"}},
       {{"path_prefix", "/"}, {"body", "outside"}}})));
  DocsOperations d = ops();
  const std::string prefix = page("");
  // Tries plain, encoded and mixed climbing, a path beside the tree, and another host. The last
  // entry drops the five characters of "https" and puts "http" in front, so only the scheme is
  // wrong.
  for (const std::string& hostile :
       {prefix + "../secret", prefix + "%2e%2e/%2e%2e/secret", prefix + "a/..%2f..%2fsecret",
        services()->url() + "/secret", std::string("https://elsewhere.invalid/sorvane/llmstxt/x.md"),
        "http" + services()->url().substr(5) + "/sorvane/llmstxt/in.md"}) {
    SCOPED_TRACE(hostile);
    auto r = d.fetch_url(hostile);
    ASSERT_FALSE(r);
    // The message repeats the address as the caller wrote it, before any dot segments are
    // resolved.
    EXPECT_EQ(r.error().message(), "URL not allowed: " + hostile);
  }
  // The refusals must happen before sending, so the log is still empty after every address in the
  // list.
  EXPECT_EQ(services()->requests().size(), 0u);

  // The page itself is allowed and is requested, but its redirect target goes through the same
  // check before it is followed; the error names the target, not the page asked for.
  auto out = d.fetch_url(page("out.md"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "URL not allowed: " + services()->url() + "/secret");
  auto away = d.fetch_url(page("away.md"));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().kind(), DocsError::Kind::UrlNotAllowed);
  // Proves that the refused redirect was not requested first and rejected afterwards.
  EXPECT_EQ(services()->requests("/secret").size(), 0u);
  // Redirects as such are not forbidden: one that stays inside the tree is followed to its page.
  EXPECT_EQ(*d.fetch_url(page("hop.md")), "inside");
}

}  // namespace
}  // namespace qlix_lib::core::docs
