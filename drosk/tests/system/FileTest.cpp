/*
 * Exercises File, an owner of a descriptor, and the FileUtil functions on real files, pipes and
 * signals. Tests that need names on disk work in a TempDir, whose listing also shows whether an
 * atomic write left a temporary file behind. The full read and write helpers are driven into
 * partial transfers, by a signal handler, a small pipe or a long iovec array, and must then resume
 * or report the exact remainder. Some tests change process-wide state, the umask or a signal
 * handler, and put it back.
 */
#include "drosk/system/File.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drosk/system/FileUtil.h"

namespace drosk {
namespace {

// Pass an open descriptor: on a closed one fcntl returns -1, which has the flag's bit set too.
bool isCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A private folder, removed with its content.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/drosk-file-test.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* d = opendir(path.c_str());
    while (auto* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(File, MoveAndReleaseTransferOwnership) {
  File a = File::temporary();
  const int fd = a.fd();
  EXPECT_TRUE(a.ownsFd());
  File b(std::move(a));
  EXPECT_EQ(a.fd(), -1);
  EXPECT_FALSE(a.ownsFd());
  EXPECT_EQ(b.fd(), fd);
  { File dead(std::move(a)); }  // destroying an emptied File closes nothing
  EXPECT_TRUE(isOpen(fd));

  File c = File::temporary();
  const int other = c.fd();
  c = std::move(b);  // closes what c owned
  EXPECT_FALSE(isOpen(other));
  EXPECT_EQ(c.fd(), fd);

  const int released = c.release();
  EXPECT_EQ(released, fd);
  EXPECT_FALSE(c);
  EXPECT_TRUE(isOpen(fd));
  ::close(fd);
}

TEST(File, NonOwningFileNeverCloses) {
  // A File built from a bare number does not own it by default, so close() forgets the descriptor
  // and leaves it open.
  File out(1);
  out.close();
  EXPECT_EQ(out.fd(), -1);
  EXPECT_TRUE(isOpen(1));
  EXPECT_TRUE(File(2).closeNoThrow());
  EXPECT_TRUE(isOpen(2));
  File empty;
  EXPECT_EQ(empty.dup().fd(), -1);
}

TEST(File, DescriptorsItMakesAreCloseOnExec) {
  TempDir dir;
  File opened(dir.path + "/f", O_WRONLY | O_CREAT, 0600);
  File temp = File::temporary();
  File dup = opened.dup();
  File dupc = opened.dupCloseOnExec();
  for (int fd : {opened.fd(), temp.fd(), dup.fd(), dupc.fd()}) {
    SCOPED_TRACE(fd);
    EXPECT_TRUE(isCloseOnExec(fd));
  }
  EXPECT_NE(dup.fd(), opened.fd());
  // A temporary file is anonymous and read-write.
  ASSERT_EQ(writeFull(temp.fd(), "abc", 3), 3);
  char buf[3];
  ASSERT_EQ(preadFull(temp.fd(), buf, 3, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_TRUE(dir.entries() == std::vector<std::string>{"f"});
}

TEST(File, OpenFailureNamesPathFlagsAndMode) {
  try {
    File f("/nonexistent/drosk", O_RDONLY);
    FAIL() << "opening a missing path must throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(e.code().category(), std::system_category());
    // rfind with position 0 returns 0 only for a match at the very start. The numbers are octal,
    // and 0666 is the mode used when the caller gives none.
    EXPECT_EQ(std::string(e.what()).rfind("open(\"/nonexistent/drosk\", 0, 00666) failed", 0), 0u)
        << e.what();
  }
  try {
    File f(std::string("/nonexistent/x"), O_WRONLY | O_CREAT, 0640);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("open(\"/nonexistent/x\", 0101, 00640) failed", 0), 0u)
        << e.what();
  }
}

TEST(File, TryLockSeesALockHeldThroughAnotherDescription) {
  TempDir dir;
  const std::string path = dir.path + "/lock";
  File a(path, O_RDWR | O_CREAT, 0600);
  // Opened a second time rather than duplicated: these locks belong to the open file description,
  // so a duplicate would share a's lock and not conflict with it.
  File b(path, O_RDWR);
  a.lock();
  EXPECT_FALSE(b.try_lock());
  EXPECT_FALSE(b.try_lock_shared());
  a.unlock();
  EXPECT_TRUE(b.try_lock_shared());
  EXPECT_TRUE(a.try_lock_shared());
  EXPECT_FALSE(a.try_lock());
  b.unlock_shared();
  a.unlock_shared();
  EXPECT_TRUE(b.try_lock());
  b.unlock();
  File closed;
  EXPECT_THROW(closed.lock(), std::system_error);
}

TEST(FileUtil, NoIntDescriptorsAreCloseOnExec) {
  const int fd = openNoInt("/dev/null", O_RDONLY);
  const int d = dupNoInt(fd);
  int spare = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_FALSE(isCloseOnExec(spare));
  // Replaces the file behind spare and also sets close-on-exec, which a plain dup2 would leave
  // clear.
  EXPECT_EQ(dup2NoInt(fd, spare), spare);
  EXPECT_TRUE(isCloseOnExec(fd));
  EXPECT_TRUE(isCloseOnExec(d));
  EXPECT_TRUE(isCloseOnExec(spare));
  // With equal numbers there is nothing to copy: an open descriptor is returned as it is, a closed
  // one gives EBADF.
  EXPECT_EQ(dup2NoInt(fd, fd), fd);
  EXPECT_EQ(dup2NoInt(12345, 12345), -1);
  EXPECT_EQ(errno, EBADF);
  for (int x : {fd, d, spare}) closeNoInt(x);
}

extern "C" void ignoreSignal(int) {}

TEST(FileUtil, ReadFullSeesNoSignalAndStopsAtEndOfFile) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct sigaction sa {};
  sa.sa_handler = ignoreSignal;  // no SA_RESTART: the read fails with EINTR
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);
  // The signal has to reach the thread blocked in the read, so the writer aims at this thread and
  // not at the process.
  const pthread_t reader = pthread_self();
  std::thread writer([&] {
    // The pauses give the reader time to block: the first signal comes before any data, the second
    // after 5 of the 8 bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)!write(p[1], "hello", 5);
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)!write(p[1], "world!", 6);
    ::close(p[1]);
  });
  char buf[64];
  // The 5 bytes of "hello" and 3 of "world!" make 8, which leaves "ld!" for the next call.
  EXPECT_EQ(readFull(p[0], buf, 8), 8);
  EXPECT_EQ(std::string(buf, 8), "hellowor");
  EXPECT_EQ(readFull(p[0], buf, sizeof(buf)), 3);  // end of file: what was left
  EXPECT_EQ(readFull(p[0], buf, sizeof(buf)), 0);
  writer.join();
  // Restored after the join, as a later SIGUSR1 under the default action would end the process.
  sigaction(SIGUSR1, &old, nullptr);
  ::close(p[0]);
}

TEST(FileUtil, WritevFullTakesMoreIovecsThanOneCallAccepts) {
  File f = File::temporary();
  std::vector<std::string> pieces;
  std::vector<iovec> iov;
  std::string expected;
  // Linux takes at most 1024 iovecs in one call, so 2000 need several. Every seventh piece has no
  // comma.
  for (int i = 0; i < 2000; ++i) pieces.push_back(std::to_string(i) + (i % 7 ? "," : ""));
  for (auto& s : pieces) {
    iov.push_back({s.data(), s.size()});
    expected += s;
  }
  ASSERT_EQ(writevFull(f.fd(), iov.data(), static_cast<int>(iov.size())),
            static_cast<ssize_t>(expected.size()));
  std::string back(expected.size(), '\0');
  ASSERT_EQ(preadFull(f.fd(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, expected);

  // Positional forms read back the same through iovecs.
  std::string a(5, '\0'), b(7, '\0');
  iovec in[] = {{a.data(), a.size()}, {b.data(), b.size()}};
  EXPECT_EQ(preadvFull(f.fd(), in, 2, 2), 12);
  EXPECT_EQ(a + b, expected.substr(2, 12));
}

TEST(FileUtil, PartialVectorWriteLeavesTheRestInTheArray) {
  int p[2];
  // Non-blocking, so that a full pipe gives EAGAIN; nobody reads here, and a blocking write would
  // never return.
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  const int cap = fcntl(p[1], F_SETPIPE_SZ, 4096);
  ASSERT_GE(cap, 4096);
  std::string big(cap + 100, 'x');
  std::string tail = "tail";
  char empty = 0;
  iovec iov[] = {{&empty, 0}, {big.data(), 100}, {big.data() + 100, big.size() - 100},
                 {tail.data(), tail.size()}};
  // The pipe takes cap bytes, then the next call fails with EAGAIN.
  EXPECT_EQ(writevFull(p[1], iov, 4), -1);
  EXPECT_EQ(errno, EAGAIN);
  // With cap 4096, the first 100 bytes and 3996 of the next entry fit. That entry is moved on to
  // big + 4096 with 100 bytes left, and the tail is untouched.
  EXPECT_EQ(iov[2].iov_base, big.data() + cap);
  EXPECT_EQ(iov[2].iov_len, 100u);
  EXPECT_EQ(iov[3].iov_len, 4u);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(FileUtil, TemporaryPathTemplates) {
  using fileutil_detail::getTemporaryFilePathString;
  // Without a temporary directory the file is put beside the target; with one it gets a fixed
  // stem, and a trailing slash is not doubled.
  EXPECT_EQ(getTemporaryFilePathString("/a/b.txt", ""), "/a/b.txt.XXXXXX");
  EXPECT_EQ(getTemporaryFilePathString("/a/b.txt", "/t"), "/t/tempForAtomicWrite.XXXXXX");
  EXPECT_EQ(getTemporaryFilePathString("/a/b.txt", "/t/"), "/t/tempForAtomicWrite.XXXXXX");
}

TEST(FileUtil, AtomicWriteSetsExactPermissionsWhateverTheUmask) {
  TempDir dir;
  const std::string target = dir.path + "/out";
  // This umask would strip the group and other bits from a file created the usual way, so 0644
  // would end as 0600.
  const mode_t oldMask = umask(077);
  struct Case {
    mode_t mode;
    SyncType sync;
  } cases[] = {{0444, SyncType::WITH_SYNC}, {0644, SyncType::WITHOUT_SYNC}, {0755, SyncType::WITH_SYNC}};
  // The first case leaves the target at 0444. Later ones can still replace it, because a rename
  // needs write permission on the folder and not on the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    writeFileAtomic(target, "data" + std::to_string(c.mode), c.mode, c.sync);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(slurp(target), "data" + std::to_string(c.mode));
  }
  umask(oldMask);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
}

TEST(FileUtil, AtomicWriteThroughATemporaryDirectory) {
  TempDir dir, temps;
  for (std::string tempDir : {temps.path, temps.path + "/"}) {
    writeFileAtomic(dir.path + "/t", "x",
                    WriteFileAtomicOptions().setPermissions(0600).setTemporaryDirectory(tempDir));
    EXPECT_EQ(slurp(dir.path + "/t"), "x");
    EXPECT_TRUE(temps.entries().empty());
  }
}

TEST(FileUtil, FailedAtomicWriteKeepsTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir.path + "/keep";
  writeFileAtomic(target, "old");
  // The write step fails (bad address) after the temporary file exists.
  iovec bad{reinterpret_cast<void*>(16), 10};
  // Address 16 is not mapped, so the kernel refuses the write with EFAULT, which the NoThrow form
  // returns as its result.
  EXPECT_EQ(writeFileAtomicNoThrow(target, &bad, 1), EFAULT);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep"});

  // The rename fails: the target is a folder that is not empty.
  const std::string folder = dir.path + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((folder + "/inside").c_str(), 0700), 0);
  try {
    writeFileAtomic(folder, "new");
    FAIL() << "renaming onto a folder must fail";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), std::generic_category());
    EXPECT_EQ(e.code().value(), EISDIR);
    EXPECT_NE(std::string(e.what()).find("writeFileAtomic() failed to update " + folder),
              std::string::npos);
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "keep"}));

  // A temporary directory that does not exist fails at mkstemp.
  EXPECT_EQ(writeFileAtomicNoThrow(target, "x",
                                   WriteFileAtomicOptions().setTemporaryDirectory(dir.path + "/no")),
            ENOENT);
}

}  // namespace
}  // namespace drosk
