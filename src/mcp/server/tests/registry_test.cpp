// The descriptor table, the registry's listing and lookup, the version
// negotiation and the fixed texts of the handshake and the guide.
#include "mcp/server/registry.h"

#include <gtest/gtest.h>

#include <set>

#include "core/perf/prompt.h"
#include "mcp/server/guide.h"
#include "mcp/server/session.h"
#include "tools/input_key.h"

namespace {

using namespace qlix_lib::mcp::server;

// Inserting into the set reports a repeated name as a failure, and the two descriptors checked
// afterwards come from tool_attr, which takes the name and the schema.
TEST(McpRegistry, DescriptorTable) {
  std::set<std::string> names;
  for (const DescriptorRow& row : descriptor_rows()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_FALSE(row.title.empty());
    EXPECT_FALSE(row.description.empty());
  }
  // Counts distinct names, so adding or removing a tool has to change this number too.
  EXPECT_EQ(names.size(), 55u);
  const ToolDescriptor d = tool_attr("list_device_files", no_parameters_schema());
  // Compares the serialized text, so the order of the keys counts, and so does the absence of any
  // hint beyond these two.
  EXPECT_EQ(d.to_json()["annotations"].dump(),
            R"({"title":"List Device Files","readOnlyHint":true,"openWorldHint":false})");
  const ToolDescriptor details = tool_attr("get_api_details", no_parameters_schema());
  // The blank lines on both sides are part of the match: the engine list has to stand as a
  // paragraph of its own.
  EXPECT_NE(details.description.find("\n\nAvailable engines: unity, unreal_ue4, unreal_ue5\n\n"), std::string::npos);
  EXPECT_NE(details.description.find("\u2014"), std::string::npos);
}

TEST(McpRegistry, ListingAndLookup) {
  ToolRegistry r;
  auto body = [](NuvikServer&, std::stop_token) { return BodyResult{false, "{}"}; };
  // Added out of order on purpose: the sorted listing expected below then shows that the order
  // does not come from the order of adding.
  for (const char* n : {"ui_tap", "app_list", "device_list", "app_info", "input_key"}) {
    r.add(no_parameters_route(tool_attr(n, no_parameters_schema()), body));
  }
  std::vector<std::string> listed;
  for (const auto& d : r.list_all()) listed.push_back(d.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"app_info", "app_list", "device_list", "input_key", "ui_tap"}));
  EXPECT_TRUE(r.get_tool("ui_tap"));
  // Names are matched with their case, so the upper-case spelling finds nothing.
  EXPECT_FALSE(r.get_tool("UI_TAP"));
  // Copies share the schema.
  EXPECT_EQ(r.get_tool("ui_tap")->input_schema.get(), no_parameters_schema().get());
  // Compares addresses, not contents: two calls for one request type must hand out the same schema
  // object.
  EXPECT_EQ(schema_of<qlix_lib::tools::input::InputKeyRequest>().get(),
            schema_of<qlix_lib::tools::input::InputKeyRequest>().get());
}

TEST(McpRegistry, Versions) {
  struct Case {
    const char* asked;
    const char* answered;
  };
  // 2025-11-25 and 2026 are not echoed but answered with 2025-06-18, so a client can be given
  // another version than it asked for.
  for (const Case& c : {Case{"2024-11-05", "2024-11-05"}, Case{"2025-06-18", "2025-06-18"},
                        Case{"2025-11-25", "2025-06-18"}, Case{"2025-06", "2025-06"}, Case{"2026", "2025-06-18"}}) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(negotiate_version(c.asked), c.answered);
  }
}

TEST(McpRegistry, FixedTexts) {
  // Both sizes are in bytes, so an edit that changes a text's length has to change its number
  // here.
  EXPECT_EQ(instructions_text().size(), 285u);
  EXPECT_EQ(analysis_guide().size(), 4694u);
  // The line feed at the end of each heading makes the match reach the end of its line, so a
  // longer heading with the same start does not pass.
  for (const char* heading :
       {"## CRITICAL: Analysis Quality Standards\n", "## Performance Targets\n", "## Essential Perfetto Tables\n",
        "### Common VR Trace Markers\n", "## MANDATORY ANALYSIS WORKFLOW\n", "### STEP 0: Validate Trace Quality\n",
        "### GPU Report (if GPU data available)\n", "## Required Output Format\n", "## Available Tools\n"}) {
    EXPECT_NE(analysis_guide().find(heading), std::string::npos) << heading;
  }
}

TEST(McpRegistry, TheGuideAndTheContextPromptShareTheirSections) {
  // Regression: two texts whose queries differed in meaning.
  const auto& shared = qlix_lib::core::perf::guide_sections();
  // One prompt for each flag switched on alone, so a section missing under either of them is
  // noticed.
  const std::string prompts[] = {qlix_lib::core::perf::get_perfetto_context_prompt(true, false),
                                 qlix_lib::core::perf::get_perfetto_context_prompt(false, true)};
  for (std::string_view section : {shared.tables, shared.markers, shared.workflow, shared.output}) {
    SCOPED_TRACE(std::string(section.substr(0, 40)));
    EXPECT_NE(analysis_guide().find(section), std::string::npos);
    for (const std::string& prompt : prompts) EXPECT_NE(prompt.find(section), std::string::npos);
  }
  // The trace lasts to the end of its last slice; processes are told apart
  // by their unique id, not their name.
  EXPECT_NE(shared.workflow.find("(MAX(s.ts + s.dur) - MIN(s.ts)) / 1e9"), std::string::npos);
  // Two processes of the same name with upids 7 and 9 count as 2 here; counted by name they would
  // merge into 1.
  EXPECT_NE(shared.workflow.find("COUNT(DISTINCT p.upid)"), std::string::npos);
  EXPECT_NE(shared.workflow.find("GROUP BY p.upid"), std::string::npos);
}

}  // namespace
