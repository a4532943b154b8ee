// The server log: the line form, the filter directives, the file
// destination (created 0600 with its folders, installed once), and a pipe
// that is not read.
#include "mcp/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
namespace logging = qlix_lib::mcp::logging;

TEST(McpLogging, LineForm) {
  using namespace std::chrono;
  const auto t = sys_days{year{2025} / 1 / 31} + hours(9) + minutes(15) + seconds(2) + microseconds(123456);
  EXPECT_EQ(logging::format_line(t, spdlog::level::info, "qlix_lib::mcp::server", "Client initialized a=b"),
            "2025-01-31T09:15:02.123456Z  INFO qlix_lib::mcp::server: Client initialized a=b");
  EXPECT_EQ(logging::format_line(t, spdlog::level::warn, "m", "x"), "2025-01-31T09:15:02.123456Z  WARN m: x");
  EXPECT_EQ(logging::format_line(t, spdlog::level::err, "m", "x"), "2025-01-31T09:15:02.123456Z ERROR m: x");
  EXPECT_EQ(logging::format_line(t, spdlog::level::trace, "m", "x"), "2025-01-31T09:15:02.123456Z TRACE m: x");
  EXPECT_EQ(logging::with_fields("Client initialized", {{"client_name", "editor"}, {"client_version", "1.2"}}),
            "Client initialized client_name=editor client_version=1.2");
}

TEST(McpLogging, Directives) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : {Case{"INFO", true}, Case{"debug", true}, Case{"WARNING", true}, Case{"off", true},
                        Case{"qlix_lib::mcp=trace", true}, Case{"qlix_lib", true}, Case{"a=loud", false},
                        Case{"=info", false}, Case{"two words", false}, Case{"", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(logging::parse_directive(c.text).has_value(), c.ok);
  }
  std::vector<logging::Directive> ds = {*logging::parse_directive("warn"),
                                        *logging::parse_directive("qlix_lib::mcp=debug"),
                                        *logging::parse_directive("qlix_lib::mcp::server=error")};
  EXPECT_EQ(logging::level_for(ds, "qlix_lib::mcp::server"), spdlog::level::err);
  EXPECT_EQ(logging::level_for(ds, "qlix_lib::mcp::config"), spdlog::level::debug);
  EXPECT_EQ(logging::level_for(ds, "qlix_lib::mcpx"), spdlog::level::warn);
  EXPECT_EQ(logging::level_for(ds, "other"), spdlog::level::warn);
}

TEST(McpLogging, FileDestination) {
  logging::reset_for_tests();
  qlix_lib::test_support::ScopedEnv env;
  env.unset("QLIX_LOG");
  const fs::path dir = fs::temp_directory_path() / ("mcp-log-test-" + std::to_string(::getpid()));
  const fs::path file = dir / "new" / "folder" / "mcp.log";
  fs::remove_all(dir);

  // An invalid level installs nothing; with no logging it is not examined.
  EXPECT_FALSE(logging::init_logging("a=loud", logging::ToFile{file.string()}));
  EXPECT_FALSE(fs::exists(file));
  auto none = logging::init_logging("a=loud", logging::NoLog{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ::umask(022);
  auto on = logging::init_logging("info", logging::ToFile{file.string()});
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(*on);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  logging::logger("qlix_lib::mcp::server")->info("hello {}", 1);
  logging::logger("qlix_lib::mcp::server")->debug("not written");

  // A second installation is not active and writes nothing to its file.
  const fs::path other = dir / "other.log";
  auto again = logging::init_logging("debug", logging::ToFile{other.string()});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  logging::logger("qlix_lib::mcp::server")->info("second");

  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  const std::string s = text.str();
  EXPECT_NE(s.find(" INFO qlix_lib::mcp::server: hello 1\n"), std::string::npos) << s;
  EXPECT_NE(s.find("second"), std::string::npos);
  EXPECT_EQ(s.find("not written"), std::string::npos);
  std::stringstream second;
  second << std::ifstream(other).rdbuf();
  EXPECT_EQ(second.str(), "");
  logging::reset_for_tests();
  fs::remove_all(dir);
}

// A pipe nobody reads: lines past what it holds are lost without waiting,
// each line that gets out is whole, and once the pipe is read again the
// next line is preceded by the count of those lost.
TEST(McpLogging, AnUnreadPipeLosesLinesAndCountsThem) {
  logging::reset_for_tests();
  qlix_lib::test_support::ScopedEnv env;
  env.unset("QLIX_LOG");
  const fs::path dir = fs::temp_directory_path() / ("mcp-log-pipe-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path fifo = dir / "log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto read_all = [&] {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  };
  auto on = logging::init_logging("info", logging::ToFile{fifo.string()});
  ASSERT_TRUE(on) << on.error().message();

  // Lines of several sizes, the longest past what the pipe takes in one
  // piece, several times what the pipe holds in all.
  auto lg = logging::logger("qlix_lib::mcp::server");
  constexpr int kLines = 3000;
  for (int i = 0; i < kLines; ++i) lg->info("line {} {}", i, std::string(static_cast<size_t>(i % 7) * 1500, 'x'));
  std::string text = read_all();
  lg->info("after");
  text += read_all();

  int written = 0;
  size_t lost = 0;
  size_t notes = 0;
  std::istringstream lines(text);
  std::string line;
  const std::string note_tail = " log lines could not be written and were lost";
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line.substr(0, 120));
    ASSERT_GT(line.size(), 28u);
    if (line.find("  INFO qlix_lib::mcp::server: line ") == 27) {
      // Whole: its number, then as many x as it had.
      std::istringstream fields(line.substr(62));
      int n = -1;
      std::string xs;
      fields >> n >> xs;
      EXPECT_EQ(xs.size(), static_cast<size_t>(n % 7) * 1500);
      ++written;
    } else if (line.ends_with(note_tail)) {
      EXPECT_EQ(line.find("  WARN qlix_lib::mcp::logging: "), 27u);
      lost += std::stoul(line.substr(58));
      ++notes;
    } else {
      EXPECT_EQ(line.substr(27), "  INFO qlix_lib::mcp::server: after");
    }
  }
  EXPECT_TRUE(text.ends_with(" INFO qlix_lib::mcp::server: after\n")) << text.substr(text.size() - 200);
  EXPECT_GT(notes, 0u);
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(static_cast<size_t>(written) + lost, static_cast<size_t>(kLines));
  logging::reset_for_tests();
  ::close(reader);
  fs::remove_all(dir);
}

}  // namespace
