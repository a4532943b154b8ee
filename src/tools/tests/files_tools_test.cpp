// The device file tools: request reading, telemetry JSON, the output
// shapes, and the refusals that happen before any adb process starts.
#include "tools/files.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_support/scoped_env.h"

namespace {

namespace ft = qlix_lib::tools::files;
namespace fields = qlix_lib::tools::fields;
using nlohmann::json;
using qlix_tool_runtime::ToolContext;

TEST(FileToolRequests, ReadingSchemasAndTelemetry) {
  auto list = fields::decode<ft::ListDeviceFilesRequest>(json::parse(R"({"path":"/sdcard"})"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(fields::telemetry_json(*list), R"({"path":"/sdcard","show_hidden":null,"device_id":null})");
  const auto tool = std::move(*list).into_tool();
  EXPECT_EQ(tool.show_hidden, std::nullopt);

  EXPECT_EQ(fields::decode<ft::PullFileRequest>(json::parse(R"({"remote_path":"/a"})")).error().message(),
            "missing field `local_path`");
  EXPECT_EQ(fields::decode<ft::CreateDeviceDirectoryRequest>(json::parse(R"({"path":"/a","parents":"yes"})"))
                .error()
                .message(),
            "invalid type: string \"yes\", expected a boolean");
  auto push = fields::decode<ft::PushFileRequest>(
      json::parse(R"({"local_path":"l","remote_path":"r","device_id":"S"})"));
  ASSERT_TRUE(push.has_value());
  const auto push_tool = std::move(*push).into_tool();
  EXPECT_EQ(push_tool.local_path, "l");
  EXPECT_EQ(push_tool.remote_path, "r");
  EXPECT_EQ(push_tool.device_id, std::optional<std::string>("S"));

  // No schema of these tools carries a "default".
  const auto s = fields::schema<ft::CreateDeviceDirectoryRequest>();
  EXPECT_EQ(s["description"], "Generated MCP request struct for this tool.");
  EXPECT_EQ(s["required"], json::array({"path"}));
  EXPECT_FALSE(s["properties"]["parents"].contains("default"));
  EXPECT_EQ(s["properties"]["parents"]["description"], "Create parent directories as needed (default: true)");
  EXPECT_EQ(fields::schema<ft::PullFileRequest>()["required"], json::array({"remote_path", "local_path"}));
}

TEST(FileToolOutputs, NullMembersAreWritten) {
  EXPECT_EQ(ft::TransferResult({true, std::nullopt, "/sdcard/a", "out/a"}).to_json().dump(),
            R"({"success":true,"bytes_transferred":null,"source":"/sdcard/a","destination":"out/a"})");
  ft::ListDeviceFilesOutput list;
  list.files.push_back({"d", "/d", true, std::nullopt, "drwx------"});
  EXPECT_EQ(list.to_json().dump(),
            R"({"files":[{"name":"d","path":"/d","is_directory":true,"size":null,"permissions":"drwx------"}]})");
  EXPECT_EQ(ft::PathActionOutput({true, "/x", "Successfully deleted /x"}).to_json().dump(),
            R"({"success":true,"path":"/x","message":"Successfully deleted /x"})");
}

TEST(FileTools, RefusalsBeforeAnyProcess) {
  const auto dir = std::filesystem::temp_directory_path() / ("qlix-filetools-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  qlix_lib::test_support::ScopedEnv env;
  // An adb that must never run: the checks come first.
  env.set("QLIX_CONFIG_DIR", dir.string()).set("QLIX_ADB_PATH", (dir / "no-adb").string());
  ToolContext ctx;

  struct Case {
    const char* name;
    std::function<std::string()> run;
    const char* error;
  };
  auto message = [](auto result) { return result ? std::string("(succeeded)") : result.error().message(); };
  const Case cases[] = {
      {"pull of an option-like remote path",
       [&] {
         return message(ft::PullFileTool{"-a", "out", std::nullopt}.execute(ctx));
       },
       "Invalid argument: remote_path cannot begin with '-': -a"},
      {"push to an option-like remote path",
       [&] {
         return message(ft::PushFileTool{"in", "--sync", std::nullopt}.execute(ctx));
       },
       "Invalid argument: remote_path cannot begin with '-': --sync"},
      {"listing",
       [&] {
         return message(ft::ListDeviceFilesTool{"-R", std::nullopt, true}.execute(ctx));
       },
       "Invalid argument: path cannot begin with '-': -R"},
      {"deleting",
       [&] {
         return message(ft::DeleteDeviceFileTool{"-rf", std::nullopt, true}.execute(ctx));
       },
       "Invalid argument: path cannot begin with '-': -rf"},
      {"creating",
       [&] {
         return message(ft::CreateDeviceDirectoryTool{"-m777", std::nullopt, {}}.execute(ctx));
       },
       "Invalid argument: path cannot begin with '-': -m777"},
      {"push of a missing local file",
       [&] {
         return message(ft::PushFileTool{"nofile.bin", "/sdcard/x", std::nullopt}.execute(ctx));
       },
       "Not found: File not found: nofile.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.error);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
