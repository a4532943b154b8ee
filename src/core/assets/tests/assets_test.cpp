// 3D-asset search: the lenient answer reader and its error subcodes, and the
// request against the HTTPS services stand-in (body, OAuth header, the
// status table, the clamped count, capped error texts).
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "constants.h"
#include "core/assets/assets.h"
#include "test_support/scoped_env.h"
#include "test_support/services_case.h"

namespace qlix_lib::core::assets {
namespace {

using nlohmann::json;

// Each body goes straight into read_search_answer, with no client or service involved, and its
// outcome is compared as exact message text or as the number of models kept.
TEST(AssetAnswer, SuccessErrorsAndSubcodes) {
  struct Case {
    const char* body;
    std::string error;  // empty: success
    std::size_t models;
  };
  // Success has to be stated: a null "success" fails like false, even with assets present. An
  // error object wins over the flag, and its subcode picks the message before its own text is
  // used. In the duplicate row, column 25 is the closing quote of the second "success" name. The
  // last row keeps two of six entries: the one with only a glb link and the one written as nested
  // arrays. Entry "b" is dropped although its second part has links, because its first part's are
  // empty.
  const Case cases[] = {
      {R"({"success":true})", "", 0},
      {R"({"success":null,"assets":[]})", "API error: Request failed", 0},
      {R"({"success":false,"assets":[{"asset":{"asset_id":"a"}}]})", "API error: Request failed", 0},
      {R"({"error":{"error_subcode":4778001}})", "Permission denied: Your account does not have access to this feature",
       0},
      {R"({"error":{"error_subcode":4778002,"message":"bad words"}})", "Invalid content in search request", 0},
      {R"({"success":false,"error":{"error_subcode":4778003,"message":"m"}})",
       "Rate limit exceeded. Please wait before making more requests", 0},
      {R"({"error":{"error_subcode":4778004,"message":"other"}})", "API error: other", 0},
      {R"({"error":{}})", "API error: Unknown error", 0},
      {R"({"success":true,"success":true})",
       "API error: Failed to parse response: duplicate field `success` at line 1 column 25", 0},
      {R"({"success":"yes"})", "API error: Failed to parse response: invalid type: string \"yes\", expected a boolean",
       0},
      {R"({"error":{"error_subcode":-1}})",
       "API error: Failed to parse response: invalid value: integer -1, expected u32", 0},
      {R"([true,null,null])", "", 0},
      {R"([true])",
       "API error: Failed to parse response: invalid length 1, expected struct SearchResponse with 3 elements", 0},
      {R"({"success":true,"assets":[{"asset":{"asset_parts":[{"mesh_urls":{"glb":"g"}}]}},{"zzz":1},)"
       R"({"asset":{"asset_id":"b","asset_parts":[{"mesh_urls":{"fbx":"","glb":""}},{"mesh_urls":{"fbx":"f","glb":"g"}}]}},)"
       R"({"asset":{"asset_id":"c","asset_parts":[]}},{"asset":{"asset_id":"d","asset_parts":[{}]}},)"
       R"({"asset":["e","Chair",{"image":"i"},[[["f",null]]]]}]})",
       "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_search_answer(c.body);
    if (c.error.empty()) {
      // A fatal assertion leaves the whole test, so later rows do not run; the trace above names
      // the body that failed.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.models);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Index 13 is the last row of the table, so a row inserted before it must move this index too.
  // The temporary string may die after the call because the models own their strings.
  auto kept = read_search_answer(std::string(cases[13].body));
  ASSERT_TRUE(kept);
  // A model without an id or a name still counts: both get a fallback, and links that are absent
  // become empty strings instead of null.
  EXPECT_EQ((*kept)[0].to_json().dump(),
            R"({"id":"unknown","name":"Asset-unknown","image_url":"","fbx_url":"","glb_url":"g"})");
  // In array form the members go by position: id, short name, preview links, parts. The innermost
  // ["f",null] is fbx, then glb, so the null ends as an empty glb_url.
  EXPECT_EQ((*kept)[1].to_json().dump(), R"({"id":"e","name":"Chair","image_url":"i","fbx_url":"f","glb_url":""})");
}

class AssetStandin : public test_support::ServicesCase<AssetStandin> {
 protected:
  void SetUp() override {
    ServicesCase::SetUp();
    point("QLIX_ENDPOINT_ZELT_API_BASE_URL");
  }
  // An assertion in a helper returns only from the helper, so the calling test goes on after a
  // failure here.
  void route(int status, const std::string& body) {
    ASSERT_TRUE(services()->set_routes(json::array(
        {{{"method", "POST"}, {"path", "/zelt_pellin_v2_search_sync"}, {"status", status}, {"body", body}}})));
  }
};

TEST_F(AssetStandin, RequestBodyTokenAndCount) {
  route(
      200,
      R"({"success":true,"assets":[{"asset":{"asset_id":"1","asset_short_name":"Red Car",)"
      R"("preview_urls":{"image":"https://cdn/i.png"},"asset_parts":[{"mesh_urls":{"glb":"https://cdn/c.glb"}}]}}]})");
  auto blank = AssetOperations::make(std::string("   "));
  ASSERT_TRUE(blank);
  // The trailing space is deliberate: the query must reach both the request and the echoed result
  // untrimmed.
  auto r = blank->search("red car ", 25, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->requested_count, 25u);
  EXPECT_EQ(
      r->to_json().dump(),
      R"({"query":"red car ","requested_count":25,"assets":[{"id":"1","name":"Red Car","image_url":"https://cdn/i.png","fbx_url":"","glb_url":"https://cdn/c.glb"}]})");
  // Only a token that is entirely blank is replaced; this one keeps its spaces, hence the two
  // blanks after "OAuth" in the header expected below.
  ASSERT_TRUE(AssetOperations::make(std::string(" tok "))->search("x", 3, {}));
  const json log = services()->requests();
  ASSERT_EQ(log.size(), 2u);
  // Compared as raw text, which pins the member order and shows that top_k goes out as a JSON
  // string, not a number.
  EXPECT_EQ(log[0]["body"], R"({"search_text":"red car ","top_k":"25"})");
  EXPECT_EQ(log[0]["headers"]["authorization"], "OAuth " + constants::amb_sorvane_platform_client_token());
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[1]["headers"]["authorization"], "OAuth  tok ");
  EXPECT_EQ(log[1]["json"]["top_k"], "3");
  // Any count goes out as given and comes back as the requested count.
  for (const std::uint32_t count : {0u, 1u, 10u, 50u, 4294967295u}) {
    SCOPED_TRACE(count);
    // Emptied each round so that entry 0 below is this round's request.
    ASSERT_TRUE(services()->clear_log());
    auto sent = blank->search("q", count, {});
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->requested_count, count);
    EXPECT_EQ(services()->requests()[0]["json"]["top_k"], std::to_string(count));
  }
}

TEST_F(AssetStandin, StatusTable) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // A body without a usable message falls back to a fixed text for its status, while a 401 message
  // is quoted. The 429 row expects the retry text even though the service sent its own message.
  const Case cases[] = {
      {401, "nope", "API error: Authentication failed: Authentication failed"},
      {401, R"({"error":{"message":"expired"}})", "API error: Authentication failed: expired"},
      {403, "", "API error: Access denied: Access denied"},
      {404, "", "API error: Resource not found: Resource"},
      {429, R"({"error":{"message":"slow down"}})", "API error: Rate limited: retry after 60 seconds"},
      {500, "", "API error: Server error: Server returned 500 Internal Server Error"},
      {418, "", "API error: Invalid API response: Unexpected status: 418 I'm a teapot"},
      {200, "not json", "API error: Failed to parse response: "},
  };
  auto ops = AssetOperations::make(std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    route(c.status, c.body);
    auto r = ops->search("q", 1, {});
    ASSERT_FALSE(r);
    // Compared as a prefix because the parse failure in the last row goes on with the reader's own
    // text.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  // A long error message from the service is quoted in part, its secrets masked.
  route(500, json{{"error", {{"message", "token=\"Bearer s3cr3t\" " + std::string(5000, 'x')}}}}.dump());
  auto long_error = ops->search("q", 1, {});
  ASSERT_FALSE(long_error);
  // The message alone has over 5000 characters, so this bound holds only if it is cut; it leaves
  // room for the prefix around the quoted part.
  EXPECT_LE(long_error.error().message().size(), 1100u);
  EXPECT_EQ(long_error.error().message().find("s3cr3t"), std::string::npos);

  // The same `ops` is used after the change, so the endpoint has to be looked up at each search
  // and not fixed when the client is made.
  env_.set("QLIX_ENDPOINT_ZELT_API_BASE_URL", "http://graph.invalid");
  ASSERT_TRUE(services()->clear_log());
  auto clear = ops->search("q", 1, {});
  ASSERT_FALSE(clear);
  EXPECT_NE(clear.error().message().find("refusing to send the access token in the clear"), std::string::npos);
}

// A requested stop ends a search that waits on a silent service (its answer
// would come after the client's own time limit), and one requested before
// the search keeps the request from being sent at all.
TEST_F(AssetStandin, StopEndsTheSearch) {
  ASSERT_TRUE(services()->set_routes(json::array({{{"method", "POST"},
                                                   {"path", "/zelt_pellin_v2_search_sync"},
                                                   {"delay_ms", 120000},
                                                   {"json", {{"success", true}}}}})));
  auto ops = AssetOperations::make(std::nullopt);
  ASSERT_TRUE(ops);
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "stopped before the search" : "stopped while waiting");
    ASSERT_TRUE(services()->clear_log());
    // A stop request cannot be withdrawn, so each round needs its own source.
    std::stop_source stop;
    if (before) stop.request_stop();
    std::jthread stopper([&] {
      if (before) return;
      (void)services()->wait_for_requests(1, std::chrono::seconds(20));
      // Sent only after the service has logged the request; an earlier stop could keep it from
      // going out and make the count 0 instead of 1. It also follows when the 20-second wait runs
      // out, so the search is still ended.
      stop.request_stop();
    });
    auto r = ops->search("q", 1, stop.get_token());
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AssetError::Kind::Interrupted) << r.error().message();
    EXPECT_EQ(r.error().message(), "Interrupted");
    EXPECT_EQ(services()->requests().size(), before ? 0u : 1u);
  }
}

}  // namespace
}  // namespace qlix_lib::core::assets
