// The installed-tools manifest reader: the record format, its errors, and
// loading from the configuration directory.
#include "core/tools/manifest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/tests/feature_standin.h"
#include "test_support/scoped_env.h"

namespace {

using namespace qlix_lib::core::tools::manifest;
using qlix_lib::core::feature_tests::TempDir;
using qlix_lib::core::feature_tests::write_file;
namespace fs = std::filesystem;

// Between them the two records cover what the reader must accept: the first fills the known fields
// and adds an unknown "future_key", which is ignored; the second leaves out version_code and
// checksum and sets file_name to null.
constexpr const char* kFull = R"({
  "tools": {
    "perfetto": {
      "alias": "perfetto",
      "display_name": "Perfetto",
      "version": "48.1",
      "version_code": 4801,
      "install_path": "/home/me/.local/share/qlix/tools/perfetto",
      "installed_at": "2025-03-04T05:06:07.123Z",
      "file_name": "trace_processor",
      "checksum": "0123456789abcdef0123456789abcdef",
      "future_key": [1, 2]
    },
    "quorvel": {
      "alias": "quorvel",
      "display_name": "Quorvel",
      "version": "latest",
      "install_path": "/Applications/Quorvel.app",
      "installed_at": "2025-03-04T05:06:07Z",
      "file_name": null
    }
  }
})";

TEST(ManifestParse, Records) {
  auto m = parse_manifest(kFull);
  ASSERT_TRUE(m.has_value()) << m.error();
  ASSERT_EQ(m->tools.size(), 2u);
  const InstalledTool& p = m->tools.at("perfetto");
  EXPECT_EQ(p.alias, "perfetto");
  EXPECT_EQ(p.display_name, "Perfetto");
  EXPECT_EQ(p.version, "48.1");
  EXPECT_EQ(p.version_code, 4801u);
  EXPECT_EQ(p.install_path, fs::path("/home/me/.local/share/qlix/tools/perfetto"));
  EXPECT_EQ(p.installed_at, "2025-03-04T05:06:07.123Z");
  EXPECT_EQ(p.file_name, "trace_processor");
  EXPECT_EQ(p.checksum, "0123456789abcdef0123456789abcdef");
  const InstalledTool& q = m->tools.at("quorvel");
  // A null value and an absent key both end as an empty optional: file_name is null in the text,
  // the other two are absent.
  EXPECT_FALSE(q.version_code.has_value());
  EXPECT_FALSE(q.file_name.has_value());
  EXPECT_FALSE(q.checksum.has_value());
  // Names are exact: no case folding.
  EXPECT_EQ(m->tools.count("Perfetto"), 0u);

  // A tool name given twice keeps the later record.
  auto twice = parse_manifest(R"({"tools": {
      "a": {"alias": "a", "display_name": "A", "version": "1", "install_path": "/1", "installed_at": "t"},
      "a": {"alias": "a", "display_name": "A", "version": "2", "install_path": "/2", "installed_at": "t"}}})");
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_EQ(twice->tools.at("a").version, "2");
  // An empty map is valid, but the "tools" key itself is required, as the error table below shows.
  EXPECT_TRUE(parse_manifest(R"({"tools": {}})").value().tools.empty());
}

TEST(ManifestParse, Errors) {
  // Holds four of the five required fields, without "installed_at" and without the closing brace,
  // so that a row can end the record as it needs. Closing it at once gives the missing-field
  // error.
  const std::string base = R"("alias": "a", "display_name": "A", "version": "1", "install_path": "/x")";
  struct Case {
    std::string text;
    std::string error;
  };
  // Optional fields may be absent but not of the wrong type. A repeated field is an error, as when
  // a row adds "version" to the one already in the base, although a repeated tool name is accepted
  // in ManifestParse.Records.
  const Case cases[] = {
      {"{}", "missing field `tools`"},
      {"[]", "invalid type: sequence, expected struct ToolManifest with 1 element"},
      {R"({"tools": []})", "invalid type: sequence, expected a map"},
      {R"({"tools": {"a": "x"}})", "invalid type: string \"x\", expected struct InstalledTool with 8 elements"},
      {R"({"tools": {"a": {)" + base + "}}}", "missing field `installed_at`"},
      {R"({"tools": {"a": {)" + base + R"(, "installed_at": 5}}})", "invalid type: integer 5, expected a string"},
      {R"({"tools": {"a": {)" + base + R"(, "installed_at": "t", "version_code": -1}}})",
       "invalid type: integer -1, expected u64"},
      {R"({"tools": {"a": {)" + base + R"(, "installed_at": "t", "checksum": 7}}})",
       "invalid type: integer 7, expected a string"},
      {R"({"tools": {"a": {)" + base + R"(, "installed_at": "t", "version": "2"}}})", "duplicate field `version`"},
      {R"({"tools": {}, "tools": {}})", "duplicate field `tools`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.error);
  }
  // The text ends inside an open object. Just the line position is checked, not the wording of the
  // syntax error.
  auto syntax = parse_manifest("{\"tools\": {");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_NE(syntax.error().find("line 1"), std::string::npos) << syntax.error();
}

TEST(ManifestLoad, FromTheConfigurationDirectory) {
  TempDir dir;
  qlix_lib::test_support::ScopedEnv env;
  env.set("QLIX_CONFIG_DIR", (dir.path() / "cfg").string());
  const fs::path path = manifest_path().value();
  EXPECT_EQ(path, dir.path() / "cfg" / "tools" / "manifest.json");
  EXPECT_FALSE(fs::exists(dir.path() / "cfg"));  // only the path is built

  // A manifest file that does not exist yet is no error: loading gives an empty manifest.
  auto empty = ToolManifest::load_from(path);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->tools.empty());

  write_file(path, kFull);
  auto loaded = ToolManifest::load_from(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().report();
  EXPECT_EQ(loaded->tools.size(), 2u);

  // A file that exists must be complete: "{}" is valid JSON but lacks "tools", so it fails where a
  // missing file did not. The message names the path, and the parser's text goes into the causes.
  write_file(path, "{}");
  auto bad = ToolManifest::load_from(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Failed to parse manifest at " + path.string());
  EXPECT_EQ(bad.error().causes(), std::vector<std::string>{"missing field `tools`"});

  // The byte 0xff never occurs in valid UTF-8, and it is reported as a failure to read, not to
  // parse.
  write_file(path, "{\"tools\": {\"\xff\": 1}}");
  bad = ToolManifest::load_from(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Failed to read manifest from " + path.string());

  fs::remove(path);
  // A directory in the file's place makes the read itself fail. The old file has to be removed
  // first, as a directory can't be created over it.
  fs::create_directories(path);
  bad = ToolManifest::load_from(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Failed to read manifest from " + path.string());
  ASSERT_TRUE(bad.error().cause().has_value());
  // Just "os error" is looked for, since the system's own wording can differ between platforms.
  EXPECT_NE(bad.error().cause()->message().find("os error"), std::string::npos) << bad.error().report();
}

}  // namespace
