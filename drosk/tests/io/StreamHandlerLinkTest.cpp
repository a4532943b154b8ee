// A program that links the I/O layer but never names its log writers: a
// stream handler with the default options (asynchronous) still works, and
// its copy of the stream's descriptor is close-on-exec.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LogMessage.h"
#include "drosk/logging/LogWriterFactories.h"
#include "drosk/logging/LoggerRegistry.h"

namespace drosk {
namespace {

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  while (auto* entry = readdir(dir))
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  const int own = dirfd(dir);
  closedir(dir);
  fds.erase(own);
  return fds;
}

TEST(StreamHandlerLink, DefaultStreamHandlerWritesAsynchronouslyThroughACloseOnExecCopy) {
  char tmpl[] = "/tmp/drosk-stream.XXXXXX";
  const int sink = mkstemp(tmpl);
  ASSERT_GE(sink, 0);
  const int savedStderr = dup(2);
  ASSERT_EQ(dup2(sink, 2), 2);
  const auto before = openDescriptors();

  LoggerRegistry registry;
  registry.registerHandlerFactory(std::make_unique<StreamLogHandlerFactory>());
  registry.updateConfig(LogConfig({{"h", LogHandlerConfig("stream", {{"stream", "stderr"}})}},
                                  {{"", LogCategoryConfig(LogLevel::INFO, false, {"h"})}}));
  struct stat sinkStat {};
  ASSERT_EQ(fstat(sink, &sinkStat), 0);
  int copies = 0, inherited = 0;
  for (int fd : openDescriptors()) {
    struct stat st {};
    if (before.count(fd) || fstat(fd, &st) != 0 || st.st_ino != sinkStat.st_ino || st.st_dev != sinkStat.st_dev)
      continue;
    ++copies;
    if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++inherited;
  }
  auto* root = registry.getCategory("");
  root->admitMessage(LogMessage(root, LogLevel::WARN, "dir/Link.cpp", 12, "fn", "written late"));
  registry.flushAllHandlers();
  registry.cleanupHandlers();

  dup2(savedStderr, 2);
  close(savedStderr);
  // One copy of the stream, not inherited by children.
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(inherited, 0);
  std::string text(4096, '\0');
  const auto n = pread(sink, text.data(), text.size(), 0);
  ASSERT_GE(n, 0);
  text.resize(std::size_t(n));
  close(sink);
  unlink(tmpl);
  EXPECT_NE(text.find("Link.cpp:12] written late\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace drosk
