// The addon's identifier and the command-line program's device id come from
// one file: whichever reads first, both report the same identifier.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "devtelemetry/machine_id.h"
#include "machine_id/MachineId.h"

namespace Machineid {
namespace {

namespace fs = std::filesystem;
using testing::readAll;
using testing::ScratchHelper;
using testing::TempDir;
using testing::writeAll;

constexpr const char* kLower = "0f8e1c2a-3b4d-4e5f-8a9b-c0d1e2f3a4b5";
constexpr const char* kUpper = "0F8E1C2A-3B4D-4E5F-8A9B-C0D1E2F3A4B5";

std::string addonId(const fs::path& dataDir) {
  return MachineId(std::make_shared<ScratchHelper>(dataDir)).getOrCreateMachineId();
}

std::string cliId(const fs::path& dataDir) {
  auto id = devtelemetry::machine_id::get_or_create(dataDir / "ZeltXR");
  EXPECT_TRUE(id.has_value());
  return id ? *id : std::string();
}

TEST(MachineIdAgreement, NoFileEitherOrder) {
  for (bool addonFirst : {true, false}) {
    SCOPED_TRACE(addonFirst ? "addon first" : "command line first");
    TempDir dir;
    const std::string first = addonFirst ? addonId(dir.path()) : cliId(dir.path());
    const std::string second = addonFirst ? cliId(dir.path()) : addonId(dir.path());
    EXPECT_EQ(first, second);
    EXPECT_EQ(fs::file_size(dir.path() / "ZeltXR" / "device_data" / "device_id.txt"), 36u);
  }
}

// Files in the forms either side writes, and forms only the command line
// accepts: once the addon has run, both report what the file holds.
TEST(MachineIdAgreement, ExistingFiles) {
  struct Case {
    std::string content;
    bool addonKeeps;
  } cases[] = {
      {kLower, true},
      {kUpper, true},
      {std::string(kLower) + "\n", true},
      {std::string(kLower) + "\r\n", false},
      {std::string("  ") + kLower + "\n", false},
      {std::string("{") + kLower + "}", false},
      {"garbage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    const fs::path file = dir.path() / "ZeltXR" / "device_data" / "device_id.txt";
    fs::create_directories(file.parent_path());
    writeAll(file, c.content);
    const std::string addon = addonId(dir.path());
    if (c.addonKeeps) {
      EXPECT_EQ(addon, c.content.substr(0, 36));
    }
    EXPECT_EQ(cliId(dir.path()), addon);
    EXPECT_EQ(addonId(dir.path()), addon);
    EXPECT_EQ(readAll(file).substr(0, 36), addon);
  }
}

}  // namespace
}  // namespace Machineid
