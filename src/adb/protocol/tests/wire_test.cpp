#include "adb/protocol/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlix_lib::adb::protocol {
namespace {

using namespace std::string_literals;

TEST(AdbProtocolWire, RequestFramingUsesFourHexDigits) {
  EXPECT_EQ(*encode_request("host:version"), "000chost:version");
  EXPECT_EQ(*encode_request(""), "0000");
  EXPECT_EQ(encode_request(std::string(kMaxRequestSize, 'x'))->substr(0, 4), "ffff");
  auto too_long = encode_request(std::string(kMaxRequestSize + 1, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ProtocolError::Kind::InvalidArgument);

  struct Case {
    std::string text;
    std::optional<size_t> value;
  } cases[] = {{"0000", 0},
               {"001f", 31},
               {"001F", 31},
               {"ffff", 65535},
               {"00g0", std::nullopt},
               {"123", std::nullopt},
               {"12345", std::nullopt},
               {" 123", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hex_length(c.text), c.value);
  }
}

TEST(AdbProtocolWire, DeviceListShortForm) {
  auto list = parse_device_list(
      "R3CN90\tdevice\r\n127.0.0.1:5555\toffline\n\nbroken-line\nemu\tno permissions (x); see [y]", false);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].serial, "R3CN90");
  EXPECT_EQ(list[0].state, "device");
  EXPECT_EQ(list[1].serial, "127.0.0.1:5555");
  EXPECT_EQ(list[1].state, "offline");
  EXPECT_EQ(list[2].state, "no permissions (x); see [y]");
  EXPECT_TRUE(parse_device_list("", false).empty());
}

TEST(AdbProtocolWire, DeviceListLongForm) {
  struct Case {
    std::string line;
    DeviceInfo want;
  } cases[] = {
      {"127.0.0.1:40123        device product:zelt_one model:Zelt_One device:zelt transport_id:3",
       {"127.0.0.1:40123", "device", "zelt_one", "Zelt_One", "zelt", "", 3}},
      {"1WMHH81ABC             device usb:1-1.2 product:p model:m device:d transport_id:12",
       {"1WMHH81ABC", "device", "p", "m", "d", "1-1.2", 12}},
      {"1WMHH81ABC             unauthorized usb:1-1 transport_id:4",
       {"1WMHH81ABC", "unauthorized", "", "", "", "1-1", 4}},
      {"2833x                  no permissions (missing udev rules?); see [http://d.example/x] usb:3-1 transport_id:7",
       {"2833x", "no permissions (missing udev rules?); see [http://d.example/x]", "", "", "", "3-1", 7}},
      // No final line feed, a field with an odd value, an unknown field kept
      // out of the state.
      {"emulator-5554 device product:sdk model:x device:generic transport_id:abc",
       {"emulator-5554", "device product:sdk model:x device:generic transport_id:abc", "", "", "", "", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto list = parse_device_list(c.line + "\n", true);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], c.want);
  }
  EXPECT_TRUE(parse_device_list("lonely\n\n", true).empty());
}

TEST(AdbProtocolWire, FeaturesAndBanner) {
  FeatureSet f = parse_features("shell_v2,cmd,,stat_v2 ,");
  EXPECT_EQ(f, (FeatureSet{"cmd", "shell_v2", "stat_v2"}));
  EXPECT_TRUE(parse_features("").empty());

  ConnectionBanner b = parse_connection_banner(
      "device::ro.product.name=zelt_one;ro.product.model=Zelt One;ro.product.device=zelt;features=shell_v2,ls_v2\0"s);
  EXPECT_EQ(b.kind, "device");
  EXPECT_EQ(b.serial, "");
  EXPECT_EQ(b.properties.at("ro.product.model"), "Zelt One");
  EXPECT_EQ(b.features, (FeatureSet{"ls_v2", "shell_v2"}));

  ConnectionBanner old = parse_connection_banner("recovery:ABC:ro.product.name=x;");
  EXPECT_EQ(old.kind, "recovery");
  EXPECT_EQ(old.serial, "ABC");
  EXPECT_TRUE(old.features.empty());
  EXPECT_EQ(parse_connection_banner("bootloader").kind, "bootloader");
}

// Collects decoded packets as "id:payload".
std::vector<std::string> decode_in_pieces(const std::string& stream, size_t piece) {
  ShellPacketDecoder d;
  std::vector<std::string> got;
  for (size_t at = 0; at < stream.size(); at += piece) {
    auto r = d.feed(std::string_view(stream).substr(at, piece), [&](ShellPacketId id, std::string_view p) {
      got.push_back(std::to_string(static_cast<int>(id)) + ":" + std::string(p));
    });
    EXPECT_TRUE(r.has_value());
  }
  EXPECT_FALSE(d.mid_packet());
  return got;
}

TEST(AdbProtocolWire, ShellPacketsSurviveAnySplit) {
  std::string stream = encode_shell_packet(ShellPacketId::Stdout, "hello\n") +
                       encode_shell_packet(ShellPacketId::Stderr, "") +
                       encode_shell_packet(ShellPacketId::Stderr, std::string(70000, 'e')) +
                       encode_shell_packet(ShellPacketId::Exit, "\x03");
  std::vector<std::string> want = {"1:hello\n", "2:", "2:" + std::string(70000, 'e'), "3:\x03"};
  for (size_t piece : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{6}, size_t{7}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(decode_in_pieces(stream, piece), want);
  }
}

TEST(AdbProtocolWire, ShellPacketOverLimitIsRefused) {
  std::string header = "\x01"s;
  std::string len;
  append_u32le(len, static_cast<std::uint32_t>(kMaxShellPacket + 1));
  ShellPacketDecoder d;
  int packets = 0;
  // Split inside the header too: the limit is checked once the length is in.
  EXPECT_TRUE(d.feed(header + len.substr(0, 2), [&](ShellPacketId, std::string_view) { ++packets; }));
  auto r = d.feed(len.substr(2), [&](ShellPacketId, std::string_view) { ++packets; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Protocol);
  EXPECT_FALSE(d.feed("x", [&](ShellPacketId, std::string_view) { ++packets; }));
  EXPECT_EQ(packets, 0);
}

TEST(AdbProtocolWire, SyncRecords) {
  EXPECT_EQ(encode_sync_request("STAT", "/sdcard"), "STAT\x07\0\0\0/sdcard"s);
  EXPECT_EQ(encode_sync_header("DONE", 0x01020304), "DONE\x04\x03\x02\x01"s);

  std::string v1;
  for (std::uint32_t v : {0100644u, 1234u, 1700000000u}) append_u32le(v1, v);
  EXPECT_EQ(decode_stat_v1(v1.data()), (RemoteStat{0100644, 1234, 1700000000}));

  // STA2 body: error, dev(8), ino(8), mode, nlink, uid, gid, size(8), atime(8), mtime(8), ctime(8).
  std::string v2;
  auto u64 = [&](std::uint64_t v) {
    append_u32le(v2, static_cast<std::uint32_t>(v));
    append_u32le(v2, static_cast<std::uint32_t>(v >> 32));
  };
  append_u32le(v2, 0);
  u64(7);
  u64(8);
  append_u32le(v2, 040755);
  append_u32le(v2, 2);
  append_u32le(v2, 1000);
  append_u32le(v2, 1000);
  u64(5'000'000'000ull);
  u64(1);
  u64(4'300'000'000ull);
  u64(3);
  ASSERT_EQ(v2.size(), kStatV2Body);
  StatV2 s = decode_stat_v2(v2.data());
  EXPECT_EQ(s.error, 0u);
  EXPECT_EQ(s.stat, (RemoteStat{040755, 5'000'000'000ull, 4'300'000'000ll}));
  EXPECT_TRUE(s.stat.is_directory());
  append_u32le(v2, 9);
  auto [d2, name2] = decode_dent_v2(v2.data());
  EXPECT_EQ(d2.stat.size, 5'000'000'000ull);
  EXPECT_EQ(name2, 9u);
  append_u32le(v1, 5);
  auto [d1, name1] = decode_dent_v1(v1.data());
  EXPECT_TRUE(d1.is_regular());
  EXPECT_EQ(name1, 5u);
}

TEST(AdbProtocolWire, PacketHeaders) {
  std::string data = "host::features=shell_v2";
  std::string h = encode_packet_header(kCmdCnxn, kVersionSkipChecksum, 4096, data, true);
  ASSERT_EQ(h.size(), kPacketHeaderSize);
  auto back = decode_packet_header(h.data(), 4096);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->command, kCmdCnxn);
  EXPECT_EQ(back->arg0, kVersionSkipChecksum);
  EXPECT_EQ(back->arg1, 4096u);
  EXPECT_EQ(back->data_length, data.size());
  EXPECT_EQ(back->data_check, payload_checksum(data));
  EXPECT_EQ(decode_packet_header(encode_packet_header(kCmdWrte, 1, 2, data, false).data(), 4096)->data_check, 0u);
  EXPECT_EQ(payload_checksum("\xff\xff\x01"), 511u);

  std::string bad_magic = h;
  bad_magic[20] ^= 1;
  EXPECT_EQ(decode_packet_header(bad_magic.data(), 4096).error().kind(), ProtocolError::Kind::Protocol);
  EXPECT_EQ(decode_packet_header(h.data(), 10).error().kind(), ProtocolError::Kind::Protocol);
  EXPECT_EQ(command_name(kCmdClse), "CLSE");
  EXPECT_EQ(command_name(0x12345678), "0x12345678");
}

TEST(AdbProtocolWire, Base64) {
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\x00"s, "//4A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.plain), c.text);
    EXPECT_EQ(base64_decode(c.text), c.plain);
  }
  for (const char* bad : {"Zg=", "Zm9v\n", "Z===", "Zm!v", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad).has_value());
  }
}

}  // namespace
}  // namespace qlix_lib::adb::protocol
