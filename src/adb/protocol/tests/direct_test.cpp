// Direct connections (no server) to a stand-in alone: the packet protocol,
// its version and payload negotiation, and key authentication.
#include "adb/protocol/direct.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <tuple>
#include <vector>

#include "adb/protocol/device.h"
#include "adb/protocol/tests/standin_support.h"

namespace qlix_lib::adb::protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = ProtocolError::Kind;
using test_support::ReadyChild;
using test_support::TempDir;
using testing::loopback;

std::uint16_t port_of(const ReadyChild& c) { return c.info["port"].get<std::uint16_t>(); }

// --- a plain stand-in ------------------------------------------------------------------

class AdbProtocolDirect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = testing::start_standin().release(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(standin_->ok()) << standin_->error; }
  static ReadyChild* standin_;
};
ReadyChild* AdbProtocolDirect::standin_ = nullptr;

TEST_F(AdbProtocolDirect, HandshakeShellAndFiles) {
  auto conn = DirectConnection::connect_tcp(loopback(port_of(*standin_)), nullptr);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->banner().kind, "device");
  EXPECT_EQ((*conn)->banner().properties.at("ro.product.model"), "Zelt One");
  EXPECT_EQ((*conn)->version(), kVersionSkipChecksum);
  EXPECT_EQ((*conn)->max_payload(), 256u * 1024);

  // The Device takes over the connection. conn now holds an empty pointer, so the negotiated
  // values have to be read before this line.
  Device dev(std::move(*conn));
  auto r = dev.shell("echo direct; echo err >&2; exit 4");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "direct\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 4);

  TempDir tmp;
  // 300000 bytes exceed the negotiated payload of 262144, so the file cannot travel in a single
  // packet.
  std::string data = testing::pattern_bytes(300000, 5);
  testing::write_file(tmp.path() / "a.bin", data);
  ASSERT_TRUE(dev.push_file(tmp.path() / "a.bin", "/sdcard/a.bin"));
  ASSERT_TRUE(dev.pull_file("/sdcard/a.bin", tmp.path() / "b.bin"));
  EXPECT_EQ(testing::read_file(tmp.path() / "b.bin"), data);

  // Two streams open at once: each gets its own data.
  auto first = dev.transport().open("shell,v2,raw:echo one", Deadline());
  auto second = dev.transport().open("shell,v2,raw:echo two", Deadline());
  ASSERT_TRUE(first && second);
  // Reads until the end of the stream or an error, whichever comes first, and returns what it has.
  // The 5 s cap applies to each read, not to the whole loop.
  auto drain = [](ByteStream& s) {
    std::string all;
    char buf[1024];
    while (true) {
      auto n = s.read(buf, sizeof buf, Deadline().capped(5s));
      if (!n || *n == 0) return all;
      all.append(buf, *n);
    }
  };
  (void)(*first)->write(encode_shell_packet(ShellPacketId::CloseStdin, ""), Deadline());
  (void)(*second)->write(encode_shell_packet(ShellPacketId::CloseStdin, ""), Deadline());
  // Drained in the reverse of the opening order: packets of the first stream that arrive meanwhile
  // must be kept for it and neither dropped nor given to the second.
  std::string two = drain(**second);
  std::string one = drain(**first);
  // The collected bytes still contain shell packet headers around the text, hence a search and not
  // a comparison.
  EXPECT_NE(one.find("one\n"), std::string::npos);
  EXPECT_NE(two.find("two\n"), std::string::npos);
  EXPECT_EQ(one.find("two"), std::string::npos);

  // Refusing one service must leave the connection usable, as the reboot request below still goes
  // through it.
  auto refused = dev.transport().open("no-such-service:", Deadline().capped(5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::Failed);

  // Comes last because a reboot ends the connection.
  ASSERT_TRUE(dev.reboot(RebootKind::Bootloader));
  auto reboots = testing::control(standin_->info["control_port"].get<int>(), {{"op", "get"}, {"path", "reboots"}});
  ASSERT_EQ(reboots["value"].size(), 1u);
  EXPECT_EQ(reboots["value"][0]["mode"], "bootloader");
}

TEST_F(AdbProtocolDirect, AStreamOutlivingItsConnectionFailsCleanly) {
  // The reboot above refuses connections for a moment.
  Result<std::unique_ptr<DirectConnection>> conn = tl::unexpected(ProtocolError(K::Io, "not tried"));
  for (int i = 0; i < 50; ++i) {
    conn = DirectConnection::connect_tcp(loopback(port_of(*standin_)), nullptr);
    if (conn) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(conn) << conn.error().message();
  auto stream = (*conn)->open("shell,v2,raw:sleep 5", Deadline().capped(5s));
  ASSERT_TRUE(stream);
  // The arrow reaches the unique_ptr inside the Result, so this destroys the connection while the
  // stream still exists.
  conn->reset();
  char buf[16];
  auto n = (*stream)->read(buf, sizeof buf, Deadline().capped(1s));
  ASSERT_FALSE(n);
  // Io and not TimedOut: the read has to notice that the connection is gone and not wait out its 1
  // s cap.
  EXPECT_EQ(n.error().kind(), K::Io);
}

// --- first protocol version, legacy shell, small payloads --------------------------------

class AdbProtocolDirectLegacy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new TempDir();
    testing::write_file(fixture_->path() / "old.json", R"({"features": [], "version": 16777216, "maxdata": 4096})");
    standin_ = testing::start_standin({"--fixture", (fixture_->path() / "old.json").string()}).release();
  }
  static void TearDownTestSuite() {
    // The child goes first, as its fixture file lives in the folder that is deleted next.
    delete standin_;
    delete fixture_;
  }
  void SetUp() override { ASSERT_TRUE(standin_->ok()) << standin_->error; }
  static TempDir* fixture_;
  static ReadyChild* standin_;
};
TempDir* AdbProtocolDirectLegacy::fixture_ = nullptr;
ReadyChild* AdbProtocolDirectLegacy::standin_ = nullptr;

TEST_F(AdbProtocolDirectLegacy, ChecksummedSmallPacketsAndRawShell) {
  auto conn = DirectConnection::connect_tcp(loopback(port_of(*standin_)), nullptr);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->version(), kVersionMin);
  EXPECT_EQ((*conn)->max_payload(), 4096u);
  Device dev(std::move(*conn));

  // At 4096 bytes a packet this takes at least 37 packets, since 36 carry only 147456 bytes.
  std::string data = testing::pattern_bytes(150000, 11);
  testing::write_file(fs::path(standin_->info["root"].get<std::string>()) / "sdcard/old.bin", data);
  auto r = dev.shell("cat /sdcard/old.bin; echo tail >&2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, data + "tail\n");  // one stream for both without the shell protocol
  // No status travels without the shell protocol: the command's end is
  // marked, so a failure is one (regression: every command read as done).
  for (const auto& [command, status, out] : std::vector<std::tuple<std::string, int, std::string>>{
           {"rm /sdcard/nope.txt", 1, "rm: /sdcard/nope.txt: No such file or directory\n"},
           {"exit 3", 3, ""},
           {"echo -n partial", 0, "partial"},
       }) {
    SCOPED_TRACE(command);
    auto failed = dev.shell(command);
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ(failed->exit_code, status);
    // The output must match exactly, so the end marker with the status may not show up in it. The
    // "partial" row checks this for output without a final newline, where the marker cannot count
    // on starting a new line.
    EXPECT_EQ(failed->out, out);
  }

  // A blank line opens the device's own shell, as an empty one does
  // (regression: it was wrapped as "( )", no shell line, and read as cut).
  for (const std::string blank : {"", "  "}) {
    SCOPED_TRACE("[" + blank + "]");
    // The pipe serves as the shell's input. The short text fits its buffer, so writing before
    // there is a reader does not block, and closing the write end gives the shell an end of input
    // after "exit 0".
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string typed = "echo typed\nexit 0\n";
    ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(fds[1]);
    std::string shown;
    CallOptions call;
    // Keeps the test from hanging should the interactive shell never end.
    call.timeout = 20s;
    auto ended = dev.shell_stream(blank, {[&](std::string_view d) { shown += d; }, nullptr}, call, fds[0]);
    ::close(fds[0]);
    ASSERT_TRUE(ended) << ended.error().message();
    // The line's answer, past a terminal's echo of it.
    std::erase(shown, '\r');
    // A terminal may echo the typed line, so "typed\n" can occur twice. In "echo typed\ntyped\n"
    // the last match is the answer and the text before it ends in a newline; if the echo were the
    // only match, the text before it would end in "echo " and the check below would fail.
    const size_t answer = shown.rfind("typed\n");
    ASSERT_NE(answer, std::string::npos) << shown;
    EXPECT_FALSE(std::string_view(shown).substr(0, answer).ends_with("echo ")) << shown;
  }

  TempDir tmp;
  // The same 150000 bytes now go up and down through the sync service, which has to split them
  // into small packets as well.
  testing::write_file(tmp.path() / "up.bin", data);
  ASSERT_TRUE(dev.push_file(tmp.path() / "up.bin", "/sdcard/up.bin"));
  auto st = dev.stat("/sdcard/up.bin");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, data.size());
  auto entries = dev.list("/sdcard");
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_NE(std::find_if(entries->begin(), entries->end(), [](const RemoteEntry& e) { return e.name == "up.bin"; }),
            entries->end());
  ASSERT_TRUE(dev.pull_file("/sdcard/up.bin", tmp.path() / "down.bin"));
  EXPECT_EQ(testing::read_file(tmp.path() / "down.bin"), data);
}

// --- authentication ----------------------------------------------------------------------

class AdbProtocolDirectAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    auto known = AdbKey::load_or_create(keys_->path() / "known");
    // An early return leaves known_ and standin_ null. SetUp tests known_ first and stops there,
    // so standin_ is not dereferenced in that case.
    if (!known) return;
    // The copy outlives the local Result, so the tests can pass a pointer to it when they connect.
    known_ = new AdbKey(*known);
    standin_ =
        testing::start_standin({"--auth-key", (keys_->path() / "known" / AdbKey::kPublicFile).string()}).release();
  }
  static void TearDownTestSuite() {
    delete standin_;
    delete known_;
    delete keys_;
  }
  void SetUp() override {
    ASSERT_NE(known_, nullptr);
    ASSERT_TRUE(standin_->ok()) << standin_->error;
  }
  static std::vector<nlohmann::json> auth_events() {
    auto events = testing::control(standin_->info["control_port"].get<int>(), {{"op", "get"}, {"path", "events"}});
    std::vector<nlohmann::json> out;
    for (const auto& e : events["value"]) {
      // value() supplies "" for an entry without an "event" field, where operator[] on a const
      // object may not be used with a missing key.
      if (e.value("event", "") == "auth") out.push_back(e);
    }
    return out;
  }
  static TempDir* keys_;
  static AdbKey* known_;
  static ReadyChild* standin_;
};
TempDir* AdbProtocolDirectAuth::keys_ = nullptr;
AdbKey* AdbProtocolDirectAuth::known_ = nullptr;
ReadyChild* AdbProtocolDirectAuth::standin_ = nullptr;

TEST_F(AdbProtocolDirectAuth, UnknownKeyIsRefusedAfterOfferingIt) {
  auto stranger = AdbKey::generate("stranger@test");
  ASSERT_TRUE(stranger);
  DirectOptions options;
  options.auth_timeout = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto conn = DirectConnection::connect_tcp(loopback(port_of(*standin_)), &*stranger, options);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), K::Unauthorized);
  EXPECT_NE(conn.error().message().find("unauthorized"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The stand-in read our public key (its own parser, so the encoding is
  // understood by a second implementation).
  auto events = auth_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["how"], "public-key offered");
  EXPECT_TRUE(events.back()["key"].is_string());

  // Without a key there is nothing to sign with or to offer, and the result is the same kind of
  // error.
  auto no_key = DirectConnection::connect_tcp(loopback(port_of(*standin_)), nullptr, options);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().kind(), K::Unauthorized);
}

TEST_F(AdbProtocolDirectAuth, KnownKeySignsInAndRunsCommands) {
  auto conn = DirectConnection::connect_tcp(loopback(port_of(*standin_)), known_);
  ASSERT_TRUE(conn) << conn.error().message();
  auto events = auth_events();
  ASSERT_FALSE(events.empty());
  // The signature being the last entry shows that a known key gets in without its public half
  // being offered.
  EXPECT_EQ(events.back()["how"], "signature");
  Device dev(std::move(*conn));
  auto r = dev.shell("getprop ro.serialno");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "ZT01A0000042\n");
}

// A device that asks for AUTH and accepts a key the user allows: the first
// connection with a key it has never seen signs, is asked again, offers the
// public key and gets in; the next one signs in with the same key at once.
// The same services then run over the direct link, with no server anywhere.
TEST(AdbProtocolDirectAuthNewKey, UnknownKeyIsOfferedAcceptedThenKnown) {
  auto standin = testing::start_standin({"--auth-accept-new"});
  ASSERT_TRUE(standin->ok()) << standin->error;
  TempDir keys;
  auto key = AdbKey::load_or_create(keys.path() / "host");
  ASSERT_TRUE(key) << key.error().message();
  const int control_port = standin->info["control_port"].get<int>();
  auto auth_events = [&] {
    std::vector<std::string> out;
    auto events = testing::control(control_port, {{"op", "get"}, {"path", "events"}});
    for (const auto& e : events["value"]) {
      if (e.value("event", "") == "auth") out.push_back(e["how"].get<std::string>());
    }
    return out;
  };

  auto first = DirectConnection::connect_tcp(loopback(port_of(*standin)), &*key);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(auth_events(), (std::vector<std::string>{"public-key offered", "public-key accepted"}));
  // Closes the first connection, so that the next one has to authenticate by itself.
  first->reset();

  auto again = DirectConnection::connect_tcp(loopback(port_of(*standin)), &*key);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(auth_events().back(), "signature");

  Device dev(std::move(*again));
  auto r = dev.shell("getprop ro.serialno; echo oops >&2; exit 2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "ZT01A0000042\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code, 2);
  TempDir tmp;
  // One byte more than a 64 KiB sync chunk, so the transfer needs a second one.
  const std::string data = testing::pattern_bytes(65537, 9);
  testing::write_file(tmp.path() / "up.bin", data);
  ASSERT_TRUE(dev.push_file(tmp.path() / "up.bin", "/sdcard/up.bin"));
  auto st = dev.stat("/sdcard/up.bin");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, data.size());
  ASSERT_TRUE(dev.pull_file("/sdcard/up.bin", tmp.path() / "down.bin"));
  EXPECT_EQ(testing::read_file(tmp.path() / "down.bin"), data);
}

// --- a stand-in that never answers -----------------------------------------------------------

TEST(AdbProtocolDirectOffline, SilentDeviceIsOffline) {
  auto standin = testing::start_standin({"--fault", "offline"});
  ASSERT_TRUE(standin->ok()) << standin->error;
  DirectOptions options;
  // The TCP connection succeeds but no packet follows, so this limit decides when the handshake
  // gives up. The result must be Offline, not TimedOut.
  options.handshake_timeout = 400ms;
  auto conn = DirectConnection::connect_tcp(loopback(port_of(*standin)), nullptr, options);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), K::Offline);
  EXPECT_NE(conn.error().message().find("offline"), std::string::npos);
}

// --- protocol corners with a scripted link ----------------------------------------------------

// Plays the device side from a script: each packet we send is recorded, and
// the next scripted packets are handed out on receive.
class ScriptedLink final : public PacketLink {
 public:
  // The first three header words and the payload of a packet the host sent. arg0 holds the
  // sender's stream id and arg1 the receiver's, so in an OKAY from the host arg0 is the host's own
  // id.
  struct Out {
    std::uint32_t command, arg0, arg1;
    std::string payload;
  };
  std::deque<std::string> to_host;  // encoded packets (header + payload)
  // Belongs to the test and not to the link: the link is moved into the connection, while the test
  // goes on reading the log. The vector must outlive the link.
  std::vector<Out>* sent;

  explicit ScriptedLink(std::vector<Out>* log) : sent(log) {}
  void queue(std::uint32_t cmd, std::uint32_t a0, std::uint32_t a1, std::string data, bool checksum = true,
             int corrupt = 0) {
    std::string h = encode_packet_header(cmd, a0, a1, data, checksum);
    // The header has six 32-bit words, with the checksum in bytes 16 to 19. Flipping one bit there
    // leaves the command, the length at 12 and the magic at 20 intact, so the checksum alone is
    // wrong.
    if (corrupt) h[16] ^= 1;
    to_host.push_back(h + data);
  }
  Result<void> send(std::string_view header, std::string_view payload, const Deadline&) override {
    // The words are little-endian and lie at the offsets 0, 4 and 8.
    sent->push_back({read_u32le(header.data()), read_u32le(header.data() + 4), read_u32le(header.data() + 8),
                     std::string(payload)});
    return {};
  }
  Result<Packet> receive(std::uint32_t max_payload, const Deadline&) override {
    // An exhausted script gives an error at once where a real device would keep the host waiting,
    // so a test that asks for too many packets fails and does not hang.
    if (to_host.empty()) return tl::unexpected(ProtocolError(K::Io, "script ended"));
    std::string p = to_host.front();
    to_host.pop_front();
    auto h = decode_packet_header(p.data(), max_payload);
    if (!h) return tl::unexpected(h.error());
    // The payload is passed on without comparing it with the checksum; finding a mismatch is left
    // to the connection under test.
    return Packet{*h, p.substr(kPacketHeaderSize)};
  }
  std::string describe() const override { return "scripted device"; }
  void close() override {}
};

TEST(AdbProtocolDirectScripted, InterleavedStreamsChecksumsAndRefusals) {
  std::vector<ScriptedLink::Out> sent;
  auto link = std::make_unique<ScriptedLink>(&sent);
  // establish() takes the unique_ptr, so this plain pointer is for filling the script before that
  // call.
  ScriptedLink* script = link.get();
  // The script names the host's stream ids in advance: the first open() must use 1 and the second
  // 2. 77 and 90 are ids picked for the device side.
  script->queue(kCmdCnxn, kVersionMin, 4096, "device::features=shell_v2");
  // OPEN of stream 1 accepted; the device opens a stream to us; stream 1
  // gets data; OPEN of stream 2 refused.
  script->queue(kCmdOkay, 77, 1, "");
  script->queue(kCmdOpen, 90, 0, "tcp:1234");
  script->queue(kCmdWrte, 77, 1, "abc");
  script->queue(kCmdClse, 0, 2, "");
  script->queue(kCmdWrte, 77, 1, "def");
  script->queue(kCmdClse, 77, 1, "");

  auto conn = DirectConnection::establish(std::move(link), nullptr);
  ASSERT_TRUE(conn) << conn.error().message();
  // Signing on sends a single packet and reads no further than the device's CNXN, so the stream
  // packets remain queued.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, kCmdCnxn);
  EXPECT_EQ(sent[0].payload, host_banner());

  auto one = (*conn)->open("exec:x", Deadline());
  ASSERT_TRUE(one) << one.error().message();
  // open() returns on the OKAY for its stream. The device's own OPEN is still in the queue at this
  // point, so no refusal follows in the log yet.
  EXPECT_EQ(sent.back().command, kCmdOpen);
  // The service name is sent with its terminating NUL as part of the payload.
  EXPECT_EQ(sent.back().payload, std::string("exec:x") + '\0');
  char buf[8];
  // On the way to "abc" this read has to handle the device's OPEN and refuse it.
  auto n = (*one)->read(buf, sizeof buf, Deadline());
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  // Our refusal of the device's OPEN, then the OKAY for "abc".
  bool refused_open = false;
  // A CLSE with 90 as the receiver is the answer to the device's OPEN.
  for (const auto& s : sent) refused_open |= s.command == kCmdClse && s.arg1 == 90;
  EXPECT_TRUE(refused_open);

  // The next scripted packet is a CLSE for stream 2, which refuses the open. Stream 1 must be
  // unaffected and still deliver "def" afterwards.
  auto two = (*conn)->open("exec:y", Deadline());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind(), K::Failed);

  n = (*one)->read(buf, sizeof buf, Deadline());
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "def");
  n = (*one)->read(buf, sizeof buf, Deadline());
  ASSERT_TRUE(n);
  // A CLSE from the device reads as zero bytes, the normal end of a stream, and not as an error.
  EXPECT_EQ(*n, 0u);
  // The first protocol version: everything we sent carries its checksum.
  size_t okays = 0;
  for (const auto& s : sent) okays += s.command == kCmdOkay && s.arg0 == 1 && s.arg1 == 77;
  // One OKAY for "abc" and one for "def": each WRTE is acknowledged once, from our stream 1 to the
  // device's 77.
  EXPECT_EQ(okays, 2u);

  // A corrupted checksum ends the connection.
  std::vector<ScriptedLink::Out> sent2;
  auto bad = std::make_unique<ScriptedLink>(&sent2);
  bad->queue(kCmdCnxn, kVersionMin, 4096, "device::");
  bad->queue(kCmdOkay, 5, 1, "");
  // The bad checksum matters because kVersionMin was negotiated; from kVersionSkipChecksum on,
  // payload checksums are not checked.
  bad->queue(kCmdWrte, 5, 1, "payload", true, 1);
  auto conn2 = DirectConnection::establish(std::move(bad), nullptr);
  ASSERT_TRUE(conn2);
  auto s = (*conn2)->open("exec:z", Deadline());
  ASSERT_TRUE(s);
  auto r = (*s)->read(buf, sizeof buf, Deadline());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Protocol);
  // The error is not confined to the stream that met it: the connection must refuse new streams as
  // well.
  EXPECT_FALSE((*conn2)->open("exec:again", Deadline()));

  // A device asking for TLS.
  std::vector<ScriptedLink::Out> sent3;
  auto tls = std::make_unique<ScriptedLink>(&sent3);
  // The device answers with STLS in place of CNXN. The handshake must end with a Protocol error,
  // as there is no connection without a CNXN.
  tls->queue(kCmdStls, 0x01000000, 0, "");
  auto conn3 = DirectConnection::establish(std::move(tls), nullptr);
  ASSERT_FALSE(conn3);
  EXPECT_EQ(conn3.error().kind(), K::Protocol);
}

}  // namespace
}  // namespace qlix_lib::adb::protocol
