// API references: the tokenizer and header splitting, the index build on
// small documents that pin each rule, the statistics and the three Markdown
// renderings, and the remote search and lookup against the HTTPS services
// stand-in.
#include <gtest/gtest.h>

#include "constants.h"
#include "core/api_refs/api_refs.h"
#include "test_support/scoped_env.h"
#include "test_support/services_case.h"

namespace qlix_lib::core::api_refs {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(Tokens, CamelCaseAndWords) {
  struct Case {
    std::string word;
    Strings parts;
  };
  const Case cases[] = {
      {"XMLParser", {"xml", "parser"}},
      {"HTMLParser", {"html", "parser"}},
      {"IOStream", {"io", "stream"}},
      {"getValue", {"get", "value"}},
      {"ABC", {"abc"}},
      {"aB", {"a", "b"}},
      {"Vector3D", {"vector3d"}},
      {"m_Value", {"m_", "value"}},
      {"", {}},
      {"\xC3\x89tat", {"\xC3\x89tat"}},  // a non-ASCII capital stays as it is
      {"caf\xC3\x89Noir", {"caf", "\xC3\x89", "noir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(split_camel_case(c.word), c.parts);
  }
  EXPECT_EQ(tokenize("Foo.BarBaz(x_y, 42)"), (Strings{"foo", "bar", "baz", "x_y", "42"}));
  EXPECT_TRUE(tokenize(" .,;()-+ ").empty());
}

TEST(Headers, PositionsAndExtraction) {
  EXPECT_EQ(find_header_positions("# A\ntext\n## B\n# C\n#D\n", "# "), (std::vector<std::size_t>{0, 14}));
  EXPECT_EQ(find_header_positions("x\n## B\n### C\n## D", "## "), (std::vector<std::size_t>{2, 13}));
  auto [h, b] = extract_header("## Title \r\n body \r\n", "## ");
  EXPECT_EQ(h, "Title");
  EXPECT_EQ(b, "body");
  auto [h2, b2] = extract_header("# Only", "# ");
  EXPECT_EQ(h2, "Only");
  EXPECT_EQ(b2, "");
}

const std::string kFiller(120, ' ');

std::string doc(const std::string& body) { return body + "\n" + std::string(100, '.') + "\n"; }

TEST(Index, PlaceholdersAndDocumentsWithoutPages) {
  EXPECT_FALSE(build_index(ApiRefEngine::Unity, "  " + std::string(99, 'x') + "  \n"));
  EXPECT_FALSE(build_index(ApiRefEngine::Unity, std::string(150, 'x') + "\n## Not a page\n"));
  auto one = build_index(ApiRefEngine::Unity, std::string(150, 'p') + "\n# Title only");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->docs.size(), 1u);  // text before the first page makes no entry
  EXPECT_EQ(one->docs[0].name, "Title only");
  EXPECT_EQ(one->docs[0].content, "");
  EXPECT_EQ(one->docs[0].doc_type, ApiDocType::Class);
}

TEST(Index, EntriesKindsAndCuts) {
  const std::string text = doc(
      "# Player Class\nA player.\n"
      "## Events\n### Action OnJump\nplain\n### bool Jumped event\nx\n### Notify()\nevent here\n### Changed\nAction<int> a;\n"
      "## Properties\nint Hp { get; }\n"
      "## Member Functions\nnothing special\n"
      "## Spawn(int count)\ncreates\n"
      "## Nested\n  class Inner\n"
      "# Player Class\nsecond page with the same title\n");
  auto index = build_index(ApiRefEngine::Unity, text);
  ASSERT_TRUE(index);
  struct Want {
    std::string name;
    ApiDocType kind;
    std::optional<std::string> parent;
  };
  const Want want[] = {
      {"Player Class", ApiDocType::Class, std::nullopt},
      {"Player Class.Events", ApiDocType::Event, "Player Class"},
      {"Player Class.Events.Action OnJump", ApiDocType::Property, "Player Class.Events"},
      {"Player Class.Events.bool Jumped event", ApiDocType::Event, "Player Class.Events"},
      {"Player Class.Events.Notify()", ApiDocType::Method, "Player Class.Events"},
      {"Player Class.Events.Changed", ApiDocType::Event, "Player Class.Events"},
      {"Player Class.Properties", ApiDocType::Property, "Player Class"},
      {"Player Class.Member Functions", ApiDocType::Section, "Player Class"},
      {"Player Class.Spawn(int count)", ApiDocType::Method, "Player Class"},
      {"Player Class.Nested", ApiDocType::Class, "Player Class"},
      {"Player Class", ApiDocType::Class, std::nullopt},
  };
  ASSERT_EQ(index->docs.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(index->docs[i].name, want[i].name);
    EXPECT_EQ(index->docs[i].doc_type, want[i].kind);
    EXPECT_EQ(index->docs[i].parent, want[i].parent);
  }
  EXPECT_EQ(index->docs[2].search_text, "Player Class.Events.Action OnJump\nplain");
  EXPECT_EQ(index->doc_frequency.at("player"), std::size(want));

  // Page search text keeps 1000 bytes of the body; content 500 on a character boundary.
  const std::string body(499, 'b');
  auto cut = build_index(ApiRefEngine::Unity,
                         "# T\n" + body + "\xC3\xA9" + std::string(498, 'c') + "\xC3\xA9" + std::string(200, 'd'));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->docs[0].content, body);
  EXPECT_EQ(cut->docs[0].search_text.size(), std::string("T\n").size() + 999);  // the é at 999 is not split
}

TEST(Index, CrlfDocumentsGiveTheSameEntries) {
  const std::string lf = doc("# A Class\nbody\n## Properties\nint X { get; }\n### int X\nvalue\n");
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = build_index(ApiRefEngine::Unity, lf);
  auto b = build_index(ApiRefEngine::Unity, crlf);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->docs.size(), b->docs.size());
  for (std::size_t i = 0; i < a->docs.size(); ++i) {
    EXPECT_EQ(a->docs[i].name, b->docs[i].name);
    EXPECT_EQ(a->docs[i].doc_type, b->docs[i].doc_type);
  }
}

TEST(Stats, CountsAndRenderings) {
  ApiRefOptions o;
  o.references = std::array<std::string, 3>{doc("# A Class\n## Events\n### Fired()\nx\n"), "placeholder",
                                            doc("# B Class\n")};
  ApiRefOperations ops(o);
  const auto stats = ops.get_stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(ApiRefOperations::format_stats_result(stats),
            "# API Reference Index Statistics\n\n**Loaded engines:** unity, unreal_ue5\n\n"
            "## unity\n- **3** total indexed entries\n  - **1** class(s)\n  - **1** event(s)\n  - **1** method(s)\n\n"
            "## unreal_ue5\n- **1** total indexed entries\n  - **1** class(s)\n");
  EXPECT_EQ(stats_to_json(stats)["engines"][0].dump(),
            R"({"engine":"unity","total_entries":3,"type_counts":{"class":1,"event":1,"method":1}})");
  EXPECT_EQ(ApiRefOperations::format_stats_result({}), "# API Reference Index Statistics\n\n**Loaded engines:** \n");
  EXPECT_EQ(ops.get_index(ApiRefEngine::UnrealUe4), nullptr);
  // The built-in sample references index.
  EXPECT_EQ(ApiRefOperations().get_stats().size(), 3u);
}

TEST(Markdown, SearchAndDetail) {
  EXPECT_EQ(ApiRefOperations::format_search_results("x", "Unity", {}, 0),
            "# API Search Results for \"x\" (engine: Unity)\n**0 match(es), showing top 0**\n\n"
            "_No matching API entries found._\n\n**Tips:**\n- Try class names like 'HandGrabInteractable'\n"
            "- Search for method names like 'OnSelect'\n- Use get_api_details for full section info");
  const std::vector<ApiSearchResult> hits = {{"A", ApiDocType::Member, std::string(150, 'y') + "\nsecond", 1.5},
                                             {"B", ApiDocType::Class, "\nstarts with a break", 0},
                                             {"C", ApiDocType::Event, "short", 0}};
  EXPECT_EQ(ApiRefOperations::format_search_results("q", "unity", hits, 3),
            "# API Search Results for \"q\" (engine: unity)\n**3 match(es), showing top 3**\n\n"
            "[m] **A** (member)\n   " +
                std::string(100, 'y') +
                "...\n\n[C] **B** (class)\n\n"
                "[E] **C** (event)\n   short...\n");
  ApiDetailResult d{"QMVInput", ApiDocType::Class, "unity", "text\nmore", {}};
  EXPECT_EQ(ApiRefOperations::format_detail_result(d), "# QMVInput\nType: class\nEngine: unity\n\ntext\nmore");
  d.children = {{"Get", ApiDocType::Method}};
  EXPECT_TRUE(ApiRefOperations::format_detail_result(d).ends_with(
      "\n\n## Available subsections (use get_api_details to expand):\n  - Get (method)"));
}

TEST(Vocabulary, EnginesAndKinds) {
  EXPECT_EQ(*parse_engine("Unity"), ApiRefEngine::Unity);
  EXPECT_EQ(*parse_engine("UNREAL_UE5"), ApiRefEngine::UnrealUe5);
  // Full lower-casing: a capital I with dot above becomes i and a combining
  // dot, so it names no engine.
  for (const char* bad : {"ue5", " unity", "", "UN\xC4\xB0TY"}) {
    auto e = parse_engine(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(),
              "Unknown engine: " + std::string(bad) + ". Valid engines: unity, unreal_ue4, unreal_ue5");
  }
  EXPECT_EQ(parse_doc_type("CLASS"), ApiDocType::Class);
  EXPECT_EQ(parse_doc_type("interface"), ApiDocType::Section);
  EXPECT_EQ(parse_doc_type(""), ApiDocType::Section);
  EXPECT_EQ(parse_doc_type("member"), ApiDocType::Member);
}

class ApiRefStandin : public test_support::ServicesCase<ApiRefStandin> {
 protected:
  void SetUp() override {
    ServicesCase::SetUp();
    point("QLIX_ENDPOINT_QUARNE_API_BASE_URL");
  }
};

TEST_F(ApiRefStandin, SearchRequestAndAnswer) {
  ASSERT_TRUE(services()->set_routes(
      json::array({{{"path", "/api-doc-search"},
                    {"json",
                     {{"results",
                       {{{"name", "QMVInput"}, {"doc_type", "Class"}, {"score", 3.5}, {"snippet", "s"}},
                        {{"name", "Get"}, {"doc_type", "interface"}}}}}}}})));
  ApiRefOperations ops;
  auto hits = ops.search("QMVInput Get", ApiRefEngine::Unity, std::nullopt, std::nullopt);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].doc_type, ApiDocType::Class);
  EXPECT_EQ((*hits)[1].doc_type, ApiDocType::Section);
  EXPECT_EQ((*hits)[1].score, 0);
  EXPECT_EQ((*hits)[1].content, "");
  ASSERT_TRUE(ops.search("x", ApiRefEngine::UnrealUe4, 0u, std::string("mine")));
  const json log = services()->requests("/api-doc-search");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["query_text"], "query=QMVInput+Get&limit=20&platform=UNITY");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + constants::xgh_client_access_token());
  EXPECT_EQ(log[0]["headers"]["x-api-version"], "1.0.0");
  EXPECT_EQ(log[1]["query_text"], "query=x&limit=0&platform=UNREAL_UE4");
  EXPECT_EQ(log[1]["headers"]["authorization"], "Bearer mine");
}

TEST_F(ApiRefStandin, StatusAndBodyFailures) {
  struct Case {
    const char* path;
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"/api-doc-search", 401, "{}", "Authentication failed"},
      {"/api-doc-search", 404, "{}", "API request failed: HTTP 404 Not Found"},
      {"/api-doc-search", 503, "{}", "API request failed: HTTP 503 Service Unavailable"},
      {"/api-doc-detail", 404, "{}", "Section not found: QMVInput"},
      {"/api-doc-detail", 401, "{}", "Authentication failed"},
      {"/api-doc-detail", 200, R"({"doc_type":"class"})", "API request failed: JSON parse error: missing field `name`"},
      {"/api-doc-search", 200, R"({"results":[{"name":"a","doc_type":"c","score":"high"}]})",
       "API request failed: JSON parse error: invalid type: string \"high\", expected f64"},
  };
  ApiRefOperations ops;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    ASSERT_TRUE(services()->set_routes(json::array({{{"path", c.path}, {"status", c.status}, {"body", c.body}}})));
    const std::string got = std::string(c.path) == "/api-doc-search"
                                ? ops.search("q", ApiRefEngine::Unity, std::nullopt, std::nullopt).error().message()
                                : ops.get_details("QMVInput", ApiRefEngine::Unity, std::nullopt).error().message();
    EXPECT_EQ(got, c.message);
  }
  ASSERT_TRUE(services()->set_routes(json::array({{{"path", "/api-doc-search"}, {"delay_ms", 3000}, {"json", {}}}})));
  ApiRefOptions quick;
  quick.timeout_secs = 1;
  EXPECT_EQ(ApiRefOperations(quick).search("q", ApiRefEngine::Unity, std::nullopt, std::nullopt).error().message(),
            "API request failed: Quarne API request timed out. Please try again.");
}

TEST(Answers, OnlyListedMembersMustBeUnique) {
  auto hits = parse_search_response(R"({"took":1,"took":2,"results":[{"name":"a","doc_type":"c","x":1,"x":2}]})");
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), 1u);
  auto detail = parse_detail_response(
      R"({"name":"N","doc_type":"class","extra":1,"extra":2,"children":[{"name":"c","doc_type":"m","k":0,"k":1}]})",
      ApiRefEngine::Unity);
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->children.size(), 1u);
  for (const char* twice :
       {R"({"results":[],"results":[]})", R"({"results":[{"name":"a","name":"b","doc_type":"c"}]})"}) {
    auto r = parse_search_response(twice);
    ASSERT_FALSE(r) << twice;
    EXPECT_TRUE(r.error().starts_with("duplicate field `")) << r.error();
  }
  EXPECT_FALSE(parse_detail_response(
      R"({"name":"N","doc_type":"class","children":[{"name":"c","doc_type":"m","doc_type":"m"}]})",
      ApiRefEngine::Unity));
}

TEST_F(ApiRefStandin, DetailAnswer) {
  ASSERT_TRUE(services()->set_routes(json::array(
      {{{"path", "/api-doc-detail"},
        {"json",
         {{"name", "QMVInput"}, {"doc_type", "CLASS"}, {"children", {{{"name", "Get"}, {"doc_type", "method"}}}}}}}})));
  auto d = ApiRefOperations().get_details("qmvinput", ApiRefEngine::Unity, std::nullopt);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(
      d->to_json().dump(),
      R"({"name":"QMVInput","doc_type":"class","engine":"unity","full_text":"","children":[{"name":"Get","doc_type":"method"}]})");
  EXPECT_EQ(services()->requests()[0]["query_text"], "name=qmvinput&platform=UNITY");
}

}  // namespace
}  // namespace qlix_lib::core::api_refs
