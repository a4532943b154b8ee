// Owners add, use and close their sockets while another thread shuts all
// of them down over and over: every close is either done by its owner or
// handed to the shutting-down thread, and no descriptor is left open.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drosk/io/ShutdownSocketSet.h"
#include "drosk/net/NetOpsDispatcher.h"

namespace drosk {
namespace {

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

TEST(ShutdownSocketSetRace, CloseMeetsShutdown) {
  ShutdownSocketSet set(4096);
  const int before = openDescriptors();
  std::atomic<bool> done{false};
  std::thread shutter([&] {
    while (!done.load()) {
      set.shutdownAll(/*abortive=*/true);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> owners;
  for (int t = 0; t < 4; ++t) {
    owners.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        NetworkSocket s[2];
        ASSERT_EQ(netops::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
        set.add(s[0]);
        set.add(s[1]);
        char c = 'x';
        (void)::send(s[0].data, &c, 1, MSG_NOSIGNAL);  // may meet a shut socket: fine
        if (i % 3 == 0) {
          set.remove(s[1]);
          ::close(s[1].data);
        } else {
          set.close(s[1]);
        }
        set.close(s[0]);
      }
    });
  }
  for (auto& t : owners) t.join();
  done = true;
  shutter.join();
  EXPECT_EQ(openDescriptors(), before);
  for (int fd = 0; fd < 4096; ++fd) {
    ASSERT_EQ(set.stateOf(NetworkSocket(fd)), ShutdownSocketSet::FREE) << fd;
  }
}

}  // namespace
}  // namespace drosk
