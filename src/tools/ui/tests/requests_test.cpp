// The UI agent requests (strict reading, schemas, telemetry JSON) and the
// JSON forms of the result records.
#include "tools/ui/requests.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qlix_lib::tools::ui {
namespace {

using nlohmann::json;

template <typename R>
std::optional<std::string> decode_error(const char* text) {
  auto r = fields::decode<R>(json::parse(text));
  if (r) return std::nullopt;
  return r.error().message();
}

TEST(UiRequests, StrictReading) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> error;
    std::optional<std::string> want;  // none: it parses
  };
  const Case cases[] = {
      {"type needs input_text", [] { return decode_error<UiTypeRequest>("{}"); }, "missing field `input_text`"},
      {"swipe needs direction", [] { return decode_error<UiSwipeRequest>("{}"); }, "missing field `direction`"},
      {"dump from {}", [] { return decode_error<UiDumpRequest>("{}"); }, std::nullopt},
      {"actions from {}", [] { return decode_error<UiActionsRequest>("{}"); }, std::nullopt},
      {"tap from {}", [] { return decode_error<UiTapRequest>("{}"); }, std::nullopt},
      {"select from {}", [] { return decode_error<UiSelectRequest>("{}"); }, std::nullopt},
      {"exists from {}", [] { return decode_error<UiExistsRequest>("{}"); }, std::nullopt},
      {"wait from {}", [] { return decode_error<UiWaitRequest>("{}"); }, std::nullopt},
      {"three coords parse (the tool refuses them)", [] { return decode_error<UiTapRequest>(R"({"coords":[1,2,3]})"); },
       std::nullopt},
      {"fractional coords", [] { return decode_error<UiTapRequest>(R"({"coords":[1.5,2]})"); },
       "invalid type: floating point 1.5, expected i32"},
      {"coords beyond 32 bits", [] { return decode_error<UiSelectRequest>(R"({"coords":[2147483648,2]})"); },
       "invalid value: integer 2147483648, expected i32"},
      {"duration as a string", [] { return decode_error<UiSwipeRequest>(R"({"direction":"up","duration_ms":"5"})"); },
       "invalid type: string \"5\", expected u32"},
      {"negative timeout", [] { return decode_error<UiWaitRequest>(R"({"timeout_ms":-1})"); },
       "invalid value: integer -1, expected u64"},
      {"fractional timeout", [] { return decode_error<UiWaitRequest>(R"({"timeout_ms":1.5})"); },
       "invalid type: floating point 1.5, expected u64"},
      {"a number for text", [] { return decode_error<UiTapRequest>(R"({"text":5})"); },
       "invalid type: integer 5, expected a string"},
      {"unknown members are ignored", [] { return decode_error<UiExistsRequest>(R"({"text":"a","zzz":[1]})"); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error(), c.want);
  }
  auto wait = fields::decode<UiWaitRequest>(json::parse(R"({"timeout_ms":null,"absent":true})"));
  ASSERT_TRUE(wait);
  EXPECT_FALSE(wait->timeout_ms);
  EXPECT_EQ(wait->absent, std::optional<bool>(true));
  UiWaitTool tool = std::move(*wait).into_tool();
  EXPECT_FALSE(tool.timeout_ms) << "no default is applied before the tool runs";
}

TEST(UiRequests, TelemetryJsonWritesEveryFieldAndHidesTypedText) {
  auto tap = fields::decode<UiTapRequest>(json::parse(R"({"text":"OK"})"));
  ASSERT_TRUE(tap);
  EXPECT_EQ(fields::telemetry_json(*tap),
            R"({"id":null,"text":"OK","content_desc":null,"coords":null,"device_id":null})");
  auto select = fields::decode<UiSelectRequest>(json::parse(R"({"coords":[1,-2]})"));
  EXPECT_EQ(fields::telemetry_json(*select),
            R"({"id":null,"text":null,"content_desc":null,"coords":[1,-2],"device_id":null})");
  EXPECT_EQ(fields::telemetry_json(UiDumpRequest{}), R"({"device_id":null})");
  auto type = fields::decode<UiTypeRequest>(json::parse(R"({"input_text":"hunter2","clear":true})"));
  ASSERT_TRUE(type);
  EXPECT_EQ(type->input_text, "hunter2");
  EXPECT_EQ(fields::telemetry_json(*type),
            R"({"input_text":"<text:7>","id":null,"text_match":null,"content_desc":null,"clear":true,)"
            R"("submit":null,"device_id":null})");
}

TEST(UiRequests, Schemas) {
  const auto type = fields::schema<UiTypeRequest>();
  EXPECT_EQ(type["description"], "Generated MCP request struct for this tool.");
  EXPECT_EQ(type["required"], json::array({"input_text"}));
  std::vector<std::string> names;
  for (auto it = type["properties"].begin(); it != type["properties"].end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"input_text", "id", "text_match", "content_desc", "clear", "submit",
                                             "device_id"}));
  EXPECT_EQ(type["properties"]["clear"]["type"], json::array({"boolean", "null"}));
  EXPECT_EQ(type["properties"]["device_id"]["description"], "Device ID (optional if only one device connected)");
  const auto tap = fields::schema<UiTapRequest>();
  EXPECT_FALSE(tap.contains("required"));
  EXPECT_EQ(tap["properties"]["coords"]["type"], json::array({"array", "null"}));
  EXPECT_EQ(tap["properties"]["coords"]["items"]["type"], "integer");
  EXPECT_EQ(fields::schema<UiSwipeRequest>()["required"], json::array({"direction"}));
  EXPECT_EQ(fields::schema<UiSelectRequest>()["properties"]["coords"]["description"],
            "Direct [x, y] coordinates to query the element at that position");
}

TEST(UiResults, MemberOrderAndNulls) {
  UiDumpOutput dump;
  dump.total_elements = 1;
  UiElement e;
  e.class_name = "C";
  e.enabled = true;
  dump.elements.push_back(e);
  EXPECT_EQ(dump.to_json_text(false),
            R"({"total_elements":1,"clickable_elements":0,"elements":[{"class":"C","bounds":[0,0,0,0],)"
            R"("center":[0,0],"depth":0}],"screen_size":null})");
  EXPECT_EQ(UiActionsOutput{}.to_json_text(true),
            "{\n  \"total_actions\": 0,\n  \"actions\": [],\n  \"screen_size\": null\n}");
  EXPECT_EQ(UiTapOutput{}.to_json()["matched_element"], nullptr);
  EXPECT_EQ(UiSelectOutput{}.to_json_text(false), R"({"found":false,"element":null,"message":""})");
  const UiSwipeOutput swipe{true, {1, 2}, {3, 4}, 300, "m"};
  EXPECT_EQ(swipe.to_json_text(false), R"({"success":true,"start":[1,2],"end":[3,4],"duration_ms":300,"message":"m"})");
  const UiWaitOutput wait{true, 2, 10, 3, "m"};
  EXPECT_EQ(wait.to_json_text(false), R"({"found":true,"match_count":2,"elapsed_ms":10,"attempts":3,"message":"m"})");
  UiScrollToFindOutput scroll;
  scroll.direction = "down";
  EXPECT_EQ(scroll.to_json_text(false),
            R"({"found":false,"scroll_count":0,"max_scrolls":0,"direction":"down","elapsed_ms":0,)"
            R"("matched_element":null,"message":""})");
  EXPECT_EQ(UiExistsOutput{}.to_json_text(false), R"({"exists":false,"match_count":0,"message":""})");
  UiTypeOutput type;
  EXPECT_EQ(type.to_json_text(false),
            R"({"success":true,"typed_text":"","cleared":false,"submitted":false,"target_element":null,"message":""})");
}

TEST(UiRequests, AgentBodiesAnswerRefusalsAsErrorText) {
  UiTapRequest tap;
  tap.id = "a";
  tap.coords = std::vector<std::int32_t>{1, 2};
  const UiToolAnswer a = run_ui_tap(std::move(tap));
  EXPECT_TRUE(a.is_error);
  EXPECT_EQ(a.text, "Invalid argument: Provide only one of: id, text, content_desc, or coords");
}

}  // namespace
}  // namespace qlix_lib::tools::ui
