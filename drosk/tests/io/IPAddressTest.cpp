/*
 * Pins down how the IP address types parse, print, compare, hash, mask and match subnets, and how
 * MacAddress parses and maps to and from IPv6. The larger tests walk a table of inputs and
 * expected results, in which AF_UNSPEC, a null pointer or an empty string marks a row that must
 * fail. Failing input is often run twice, through the try form for its error code and through the
 * throwing form for its exact message, so rewording a message breaks tests here. The tests share
 * no state.
 */
#include "drosk/IPAddress.h"
#include "drosk/hash/SpookyHashV2.h"

#include <gtest/gtest.h>

#include "../MessageOf.h"

#include <string>
#include <unordered_set>

namespace drosk {
namespace {

using Err = IPAddressFormatError;

using testing_support::messageOf;

TEST(IPAddress, ParseByFamily) {
  struct Case {
    const char* text;
    int family;  // AF_UNSPEC: the parse fails with `error`
    Err error;
    // Null when the printed form is not checked.
    const char* str;
  };
  const Case cases[] = {
      {"1.2.3.4", AF_INET, {}, "1.2.3.4"},
      {"255.255.255.255", AF_INET, {}, "255.255.255.255"},
      {"0.0.0.0", AF_INET, {}, "0.0.0.0"},
      {"::ffff:1.2.3.4", AF_INET6, {}, "::ffff:1.2.3.4"},
      {"[::1]", AF_INET6, {}, "::1"},
      {"fe80::1%1", AF_INET6, {}, nullptr},
      {"10", AF_UNSPEC, Err::UNKNOWN_FAMILY, nullptr},
      {"", AF_UNSPEC, Err::UNKNOWN_FAMILY, nullptr},
      {"1.2.3.4:80", AF_UNSPEC, Err::BAD_ADDRESS, nullptr},
      {":", AF_UNSPEC, Err::BAD_ADDRESS, nullptr},
      {"1.2.3", AF_UNSPEC, Err::BAD_ADDRESS, nullptr},
      {"01.2.3.4", AF_UNSPEC, Err::BAD_ADDRESS, nullptr},
      {"256.1.1.1", AF_UNSPEC, Err::BAD_ADDRESS, nullptr},
      {"1.2.3.4 ", AF_UNSPEC, Err::BAD_ADDRESS, nullptr},
      {"1:2:3:4:5:6:7:8:9", AF_UNSPEC, Err::BAD_ADDRESS, nullptr},
      // A valid 45-character address followed by junk is refused whole.
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255junk", AF_UNSPEC, Err::BAD_ADDRESS, nullptr},
      {"::1%aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", AF_UNSPEC, Err::BAD_ADDRESS, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = IPAddress::tryFromString(c.text);
    if (c.family == AF_UNSPEC) {
      // An ASSERT leaves the whole test at the first bad row, because the r.error() that follows
      // is meaningful only when there is an error.
      ASSERT_TRUE(r.hasError());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(messageOf([&] { IPAddress a(c.text); }),
                std::string("Invalid IP address '") + c.text + "'");
    } else {
      ASSERT_TRUE(r.hasValue());
      EXPECT_EQ(r->family(), c.family);
      // The row "fe80::1%1" has no expected text, since how a scope prints depends on whether the
      // machine has an interface with that index.
      if (c.str) {
        EXPECT_EQ(r->str(), c.str);
      }
    }
  }
  // The longest accepted form: 45 characters with an embedded IPv4 part.
  EXPECT_TRUE(IPAddressV6::validate("0000:0000:0000:0000:0000:ffff:255.255.255.255"));
  auto bad = IPAddress::tryFromString("nope:");
  // Asking a failed result for its value throws a type that carries the error enum as its template
  // argument.
  EXPECT_THROW(bad.value(), ExpectedValueMissing<IPAddressFormatError>);
}

// An IPv6 hash is the library's 128-bit hash of the 16 bytes, folded with
// the family.
TEST(IPAddress, V6HashFoldsTheWideHashOfTheBytes) {
  // Folds two 64-bit words into one with multiplications that wrap modulo 2^64. The upper word
  // enters twice and the lower once, so the argument order matters: swapping them gives another
  // hash.
  const auto mix = [](std::uint64_t upper, std::uint64_t lower) {
    constexpr std::uint64_t k = 0x9DDFEA08EB382D69ULL;
    std::uint64_t a = (lower ^ upper) * k;
    a ^= a >> 47;
    std::uint64_t b = (upper ^ a) * k;
    b ^= b >> 47;
    return b * k;
  };
  for (const char* text : {"::1", "2001:db8::1", "fe80::1%3", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    const IPAddressV6 a(text);
    const auto bytes = a.toByteArray();
    std::uint64_t h1 = 0, h2 = 0;
    hash::SpookyHashV2::Hash128(bytes.data(), bytes.size(), &h1, &h2);
    // The expected value is built from the 16 address bytes and the family alone. The row with
    // "%3" therefore also proves that the scope stays out of the hash.
    EXPECT_EQ(a.hash(), mix(AF_INET6, mix(h1, h2))) << text;
  }
}

TEST(IPAddress, MappedEqualsAndHashesAsV4) {
  const IPAddress v4("1.2.3.4"), mapped("::ffff:1.2.3.4"), other("::1.2.3.4");
  EXPECT_EQ(v4, mapped);
  EXPECT_EQ(mapped, v4);
  EXPECT_EQ(v4.hash(), mapped.hash());
  EXPECT_NE(v4, other);
  EXPECT_FALSE(v4 < mapped);
  EXPECT_FALSE(mapped < v4);

  const IPAddressV6 s0("fe80::1"), s5("fe80::1%5");
  EXPECT_EQ(s5.getScopeId(), 5);
  EXPECT_NE(IPAddress(s0), IPAddress(s5));
  EXPECT_TRUE(IPAddress(s0) < IPAddress(s5));
  // The scope counts in equality and ordering but not in the hash. That keeps the hash rule, since
  // equal addresses still hash equally, at the price of a collision between scopes.
  EXPECT_EQ(s0.hash(), s5.hash());

  const IPAddress empty;
  // An empty address sorts after an IPv4 one, although AF_UNSPEC is the smaller family number, so
  // the order does not follow the raw family values.
  EXPECT_TRUE(v4 < empty);
  EXPECT_FALSE(empty < v4);
  EXPECT_FALSE(empty < empty);
  EXPECT_EQ(empty, IPAddress());
  EXPECT_EQ(empty.hash(), 0u);
  EXPECT_EQ(messageOf([&] { (void)empty.isPrivate(); }), "empty address");

  std::unordered_set<std::size_t> hashes;
  for (const char* t : {"1.2.3.4", "1.2.3.5", "4.3.2.1", "::1", "::2", "2001:db8::1"}) {
    hashes.insert(IPAddress(t).hash());
  }
  EXPECT_EQ(hashes.size(), 6u);
}

TEST(IPAddress, BinaryAndLongForms) {
  const unsigned char five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(messageOf([&] { IPAddress::fromBinary(ByteRange(five, 5)); }),
            "Invalid address with hex value '0102030405'");
  // The generic form picks the family from the length, and five bytes match none, hence
  // UNKNOWN_FAMILY. The IPv4 form already knows its family, so the same bytes are a BAD_ADDRESS
  // there.
  EXPECT_EQ(IPAddress::tryFromBinary(ByteRange(five, 5)).error(), Err::UNKNOWN_FAMILY);
  EXPECT_EQ(IPAddressV4::tryFromBinary(ByteRange(five, 5)).error(), Err::BAD_ADDRESS);
  EXPECT_EQ(messageOf([&] { IPAddressV6::fromBinary(ByteRange(five, 5)); }),
            "Invalid IPv6 binary data: length must be 16 bytes, got 5");
  EXPECT_EQ(IPAddress::fromBinary(ByteRange(five, 4)).str(), "1.2.3.4");

  EXPECT_EQ(IPAddressV4::toLongHBO("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(IPAddressV4::fromLongHBO(0x7f000001).str(), "127.0.0.1");
  EXPECT_EQ(messageOf([] { IPAddressV4::toLong("x.1"); }), "Can't convert invalid IP 'x.1' to long");

  sockaddr_storage ss;
  // The port is passed in network byte order, hence htons. The return value is the length of the
  // family's own structure, not of sockaddr_storage.
  EXPECT_EQ(IPAddress("::1").toSockaddrStorage(&ss, htons(80)), sizeof(sockaddr_in6));
  EXPECT_EQ(IPAddress(reinterpret_cast<const sockaddr*>(&ss)), IPAddress("::1"));
  EXPECT_EQ(IPAddress("1.2.3.4").toSockaddrStorage(&ss, 0), sizeof(sockaddr_in));
  EXPECT_THROW(IPAddress().toSockaddrStorage(&ss, 0), InvalidAddressFamilyException);
  // Only the family field changes; the rest still holds the IPv4 data written above. The
  // constructor must therefore refuse by family.
  ss.ss_family = AF_UNIX;
  EXPECT_EQ(messageOf([&] { IPAddress a(reinterpret_cast<const sockaddr*>(&ss)); }),
            "Address family AF_UNIX is not AF_INET or AF_INET6");
  EXPECT_EQ(IPAddress::tryFromSockAddr(nullptr).error(), Err::NO_SOCKADDR);
  EXPECT_EQ(detail::familyNameStr(40), "sa_family_t(40)");
}

// Each row: a name and the address it reads back to, or "" when it is refused.
TEST(IPAddress, InverseArpaNamesReadBackOrAreRefused) {
  // 2001:db8::1234, low nibble of the last byte first.
  const std::string v6 = "4.3.2.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2";
  const std::string v6Tail = ".0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa";
  struct Row {
    std::string name;
    std::string want;
  };
  const std::vector<Row> v6Rows = {
      {v6 + ".ip6.arpa", "2001:db8::1234"},
      {"4.3.2.1" + v6Tail, "2001:db8::1234"},
      {"4.3.2.F" + v6Tail, "2001:db8::f234"},          // either case
      {"4x.3yz.2.10" + v6Tail, "2001:db8::1234"},      // a longer label gives its first digit
      {".3.2.1" + v6Tail, ""},                         // empty first label: digits would shift
      {"4.3..1" + v6Tail, ""},                         // empty label inside
      {v6.substr(0, v6.size() - 1) + ".ip6.arpa", ""},  // empty last label
      {"4.3.2.g" + v6Tail, ""},                        // not a hex digit
      {"4.3.2.:" + v6Tail, ""},                        // a group separator of its own
      {"4.3.2.-1" + v6Tail, ""},
      {"3.2.1" + v6Tail, ""},                          // 31 labels
      {"5.4.3.2.1" + v6Tail, ""},                      // 33 labels
      {".ip6.arpa", ""},
      {v6 + ".ip6.arp", ""},
  };
  for (const auto& row : v6Rows) {
    if (row.want.empty()) {
      EXPECT_THROW(IPAddressV6::fromInverseArpaName(row.name), IPAddressFormatException) << row.name;
    } else {
      EXPECT_EQ(IPAddressV6::fromInverseArpaName(row.name), IPAddressV6(row.want)) << row.name;
    }
  }
  const std::string emptyFirst = ".3.2.1" + v6Tail;
  // The message quotes the name without its suffix; 9 is the length of ".ip6.arpa".
  EXPECT_EQ(messageOf([&] { IPAddressV6::fromInverseArpaName(emptyFirst); }),
            "Invalid input. Got '" + emptyFirst.substr(0, emptyFirst.size() - 9) + "'");
  // What a name says is what it reads back to.
  const IPAddressV6 round("fe80::abcd:ef01:2345:6789");
  EXPECT_EQ(IPAddressV6::fromInverseArpaName(round.toInverseArpaName()), round);

  const std::vector<Row> v4Rows = {
      {"4.3.2.1.in-addr.arpa", "1.2.3.4"},
      {"0.0.0.0.in-addr.arpa", "0.0.0.0"},
      {"255.255.255.255.in-addr.arpa", "255.255.255.255"},
      {".3.2.1.in-addr.arpa", ""},      // empty labels
      {"4..2.1.in-addr.arpa", ""},
      {"4.3.2..in-addr.arpa", ""},
      {"256.3.2.1.in-addr.arpa", ""},   // a label too long for a byte
      {"1234.3.2.1.in-addr.arpa", ""},
      {"a.3.2.1.in-addr.arpa", ""},     // not a number
      {"3.2.1.in-addr.arpa", ""},       // three labels
      {"5.4.3.2.1.in-addr.arpa", ""},   // five labels
      {".in-addr.arpa", ""},
  };
  // IPv4 labels are whole decimal octets in reverse order, so unlike the IPv6 rows there must be
  // exactly four, each at most 255.
  for (const auto& row : v4Rows) {
    if (row.want.empty()) {
      EXPECT_THROW(IPAddressV4::fromInverseArpaName(row.name), IPAddressFormatException) << row.name;
    } else {
      EXPECT_EQ(IPAddressV4::fromInverseArpaName(row.name), IPAddressV4(row.want)) << row.name;
    }
  }
}

TEST(IPAddress, TextForms) {
  const IPAddressV6 v6("2001:db8::1");
  EXPECT_EQ(v6.toFullyQualified(), "2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(IPAddressV4("1.2.3.4").toInverseArpaName(), "4.3.2.1.in-addr.arpa");
  EXPECT_EQ(IPAddressV4::fromInverseArpaName("4.3.2.1.in-addr.arpa").str(), "1.2.3.4");
  EXPECT_EQ(messageOf([] { IPAddressV4::fromInverseArpaName("3.2.1.in-addr.arpa"); }),
            "Invalid input. Got 3.2.1");
  // The input has four good labels, so the missing suffix is its one fault, and it gets a message
  // of its own. Note that the label-count message above prints its input without quotes, while the
  // IPv6 one below adds them.
  EXPECT_EQ(messageOf([] { IPAddressV4::fromInverseArpaName("1.2.3.4"); }),
            "input does not end with '.in-addr.arpa': '1.2.3.4'");
  const std::string arpa = v6.toInverseArpaName();
  EXPECT_EQ(arpa, "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
  EXPECT_EQ(IPAddressV6::fromInverseArpaName(arpa), v6);
  EXPECT_EQ(messageOf([] { IPAddressV6::fromInverseArpaName("1.2.ip6.arpa"); }),
            "Invalid input. Got '1.2'");
  const IPAddressV4 v4("10.0.0.1");
  EXPECT_EQ(v4.toJson(), "{family:'AF_INET', addr:'10.0.0.1', hash:" + std::to_string(v4.hash()) + "}");
  EXPECT_EQ(IPAddress().toJson(), "{family:'AF_UNSPEC', addr:'', hash:0}");
  EXPECT_EQ(IPAddressV6("::1%999").str(), "::1%999");  // no interface has that index
}

TEST(IPAddress, MasksAndPredicates) {
  EXPECT_EQ(IPAddressV4("10.1.2.3").mask(0).str(), "0.0.0.0");
  // The result must equal a plain "::", although the input carried a scope.
  EXPECT_EQ(IPAddressV6("fe80::1%3").mask(0), IPAddressV6("::"));
  EXPECT_EQ(messageOf([] { IPAddressV4("1.2.3.4").mask(33); }), "numBits(33) > bitsCount(32)");
  EXPECT_EQ(messageOf([] { IPAddressV6::fetchMask(129); }), "IPv6 addresses are 128 bits.");
  for (auto b : IPAddressV6::fetchMask(128)) EXPECT_EQ(b, 0xff);
  // Twelve bits are one full byte and the top four bits of the next: 0xff, then 0xf0.
  EXPECT_EQ(IPAddressV4::fetchMask(12), (IPAddressV4::ByteArray4{0xff, 0xf0, 0, 0}));

  struct Pred {
    const char* text;
    bool loopback, priv, linkLocal, multicast;
  };
  const Pred preds[] = {
      {"127.9.9.9", true, true, false, false},   {"172.31.0.1", false, true, false, false},
      {"172.32.0.1", false, false, false, false}, {"100.64.0.1", false, true, false, false},
      {"169.254.1.1", false, true, true, false}, {"224.0.0.1", false, false, false, true},
      {"::1", true, true, false, false},         {"::ffff:10.0.0.1", false, true, false, false},
      {"fc00::1", false, true, false, false},     {"febf::1", false, true, true, false},
      {"ff02::1", false, false, false, true},    {"2001:db8::1", false, false, false, false},
  };
  for (const auto& p : preds) {
    SCOPED_TRACE(p.text);
    const IPAddress a(p.text);
    EXPECT_EQ(a.isLoopback(), p.loopback);
    EXPECT_EQ(a.isPrivate(), p.priv);
    // A mapped address parsed from text is of the IPv6 family, so its row takes the second branch.
    if (a.isV4()) {
      EXPECT_EQ(a.asV4().isLinkLocal(), p.linkLocal);
      EXPECT_EQ(a.asV4().isMulticast(), p.multicast);
    } else {
      EXPECT_EQ(a.asV6().isLinkLocal(), p.linkLocal);
      EXPECT_EQ(a.asV6().isMulticast(), p.multicast);
    }
  }
  EXPECT_TRUE(IPAddressV4("198.19.0.1").isNonroutable());
  EXPECT_FALSE(IPAddressV4("198.20.0.1").isNonroutable());
  EXPECT_TRUE(IPAddressV6("ff0e::1").isRoutable());
  EXPECT_TRUE(IPAddressV6("ff02::1").isLinkLocalBroadcast());
  // The low 24 bits of the address, 12:3456, are placed behind the fixed prefix
  // ff02::1:ff00:0/104.
  EXPECT_EQ(IPAddressV6("2001:db8::12:3456").getSolicitedNodeAddress().str(), "ff02::1:ff12:3456");
}

TEST(IPAddress, SubnetsAcrossFamilies) {
  // A 6to4 address carries an IPv4 address in the 32 bits after 2002: c000:0204 is 192.0.2.4.
  const IPAddressV6 sixToFour("2002:c000:0204::");
  EXPECT_EQ(sixToFour.type(), IPAddressV6::SIX_TO_FOUR);
  EXPECT_EQ(sixToFour.getIPv4For6To4().str(), "192.0.2.4");
  EXPECT_EQ(IPAddressV4("192.0.2.4").getIPv6For6To4(), sixToFour);
  // Across families a 6to4 address is compared through the IPv4 address it embeds, whichever side
  // it stands on, and the prefix length then counts IPv4 bits. An IPv6 address that is not 6to4
  // simply does not match an IPv4 subnet.
  EXPECT_TRUE(IPAddress(sixToFour).inSubnet("192.0.2.0/24"));
  EXPECT_TRUE(IPAddress("192.0.2.9").inSubnet(IPAddress(sixToFour), 24));
  EXPECT_FALSE(IPAddress("2001:db8::1").inSubnet("192.0.2.0/24"));
  // An empty address is just outside an IPv4 subnet, but a subnet that is IPv6 or itself empty
  // makes the call throw. Callers cannot rely on false for empty input.
  EXPECT_FALSE(IPAddress().inSubnet(IPAddress("1.0.0.0"), 8));
  EXPECT_EQ(messageOf([] { IPAddress().inSubnet(IPAddress("::"), 8); }),
            "Can't convert address with family AF_UNSPEC to AF_INET address");
  EXPECT_EQ(messageOf([] { IPAddress().inSubnet(IPAddress(), 8); }),
            "Can't convert address with family AF_UNSPEC to AF_INET6 address");
  EXPECT_EQ(IPAddressV6("2001::1").type(), IPAddressV6::TEREDO);
  EXPECT_THROW(IPAddressV6("::1").getIPv4For6To4(), std::runtime_error);
  EXPECT_TRUE(IPAddressV4("10.9.8.7").inSubnet("10.0.0.0/8"));
  EXPECT_THROW(IPAddressV4("10.9.8.7").inSubnet("::/0"), IPAddressFormatException);
  const unsigned char mask[] = {0xff, 0xff};
  // The mask may be shorter than the address: two bytes compare 10.1, and the remaining 200.1 does
  // not affect the result.
  EXPECT_TRUE(IPAddress("10.1.200.1").inSubnetWithMask(IPAddress("10.1.0.0"), ByteRange(mask, 2)));
  EXPECT_EQ(messageOf([] { IPAddressV4().getNthMSByte(4); }),
            "Byte index must be <= 3 for addresses of type: AF_INET");
}

TEST(IPAddress, Networks) {
  using E = CIDRNetworkError;
  struct Case {
    const char* text;
    int defaultCidr;
    bool applyMask;
    const char* net;  // null: fails with `error` and `message`
    E error;
    const char* message;
  };
  const Case cases[] = {
      {"10.1.2.3/8", -1, true, "10.0.0.0/8", {}, nullptr},
      {"10.1.2.3/8", -1, false, "10.1.2.3/8", {}, nullptr},
      {"10.1.2.3", -1, true, "10.1.2.3/32", {}, nullptr},
      {"10.1.2.3", 24, true, "10.1.2.0/24", {}, nullptr},
      {"10.1.2.3/08", -1, true, "10.0.0.0/8", {}, nullptr},
      {"10.1.2.3/ 8 ", -1, true, "10.0.0.0/8", {}, nullptr},
      {"fe80::1%5/64", -1, false, "fe80::1%5/64", {}, nullptr},
      {"10.1.2.3/33", -1, true, nullptr, E::CIDR_TOO_LARGE,
       "CIDR value '33' is > network bit count '32'"},
      {"10.1.2.3", 40, true, nullptr, E::CIDR_TOO_LARGE,
       "CIDR value '40' is > network bit count '32'"},
      {"::1/129", -1, true, nullptr, E::CIDR_TOO_LARGE,
       "CIDR value '129' is > network bit count '128'"},
      {"10.1.2.3/", -1, true, nullptr, E::BAD_CIDR, "Mask value '' not a valid mask"},
      {"1.2.3.4/+8", -1, true, nullptr, E::BAD_CIDR, "Mask value '+8' not a valid mask"},
      {"1.2.3.4/256", -1, true, nullptr, E::BAD_CIDR, "Mask value '256' not a valid mask"},
      {"/24", -1, true, nullptr, E::BAD_IP, "Invalid IP address "},
      {"1.2.3.4/8/8", -1, true, nullptr, E::BAD_IP_SLASH_CIDR,
       "Invalid ipSlashCidr specified. Expected IP/CIDR format, got '1.2.3.4/8/8'"},
      {"nonsense", 256, true, nullptr, E::BAD_DEFAULT_CIDR, "defaultCidr must be <= UINT8_MAX"},
  };
  // Errors have an order and a boundary. A default of 256 is refused before the address is looked
  // at, even for "nonsense". A written 256 does not fit eight bits and is a BAD_CIDR, whereas 33
  // fits and is only too large for IPv4. Spaces and a leading zero in the number are accepted, a
  // plus sign is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = IPAddress::tryCreateNetwork(c.text, c.defaultCidr, c.applyMask);
    if (c.net) {
      ASSERT_TRUE(r.hasValue());
      EXPECT_EQ(IPAddress::networkToString(*r), c.net);
    } else {
      ASSERT_TRUE(r.hasError());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(messageOf([&] { IPAddress::createNetwork(c.text, c.defaultCidr, c.applyMask); }),
                c.message);
    }
  }
  // A bad default throws std::range_error, which a handler written for address format errors alone
  // should not be assumed to cover.
  EXPECT_THROW(IPAddress::createNetwork("x", 256), std::range_error);
}

TEST(IPAddress, LongestCommonPrefix) {
  auto lcp = [](const char* a, int la, const char* b, int lb) {
    return IPAddress::networkToString(IPAddress::longestCommonPrefix(
        {IPAddress(a), std::uint8_t(la)}, {IPAddress(b), std::uint8_t(lb)}));
  };
  EXPECT_EQ(lcp("10.0.0.0", 8, "10.1.0.0", 16), "10.0.0.0/8");
  // 1 is 00000001 and 2 is 00000010, which share their top six bits, so the prefix is 16 + 6 = 22
  // and the third byte is masked to 0.
  EXPECT_EQ(lcp("192.168.1.0", 24, "192.168.2.0", 24), "192.168.0.0/22");
  EXPECT_EQ(lcp("10.20.30.40", 12, "10.20.30.40", 12), "10.20.0.0/12");  // whole equal bytes kept
  // The result is never longer than the shorter input prefix, so /0 on one side gives /0 whatever
  // the other side is.
  EXPECT_EQ(lcp("1.2.3.4", 0, "9.9.9.9", 32), "0.0.0.0/0");
  EXPECT_EQ(lcp("2001:db8::", 32, "2001:db9::", 32), "2001:db8::/31");
  EXPECT_EQ(messageOf([&] { lcp("1.2.3.4", 8, "::1", 8); }),
            "Cannot compute a common prefix of addresses from different families: AF_INET and "
            "AF_INET6");
  EXPECT_EQ(messageOf([&] { lcp("1.2.3.4", 33, "1.2.3.4", 8); }),
            "Invalid mask length: 33. Mask length must be <= 32");
  // Two empty addresses have the same family, so they get past the mismatch error and fail on the
  // family itself.
  EXPECT_EQ(messageOf([] {
              IPAddress::longestCommonPrefix({IPAddress(), 0}, {IPAddress(), 0});
            }),
            "Unknown address family");
}

TEST(MacAddress, ParseAndPrint) {
  struct Case {
    const char* text;
    const char* result;  // null: fails with `fault`
    const char* fault;
  };
  // Separators may be colons, dashes, a mix or absent, and a field may have one digit. After a
  // separator a digit is required, so in "01::23" the second colon is reported as a non-hex digit,
  // while text that ends there has "not enough digits".
  const Case cases[] = {
      {"01:23:45:67:89:AB", "01:23:45:67:89:ab", nullptr},
      {"01-23-45-67-89-ab", "01:23:45:67:89:ab", nullptr},
      {"0123456789ab", "01:23:45:67:89:ab", nullptr},
      {"1:2:3:4:5:6", "01:02:03:04:05:06", nullptr},
      {"1:2-3:45:6:7", "01:02:03:45:06:07", nullptr},
      {"1:2:3:4:5:", nullptr, "not enough digits"},
      {"", nullptr, "not enough digits"},
      {"01:23:45:67:89:ab:cd", nullptr, "found trailing characters"},
      {"01::23:45:67:89:ab", nullptr, "contains non-hex digit"},
      {"0123.4567.89ab", nullptr, "contains non-hex digit"},
      {"0g:23:45:67:89:ab", nullptr, "contains non-hex digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from a recognisable value so that a parse which fails halfway, after some bytes were
    // read, would be caught if it had already written them.
    MacAddress m = MacAddress::BROADCAST;
    if (c.result) {
      ASSERT_TRUE(m.trySetFromString(c.text));
      EXPECT_EQ(m.toString(), c.result);
    } else {
      EXPECT_FALSE(m.trySetFromString(c.text));
      EXPECT_EQ(m, MacAddress::BROADCAST);  // unchanged
      EXPECT_EQ(messageOf([&] { m.setFromString(c.text); }),
                std::string("invalid MAC address '") + c.text + "': " + c.fault);
      EXPECT_EQ(m, MacAddress::BROADCAST);
    }
  }
  EXPECT_EQ(MacAddress::ZERO.toString(), "00:00:00:00:00:00");
  const unsigned char five[5] = {};
  EXPECT_EQ(messageOf([&] { MacAddress::fromBinary(ByteRange(five, 5)); }),
            "MAC address must be 6 bytes long, got 5");
}

TEST(MacAddress, LinkLocalAndMulticast) {
  const MacAddress mac("00:11:22:33:44:55");
  // The interface half is built by flipping bit 0x02 of the first MAC byte, 00 to 02, and
  // inserting ff:fe in the middle, which gives 0211:22ff:fe33:4455. Reading the MAC back undoes
  // both steps.
  const IPAddressV6 ll(IPAddressV6::LINK_LOCAL, mac);
  EXPECT_EQ(ll.str(), "fe80::211:22ff:fe33:4455");
  ASSERT_TRUE(ll.getMacAddressFromLinkLocal().has_value());
  EXPECT_EQ(*ll.getMacAddressFromLinkLocal(), mac);
  // Without ff:fe in the middle there is no MAC to recover. The link-local getter also demands the
  // fe80 prefix, whereas the EUI-64 getter accepts the same low half under 2001::.
  EXPECT_FALSE(IPAddressV6("fe80::1").getMacAddressFromLinkLocal().has_value());
  EXPECT_FALSE(IPAddressV6("2001::211:22ff:fe33:4455").getMacAddressFromLinkLocal().has_value());
  EXPECT_TRUE(IPAddressV6("2001::211:22ff:fe33:4455").getMacAddressFromEUI64().has_value());
  // The multicast MAC is 33:33 followed by the low 32 bits of the address, here ff00:0001.
  EXPECT_EQ(MacAddress::createMulticast(IPAddressV6("ff02::1:ff00:1")).toString(),
            "33:33:ff:00:00:01");
}

}  // namespace
}  // namespace drosk
