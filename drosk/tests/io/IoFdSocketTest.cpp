#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "IoLoopTestUtil.h"
#include "IoSocketTestUtil.h"
#include "drosk/io/async/IoFdSocket.h"
#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/logging/LoggerRegistry.h"

namespace drosk {
namespace {

using test::loopUntil;
using test::Recorder;
using test::WriteTag;

ino_t inodeOf(int fd) {
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

FdBundle::ToSendFds pipeFiles(std::size_t n, std::vector<ino_t>* inodes) {
  FdBundle::ToSendFds out;
  while (out.size() < n) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    for (int fd : p) {
      if (out.size() < n) {
        inodes->push_back(inodeOf(fd));
        out.push_back(std::make_shared<const File>(fd, true));
      } else {
        ::close(fd);
      }
    }
  }
  return out;
}

struct FdPair {
  IoLoop loop;
  IoFdSocket::UniquePtr a{nullptr, nullptr};
  IoFdSocket::UniquePtr b{nullptr, nullptr};
  FdPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    a = IoFdSocket::newSocket(&loop, NetworkSocket(sv[0]));
    b = IoFdSocket::newSocket(&loop, NetworkSocket(sv[1]));
  }
};

// Collects the texts of the messages at or above a level (errors and
// warnings unless told) logged while it is attached, through the root
// category, which every category reaches; it alone sees them.
class LogCapture : public LogHandler {
 public:
  static std::shared_ptr<LogCapture> attach(LogLevel minLevel = LogLevel::WARN) {
    auto capture = std::make_shared<LogCapture>();
    capture->minLevel_ = minLevel;
    auto& registry = LoggerRegistry::get();
    auto* root = registry.getCategory("");
    capture->saved_ = root->getHandlers();
    capture->savedLevel_ = root->getLevel();
    if (minLevel < capture->savedLevel_) registry.setLevel(root, minLevel, false);
    root->replaceHandlers({capture});
    return capture;
  }
  void detach() {
    auto& registry = LoggerRegistry::get();
    auto* root = registry.getCategory("");
    registry.setLevel(root, savedLevel_, false);
    root->replaceHandlers(saved_);
  }
  void handleMessage(const LogMessage& m, const LogCategory*) override {
    if (m.getLevel() >= minLevel_) texts.push_back(m.getMessage());
  }
  void flush() override {}
  LogHandlerConfig getConfig() const override { return LogHandlerConfig("capture"); }
  std::vector<std::string> texts;

 private:
  std::vector<std::shared_ptr<LogHandler>> saved_;
  LogLevel minLevel_ = LogLevel::WARN;
  LogLevel savedLevel_ = LogLevel::INFO;
};

TEST(FdBundle, MisuseIsLogged) {
  auto capture = LogCapture::attach();
  FdBundle empty;
  empty.setFdSocketSeqNumOnce(4);
  empty.getFdSocketSeqNum();
  detail::addFdBundleSeqNum(-1, 1);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  FdBundle::ReceivedFds files;
  files.emplace_back(p[0], true);
  files.emplace_back(p[1], true);
  FdBundle received(std::move(files));
  FdBundle copy;
  copy.cloneToSendFromOrDfatal(received);
  received.releaseToSendAndSeqNum();
  FdPair pair;
  FdBundle nothing;
  EXPECT_EQ(pair.a->injectSocketSeqNumIntoFdsToSend(&nothing), FdBundle::kNoSeqNum);
  pair.a->setReadAncillaryDataCB(nullptr);
  pair.a->setSendMsgParamCB(nullptr);
  capture->detach();
  EXPECT_EQ(capture->texts, (std::vector<std::string>{
                                "Cannot set sequence number on empty FdBundle",
                                "Cannot query sequence number of empty FdBundle",
                                "Inputs must be nonnegative, got -1 + 1",
                                "FdBundle was in 'received' state, not cloning",
                                "releaseToSendAndSeqNum discarded received FDs",
                                "Cannot inject sequence number into empty SocketFDs",
                                "IoFdSocket::setReadAncillaryDataCB is forbidden",
                                "IoFdSocket::setSendMsgParamCB is forbidden",
                            }));
}

TEST(IoFdSocket, AControlMessageThatIsNotDescriptorsIsReportedAndFailsTheRead) {
  // With SO_PASSCRED the kernel adds the sender's credentials to every
  // message: a control message of another type.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  IoLoop loop;
  auto sock = IoFdSocket::newSocket(&loop, NetworkSocket(sv[1]));
  Recorder reader;
  sock->setReadCB(&reader);
  auto capture = LogCapture::attach();
  ASSERT_EQ(::send(sv[0], "x", 1, 0), 1);
  const bool failed = loopUntil(loop, [&] { return reader.has("read err"); });
  capture->detach();
  ASSERT_TRUE(failed);
  EXPECT_STREQ(reader.errors.back().what(),
               IoSocketException(IoSocketException::INTERNAL_ERROR, "Failed to read FDs from msghdr.msg_control").what());
  EXPECT_EQ(capture->texts, std::vector<std::string>{"Unexpected cmsg_type=" + std::to_string(SCM_CREDENTIALS)});
  ::close(sv[0]);
}

TEST(FdBundle, SeqNumArithmeticAndStates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t a, b, sum;
  } cases[] = {{0, 3, 3}, {3, 2, 5}, {kMax, 1, 0}, {kMax, 2, 1}, {kMax - 1, 1, kMax},
               {-1, 1, -1}, {1, -1, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::addFdBundleSeqNum(c.a, c.b), c.sum) << c.a << " + " << c.b;
  }

  FdBundle empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.setFdSocketSeqNumOnce(4));
  EXPECT_EQ(empty.getFdSocketSeqNum(), FdBundle::kNoSeqNum);
  EXPECT_TRUE(FdBundle(FdBundle::ToSendFds{}).empty());

  // A received bundle is not sent and not cloned; its descriptors close.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  FdBundle::ReceivedFds files;
  files.emplace_back(p[0], true);
  files.emplace_back(p[1], true);
  FdBundle received(std::move(files));
  EXPECT_EQ(received.size(), 2u);
  FdBundle copy;
  copy.cloneToSendFromOrDfatal(received);
  EXPECT_TRUE(copy.empty());
  EXPECT_FALSE(received.releaseToSendAndSeqNum().has_value());
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(received.releaseReceived(), "'std::get_if<ReceivedPair>\\(ptr_.get\\(\\)\\)' Must be non NULL");

  std::vector<ino_t> inodes;
  FdBundle toSend(pipeFiles(2, &inodes));
  toSend.setFdSocketSeqNumOnce(7);
  copy.cloneToSendFromOrDfatal(toSend);
  EXPECT_EQ(copy.getFdSocketSeqNum(), 7);
  auto released = copy.releaseToSendAndSeqNum();
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->second, 7);
  EXPECT_EQ(released->first.size(), 2u);
  EXPECT_EQ(toSend.size(), 2u);  // the clone shared, it did not take
}

TEST(IoFdSocket, BundlesCrossASocketpairWithTheirNumbers) {
  Recorder reader;
  std::vector<std::string> log;
  WriteTag w1(&log, "w1"), w2(&log, "w2");
  FdPair p;
  std::vector<ino_t> inodes;
  FdBundle first(pipeFiles(3, &inodes));
  FdBundle second(pipeFiles(2, &inodes));
  EXPECT_EQ(p.a->injectSocketSeqNumIntoFdsToSend(&first), 0);
  EXPECT_EQ(p.a->injectSocketSeqNumIntoFdsToSend(&second), 3);
  FdBundle none;
  EXPECT_EQ(p.a->injectSocketSeqNumIntoFdsToSend(&none), -1);

  p.b->setReadCB(&reader);
  p.a->writeChainWithFds(&w1, IoChunk::copyBuffer(std::string("one")), std::move(first));
  p.a->writeChainWithFds(&w2, IoChunk::copyBuffer(std::string("two")), std::move(second));
  EXPECT_EQ(p.a->getSendSeqNum(), 5);
  ASSERT_TRUE(loopUntil(p.loop, [&] { return reader.received.size() == 6; }));
  EXPECT_EQ(log, (std::vector<std::string>{"w1 ok", "w2 ok"}));
  EXPECT_EQ(reader.received, "onetwo");

  ASSERT_EQ(p.b->receivedBundleCount(), 2u);
  std::vector<ino_t> got;
  std::vector<std::int64_t> seqNums;
  for (int i = 0; i < 2; ++i) {
    FdBundle bundle = p.b->popNextReceivedFds();
    seqNums.push_back(bundle.getFdSocketSeqNum());
    for (auto& f : bundle.releaseReceived()) {
      EXPECT_TRUE(test::isCloseOnExec(f.fd()));
      got.push_back(inodeOf(f.fd()));
    }
  }
  EXPECT_EQ(seqNums, (std::vector<std::int64_t>{0, 3}));
  EXPECT_EQ(got, inodes);
  EXPECT_TRUE(p.b->popNextReceivedFds().empty());
}

TEST(IoFdSocket, DescriptorsSentAndReceivedAreLoggedAtVerboseLevel4) {
  Recorder reader;
  std::vector<std::string> log;
  WriteTag w(&log, "w");
  FdPair p;
  std::vector<ino_t> inodes;
  FdBundle bundle(pipeFiles(2, &inodes));
  ASSERT_EQ(p.a->injectSocketSeqNumIntoFdsToSend(&bundle), 0);
  p.b->setReadCB(&reader);
  auto capture = LogCapture::attach(logging::verboseLevel(4));
  p.a->writeChainWithFds(&w, IoChunk::copyBuffer(std::string("xy")), std::move(bundle));
  const bool got = loopUntil(p.loop, [&] { return reader.received.size() == 2; });
  capture->detach();
  ASSERT_TRUE(got);
  const auto has = [&](const std::string& needle) {
    for (const auto& t : capture->texts)
      if (t.find(needle) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has(", getAncillaryData() sending 2 FDs")) << testing::PrintToString(capture->texts);
  EXPECT_TRUE(has(", enqueueFdsFromAncillaryData() got 2 FDs with seq num 0, prev queue size 0"))
      << testing::PrintToString(capture->texts);
  EXPECT_EQ(p.b->popNextReceivedFds().size(), 2u);
}

TEST(IoFdSocket, RefusedBundlesFailTheWrite) {
  struct Case {
    const char* name;
    bool emptyChain;
    int order;  // which bundle is written: 0 first, 1 second (out of turn), 2 unnumbered
    const char* text;
    std::int64_t sendSeqAfter;
  } cases[] = {
      {"no data byte", true, 0, "Cannot send FDs without at least 1 data byte", 0},
      {"out of turn", false, 1, "SeqNum of FDs did not match that of socket: 3 vs 0", 0},
      {"no number", false, 2, "Sequence number must be set to send FDs", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    WriteTag w(&log, "w");
    FdPair p;
    std::vector<ino_t> inodes;
    FdBundle first(pipeFiles(3, &inodes));
    FdBundle second(pipeFiles(2, &inodes));
    FdBundle unnumbered(pipeFiles(1, &inodes));
    p.a->injectSocketSeqNumIntoFdsToSend(&first);
    p.a->injectSocketSeqNumIntoFdsToSend(&second);
    FdBundle* pick[] = {&first, &second, &unnumbered};
    auto chain = c.emptyChain ? IoChunk::create(8) : IoChunk::copyBuffer(std::string("x"));
    p.a->writeChainWithFds(&w, std::move(chain), std::move(*pick[c.order]));
    EXPECT_EQ(log, std::vector<std::string>{"w err 6"});
    EXPECT_EQ(p.a->getSendSeqNum(), c.sendSeqAfter);
    EXPECT_EQ(p.a->getState(), IoSocket::StateEnum::Error);
  }
}

// A bundle is tied to where it arrived in the byte stream. Messages "one"
// (bytes 3-5, two descriptors) and "two" (bytes 9-11, one descriptor), each
// after three bytes without any: a message's bundle is the one under its
// number that came no later than the message's first byte, else the one
// that came with that byte; never one that came later, nor an earlier one
// under another number, whatever order the messages ask in.
TEST(IoFdSocket, AMessagesBundleIsTheOneThatCameWithItsBytes) {
  struct Pop {
    std::uint64_t offset;
    std::int64_t seqNum;
    int expected;  // 0 "one"'s bundle, 1 "two"'s, -1 none
  };
  struct Case {
    const char* name;
    std::vector<Pop> pops;
  };
  const std::vector<Case> cases = {
      {"the later message first", {{9, 2, 1}, {3, 0, 0}, {3, 0, -1}}},
      {"numbers that match no bundle", {{3, 2, 0}, {9, 5, 1}, {9, 2, -1}}},
      {"past the last read", {{100, 99, -1}, {12, 2, 1}, {40, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder reader;
    std::vector<std::string> log;
    WriteTag w0(&log, "w0"), w1(&log, "w1"), w2(&log, "w2"), w3(&log, "w3");
    FdPair p;
    std::vector<ino_t> inodes;
    FdBundle first(pipeFiles(2, &inodes));
    FdBundle second(pipeFiles(1, &inodes));
    EXPECT_EQ(p.a->injectSocketSeqNumIntoFdsToSend(&first), 0);
    EXPECT_EQ(p.a->injectSocketSeqNumIntoFdsToSend(&second), 2);
    p.a->writeChain(&w0, IoChunk::copyBuffer(std::string("xxx")));
    p.a->writeChainWithFds(&w1, IoChunk::copyBuffer(std::string("one")), std::move(first));
    p.a->writeChain(&w2, IoChunk::copyBuffer(std::string("pad")));
    p.a->writeChainWithFds(&w3, IoChunk::copyBuffer(std::string("two")), std::move(second));
    p.b->setReadCB(&reader);
    ASSERT_TRUE(loopUntil(p.loop, [&] { return reader.received.size() == 12; }));
    EXPECT_EQ(reader.received, "xxxonepadtwo");
    ASSERT_EQ(p.b->receivedBundleCount(), 2u);
    for (const Pop& pop : c.pops) {
      SCOPED_TRACE("offset " + std::to_string(pop.offset) + ", number " + std::to_string(pop.seqNum));
      FdBundle got = p.b->popReceivedFdsOfMessageAt(pop.offset, pop.seqNum);
      if (pop.expected < 0) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_FALSE(got.empty());
      const std::vector<ino_t> want = pop.expected == 0 ? std::vector<ino_t>(inodes.begin(), inodes.begin() + 2)
                                                        : std::vector<ino_t>(inodes.begin() + 2, inodes.end());
      EXPECT_EQ(got.getFdSocketSeqNum(), pop.expected == 0 ? 0 : 2);
      std::vector<ino_t> have;
      for (auto& f : got.releaseReceived()) have.push_back(inodeOf(f.fd()));
      EXPECT_EQ(have, want);
    }
  }
}

TEST(IoFdSocket, LargeWriteSendsTheDescriptorsOnceWithTheFirstBytes) {
  Recorder reader;
  reader.bufferSize = sizeof(reader.buf);
  std::vector<std::string> log;
  WriteTag w(&log, "w");
  FdPair p;
  std::vector<ino_t> inodes;
  FdBundle bundle(pipeFiles(2, &inodes));
  p.a->injectSocketSeqNumIntoFdsToSend(&bundle);
  const std::string big(4 << 20, 'b');
  p.a->writeChainWithFds(&w, IoChunk::copyBuffer(big), std::move(bundle));
  p.b->setReadCB(&reader);
  ASSERT_TRUE(loopUntil(p.loop, [&] { return reader.received.size() == big.size(); }));
  EXPECT_EQ(log, std::vector<std::string>{"w ok"});
  ASSERT_EQ(p.b->receivedBundleCount(), 1u);
  EXPECT_EQ(p.b->popNextReceivedFds().size(), 2u);
}

// A peer written in Python: one bundle per message, also when a message
// carries its descriptors in two control messages; a message with more
// descriptors than the buffer holds fails the read and leaves none open.
TEST(IoFdSocket, PythonPeerSendsDescriptors) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::fcntl(sv[1], F_SETFD, 0), 0);  // the child's end
  const std::string script =
      "import socket,os,sys,array\n"
      "s=socket.socket(fileno=int(sys.argv[1]))\n"
      "r,w=os.pipe()\n"
      "socket.send_fds(s,[b'a'],[r,w])\n"
      "socket.send_fds(s,[b'b'],[r])\n"
      "R=lambda l:(socket.SOL_SOCKET,socket.SCM_RIGHTS,array.array('i',l).tobytes())\n"
      "s.sendmsg([b'c'],[R([r,w]),R([w])])\n"
      "s.recv(1)\n"
      "s.sendmsg([b'd'],[R([r]*253)])\n"
      "s.recv(1)\n";
  const std::string path = ::testing::TempDir() + "/fd_peer.py";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  const std::string cmd = std::string(QLIX_PYTHON) + " " + path + " " + std::to_string(sv[1]);
  FILE* py = ::popen(cmd.c_str(), "r");
  ASSERT_NE(py, nullptr);
  ::close(sv[1]);

  Recorder reader;
  IoLoop loop;
  ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
  auto sock = IoFdSocket::newSocket(&loop, NetworkSocket(sv[0]));
  sock->setReadCB(&reader);
  ASSERT_TRUE(loopUntil(loop, [&] { return reader.received.size() == 3; }));
  EXPECT_EQ(reader.received, "abc");
  std::vector<std::size_t> sizes;
  std::vector<std::int64_t> seqNums;
  while (sock->receivedBundleCount() > 0) {
    FdBundle b = sock->popNextReceivedFds();
    sizes.push_back(b.size());
    seqNums.push_back(b.getFdSocketSeqNum());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 3}));
  EXPECT_EQ(seqNums, (std::vector<std::int64_t>{0, 2, 3}));

  const std::set<int> before = test::openFds();
  ASSERT_EQ(::send(sv[0], "x", 1, 0), 1);
  ASSERT_TRUE(loopUntil(loop, [&] { return reader.has("read err"); }));
  EXPECT_STREQ(reader.errors.back().what(),
               IoSocketException(IoSocketException::INTERNAL_ERROR,
                                 "Got MSG_CTRUNC because the `IoFdSocket` buffer was too small")
                   .what());
  // The failed socket closed its own descriptor, whose number the listing
  // may now use itself.
  const std::set<int> after = test::openFds();
  for (int fd : after) {
    if (!before.count(fd)) ADD_FAILURE() << "stray descriptor " << fd << " -> " << test::fdTarget(fd);
  }
  ::pclose(py);
}


// Sends one message with `count` copies of one descriptor over a raw
// socket (each copy arrives as a descriptor of its own).
void sendCopies(int fd, const std::string& bytes, int count) {
  const int copied = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<int> fds(std::size_t(count), copied);
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  EXPECT_EQ(::sendmsg(fd, &msg, MSG_NOSIGNAL), ssize_t(bytes.size()));
  ::close(copied);
}

struct RawPair {
  IoLoop loop;
  int peer = -1;
  IoFdSocket::UniquePtr sock{nullptr, nullptr};
  RawPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    peer = sv[1];
    sock = IoFdSocket::newSocket(&loop, NetworkSocket(sv[0]));
  }
  ~RawPair() {
    sock.reset();
    ::close(peer);
  }
};

// A bundle can go only to a message that began in its read or later, up to
// where the next bundle's read ends, or up to a message that claimed a
// later-numbered bundle; once everything before that point has been seen,
// it is closed unless a message still settling may claim it.
TEST(IoFdSocket, ABundleNoMessageCanClaimAnyMoreIsClosed) {
  Recorder reader;
  RawPair p;
  p.sock->setReadCB(&reader);
  sendCopies(p.peer, "xxxone", 2);
  ASSERT_TRUE(loopUntil(p.loop, [&] { return reader.received.size() == 6; }));
  sendCopies(p.peer, "padtwo", 3);
  ASSERT_TRUE(loopUntil(p.loop, [&] { return reader.received.size() == 12; }));
  sendCopies(p.peer, "three", 4);
  ASSERT_TRUE(loopUntil(p.loop, [&] { return reader.received.size() == 17; }));
  ASSERT_EQ(p.sock->receivedFdCount(), 9u);
  const std::size_t before = test::openFds().size();
  auto none = [](std::uint64_t, std::uint64_t) { return false; };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
  auto settling = [&](std::uint64_t start, std::uint64_t end) {
    asked.emplace_back(start, end);
    return start <= 4 && 4 < end;
  };
  // The first bundle's write may go on until the second bundle's read ends.
  EXPECT_EQ(p.sock->closeUnclaimableFds(11, none), 0u);
  // A message that began at 4 still settles.
  EXPECT_EQ(p.sock->closeUnclaimableFds(12, settling), 0u);
  EXPECT_EQ(asked, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 12}}));
  EXPECT_EQ(p.sock->closeUnclaimableFds(12, none), 2u);
  EXPECT_EQ(p.sock->receivedFdCount(), 7u);
  EXPECT_EQ(test::openFds().size(), before - 2);
  // The third bundle claimed by the message at 14: the second can go only
  // to a message before it.
  FdBundle third = p.sock->popReceivedFdsOfMessageAt(14, 5);
  EXPECT_EQ(third.size(), 4u);
  EXPECT_EQ(p.sock->closeUnclaimableFds(13, none), 0u);
  EXPECT_EQ(p.sock->closeUnclaimableFds(14, none), 3u);
  EXPECT_EQ(p.sock->receivedFdCount(), 0u);
}

// Descriptors held unclaimed past the socket's bound fail the read that
// brings them, with an error naming the bound's setting, and close.
TEST(IoFdSocket, DescriptorsPastTheUnclaimedBoundFailTheRead) {
  Recorder reader;
  RawPair p;
  p.sock->setUnclaimedFdLimit(5, "the_setting");
  p.sock->setReadCB(&reader);
  sendCopies(p.peer, "a", 3);
  ASSERT_TRUE(loopUntil(p.loop, [&] { return reader.received.size() == 1; }));
  EXPECT_EQ(p.sock->receivedFdCount(), 3u);
  const std::size_t before = test::openFds().size();
  sendCopies(p.peer, "b", 3);
  ASSERT_TRUE(loopUntil(p.loop, [&] { return reader.has("read err"); }));
  const std::string text = reader.errors.back().what();
  EXPECT_NE(text.find("the limit of 5 (the_setting)"), std::string::npos) << text;
  EXPECT_EQ(p.sock->receivedFdCount(), 3u);
  // The failed socket closed its own descriptor too.
  EXPECT_LE(test::openFds().size(), before);
}

// A message truncated because this process's descriptor table is full
// says so, not that the control buffer was too small.
TEST(IoFdSocket, ATruncatedMessageNamesAFullDescriptorTable) {
  Recorder reader;
  RawPair p;
  p.sock->setReadCB(&reader);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::set<int> open = test::openFds();
  // Room for three more descriptors: the third free number is the last
  // one below the limit.
  int number = 0;
  for (int free = 0;; ++number) {
    if (!open.count(number) && ++free == 3) break;
  }
  rlimit lowered = saved;
  lowered.rlim_cur = rlim_t(number + 1);
  sendCopies(p.peer, "x", 10);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const bool failed = loopUntil(p.loop, [&] { return reader.has("read err"); });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(failed);
  const std::string text = reader.errors.back().what();
  EXPECT_NE(text.find("descriptor table is full"), std::string::npos) << text;
  EXPECT_EQ(text.find("buffer was too small"), std::string::npos) << text;
  EXPECT_EQ(p.sock->receivedFdCount(), 0u);
}

}  // namespace
}  // namespace drosk
