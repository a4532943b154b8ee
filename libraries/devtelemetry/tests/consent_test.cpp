/*
 * Checks the consent file from both sides: which status, popup and settings answers follow from
 * given contents, and what a save keeps, writes and leaves on disk. Most tests put raw JSON in the
 * per-user file, call the consent functions and then compare the answers or read the file back.
 * One test forks real processes, because saves must also combine correctly across process
 * boundaries.
 */
#include "devtelemetry/consent.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "devtelemetry/machine_id.h"
#include "devtelemetry/platform.h"
#include "test_support.h"

namespace devtelemetry::consent {
namespace {

namespace fs = std::filesystem;

class ConsentTest : public devtelemetry::testing::TelemetryTest {
 protected:
  // The per-user file (no override).
  fs::path file() const { return data_home() / "ZeltXR" / "device_data" / "tools_consent.txt"; }
  // Writes the text directly, bypassing save, so that malformed contents can be set up too.
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
};

TEST_F(ConsentTest, StatusPopupAndSettingsFollowTheFile) {
  // Read once, so that the ages built into the rows and the popup check refer to the same instant.
  const std::int64_t now = now_millis();
  // In these rows a cached web value of 0 or 1 decides alone and locks the setting; otherwise the
  // local answer counts. 365 days are 31536000000 ms, so an age of 31535999999 is still fresh,
  // while 31536000100 brings the popup back without changing the status. A time of 0 or in the
  // future does not count as old.
  struct Case {
    const char* name;
    std::string json;  // empty: no file
    ConsentStatus status;
    bool popup;
    bool can_change;
  } cases[] = {
      {"no file", "", ConsentStatus::NotSet, true, true},
      {"web decision wins", R"({"UserConsentCachedValue": 1, "ConsentValue": 0})", ConsentStatus::OptedIn, false,
       false},
      {"web opt-out", R"({"UserConsentCachedValue": 0, "ConsentValue": 1})", ConsentStatus::OptedOut, false, false},
      {"version 0 counts as no answer", R"({"ConsentValue": 1, "ConsentVersion": 0})", ConsentStatus::NotSet, true,
       true},
      {"local yes, never dated", R"({"ConsentValue": 1, "LastUpdateTime": 0})", ConsentStatus::OptedIn, false, true},
      {"local no, 365 days minus 1 ms",
       R"({"ConsentValue": 0, "LastUpdateTime": )" + std::to_string(now - 31535999999) + "}", ConsentStatus::OptedOut,
       false, true},
      {"local yes, older than 365 days",
       R"({"ConsentValue": 1, "LastUpdateTime": )" + std::to_string(now - 31536000100) + "}", ConsentStatus::OptedIn,
       true, true},
      {"future time", R"({"ConsentValue": 1, "LastUpdateTime": )" + std::to_string(now + 100000) + "}",
       ConsentStatus::OptedIn, false, true},
      {"odd value", R"({"ConsentValue": 7})", ConsentStatus::NotSet, true, true},
      {"a number", "42", ConsentStatus::NotSet, true, true},
      {"not JSON", "{nope", ConsentStatus::NotSet, true, true},
      {"key twice", R"({"UserConsentCachedValue": 1, "UserConsentCachedValue": 1})", ConsentStatus::NotSet, true, true},
      {"wrong type", R"({"UserConsentCachedValue": "1"})", ConsentStatus::NotSet, true, true},
      {"float", R"({"UserConsentCachedValue": 1.0})", ConsentStatus::NotSet, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Without this, the row that writes no file would see the contents of an earlier run of the
    // loop.
    fs::remove(file(), ec);
    if (!c.json.empty()) write(c.json);
    EXPECT_EQ(get_status(), c.status);
    EXPECT_EQ(should_show_popup_with_override(10, std::nullopt, now), c.popup);
    EXPECT_EQ(is_settings_change_enabled(), c.can_change);
  }
}

TEST_F(ConsentTest, ExactlyOneYearOldIsNotAskedOneMillisecondMoreIs) {
  const std::int64_t now = 1'700'000'000'000;
  // The age starts at 31535999999 ms. Moving the clock on by 1 ms makes it 365 * 86400000 =
  // 31536000000, and the popup is due.
  write(R"({"ConsentValue": 1, "LastUpdateTime": )" + std::to_string(now - 31535999999) + "}");
  EXPECT_FALSE(should_show_popup_with_override(10, std::nullopt, now));
  EXPECT_TRUE(should_show_popup_with_override(10, std::nullopt, now + 1));
}

TEST_F(ConsentTest, SaveKeepsOtherToolsAndWritesTheFixedLayoutPrivately) {
  // Tool 3 is listed twice and tool 10 is already present, so the expected {3, 10} shows that a
  // save drops duplicates, keeps the order and does not append a tool again.
  write(R"({"ToolId": 3, "ToolsNotified": [3, 10, 3], "UserConsentCachedValue": 2, "Other": "x"})");
  save(10, 1);
  const ConsentFile f = read_consent_file();
  EXPECT_EQ(f.tool_id, 10);
  EXPECT_EQ(f.consent_value, 1);
  EXPECT_EQ(f.consent_version, 1);
  // save stamps the file with its own clock reading, so the time can only be checked within a
  // tolerance, here 10 seconds.
  EXPECT_NEAR(static_cast<double>(f.last_update_time), static_cast<double>(now_millis()), 10000.0);
  EXPECT_EQ(f.tools_notified, (std::vector<std::int32_t>{3, 10}));
  const auto text = platform::read_file(file());
  ASSERT_TRUE(text.has_value());
  // The 18 characters are the brace with its line break (2) and the indented ToolId line with its
  // own (16), which pins both the two-space indent and the first key.
  EXPECT_EQ(text->substr(0, 18), "{\n  \"ToolId\": 10,\n");
  EXPECT_NE(text->back(), '\n');
  // The longer key UserConsentCachedValue does not contain the text ConsentValue, so the search
  // finds the intended key.
  EXPECT_LT(text->find("ConsentValue"), text->find("ConsentVersion"));
  EXPECT_LT(text->find("UserConsentCachedValue"), text->find("ToolsNotified"));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// Tools saving their answers at the same moment, from processes of their
// own, round after round: each save lands on what the others wrote, so every
// tool stays in the notified list. A temporary that an ended run left beside
// the file is removed, and nothing else is left there.
TEST_F(ConsentTest, ConcurrentSavesFromManyProcessesKeepEveryTool) {
  write(R"({"ToolId": 1, "ToolsNotified": [1], "UserConsentCachedValue": 2})");
  // This child exists only to supply the id of a process that has ended. It must be reaped before
  // use, since an unreaped process still occupies its id.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const fs::path leftover = file().parent_path() / (".tools_consent.txt.tmp-" + std::to_string(ended) + "-0-7");
  std::ofstream(leftover) << "partial";

  constexpr int kProcesses = 6;
  constexpr int kRounds = 15;
  std::vector<std::int32_t> expected = {1};
  std::vector<pid_t> children;
  for (int round = 0; round < kRounds; ++round) {
    children.clear();
    for (int p = 0; p < kProcesses; ++p) {
      // Every save uses a tool number of its own: round 0 has 100 to 105 and round 14 has 184 to
      // 189. With the seeded 1, the list must end with 91 entries.
      const std::uint32_t tool = 100 + static_cast<std::uint32_t>(round * kProcesses + p);
      expected.push_back(static_cast<std::int32_t>(tool));
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child leaves through _exit, so it neither runs the test program's exit handlers nor
      // flushes output buffers copied from the parent.
      if (pid == 0) {
        save(tool, 1);
        ::_exit(0);
      }
      children.push_back(pid);
    }
    // Each round is waited for in full, so up to six saves compete at a time and the next round
    // starts from their combined result.
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  std::vector<std::int32_t> notified = read_consent_file().tools_notified;
  // The order in which competing saves land is not fixed, so both lists are sorted; comparing them
  // whole still catches a lost or doubled tool.
  std::sort(notified.begin(), notified.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(notified, expected);
  EXPECT_FALSE(fs::exists(leftover));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tools_consent.txt"});
}

TEST_F(ConsentTest, NewFoldersArePrivateAndTheOverrideIsHonoured) {
  save_with_override(10, 0, dir() / "base");
  // Under an override, device_data sits directly below the given folder, without the ZeltXR level
  // of the per-user path.
  const fs::path f = dir() / "base" / "device_data" / "tools_consent.txt";
  ASSERT_TRUE(fs::exists(f));
  struct stat st {};
  ASSERT_EQ(::stat(f.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(get_status(dir() / "base"), ConsentStatus::OptedOut);
  // The per-user file must remain absent, which shows that the override redirected the save and
  // did not add a second copy.
  EXPECT_EQ(get_status(), ConsentStatus::NotSet);
}

TEST_F(ConsentTest, TheConsentUrlEncodesTheDeviceId) {
  env_.set("DEVTELEMETRY_CONSENT_URL", "https://127.0.0.1:1/machine_user_consent");
  EXPECT_EQ(consent_url("0f8c4a9e-1111-4abc-8def-0123456789ab"),
            "https://127.0.0.1:1/machine_user_consent?machine_id=0f8c4a9e-1111-4abc-8def-0123456789ab");
  // Left unencoded, the & would start a second query parameter and the # would cut the rest off as
  // a fragment.
  EXPECT_EQ(consent_url("a b&admin=1#x"), "https://127.0.0.1:1/machine_user_consent?machine_id=a%20b%26admin%3D1%23x");
}

TEST_F(ConsentTest, AnUnreachableServiceLeavesTheFileAlone) {
  write(R"({"UserConsentCachedValue": 2, "ConsentValue": 1})");
  const auto before = platform::read_file(file());
  refresh_remote_consent(std::nullopt);
  // Comparing whole contents also catches a rewrite that keeps the same values in another layout.
  EXPECT_EQ(platform::read_file(file()), before);
  // The device id was created for the request.
  EXPECT_TRUE(fs::exists(data_home() / "ZeltXR" / "device_data" / "device_id.txt"));
}

}  // namespace
}  // namespace devtelemetry::consent
