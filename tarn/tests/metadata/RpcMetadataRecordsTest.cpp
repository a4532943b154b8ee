// The RPC metadata records' behaviour beyond their byte tables: reads of
// non-canonical input, union and map rules, failed reads, peer sizes, the
// depth limit, copies and moves, ordering, names and enumeration lookups.
#include <gtest/gtest.h>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/Flags.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

#include "../RecordTestUtil.h"

namespace tarn::testing {
namespace {

using protocol::RpcProtocolError;

// Holds when the expression a < a compiles for a const T, so the two asserts below settle at build
// time which records have an operator<. It asks nothing about how the comparison orders values;
// the Ordering test does that.
template <class T>
concept Ordered = requires(const T& a) { a < a; };

// Records that hold a hash map have equality but no ordering.
static_assert(!Ordered<RequestRpcMetadata> && !Ordered<ResponseRpcMetadata> && !Ordered<StreamPayloadMetadata> &&
              !Ordered<ClientMetadata> && !Ordered<RequestSetupMetadata> && !Ordered<StreamHeadersPush> &&
              !Ordered<TransportMetadataPush> && !Ordered<ServerPushMetadata> && !Ordered<ClientPushMetadata> &&
              !Ordered<HeadersPayloadContent>);
// The opposite group: if one of these gains a hash map field and loses its ordering, the build
// stops here rather than in the code that sorts or compares it.
static_assert(Ordered<Checksum> && Ordered<LoggingContext> && Ordered<PayloadMetadata> && Ordered<SetupResponse> &&
              Ordered<CompressionConfig> && Ordered<ResponseRpcError> && Ordered<StreamRpcError> &&
              Ordered<InteractionTerminate> && Ordered<DrainCompletePush> && Ordered<NegotiationParameters>);

// Decodes the hex text as a Compact record with generatedFastPath set to the given value. One call
// takes one path only, so a test that wants both must call it with true and with false.
template <class T>
T readBoth(const std::string& hex, bool fast) {
  // exchange returns the previous setting, which is put back after the decode. The flag outlives
  // this call, so leaving it changed would alter the path that later reads take.
  const bool was = detail::generatedFastPath.exchange(fast);
  T v = decodeRecord<CompactWireReader, T>({bytesOfHex(hex)});
  detail::generatedFastPath = was;
  return v;
}

// Every encoding below must decode to this one value, on both settings of the fast path flag.
TEST(RpcMetadataRecords, NonCanonicalRequestMetadataReadsTheSame) {
  RequestRpcMetadata want;
  want.set_protocol(ProtocolId::COMPACT);
  want.name_ref() = ConvertibleManagedStringView("hb");
  want.set_kind(RpcKind::SINK);
  want.set_clientTimeoutMs(5);
  // A short header holds the id's distance from the previous field in its high half and the type
  // in its low half: 15 is id + 1, an i32. A zero high half means the id follows as a zigzag
  // varint, so 05 06 is id 3. Values are zigzag too: 0c is 6 and 0a is 5. The reversed case needs
  // long headers because a short one cannot step backwards.
  struct Case {
    const char* label;
    const char* hex;
  } cases[] = {
      // 15 04, 18 02 "hb", 15 0c (kind 6), 25 0a, stop.
      {"in order", "15 04 18 02 6862 15 0c 25 0a 00"},
      {"long headers", "05 02 04  08 04 02 6862  05 06 0c  05 0a 0a  00"},
      {"reversed", "55 0a 05 06 0c 08 04 02 6862 05 02 04 00"},
      // Field 4 (an i32, then a struct, then a string) between kind and the
      // timeout; unused ids 9 and 21; a known id of the wrong type (name as
      // an i32) is skipped.
      {"unknown and mistyped fields", "15 04 18 02 6862 15 0c 15 7f 15 0a 05 12 01 08 2a 01 7a 05 04 02 00"},
      {"unknown struct between", "15 04 18 02 6862 15 0c 1c 15 02 18 01 61 00 15 0a 00"},
  };
  // In the last case the skipped struct at id 4 has fields 1 and 2 of its own. The timeout's 15
  // then means 4 + 1 = 5 only if the reader goes back to the outer record's last id after the
  // skip. In the case before it, the mistyped name arrives after the real one, so skipping it must
  // leave "hb" in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (bool fast : {true, false}) EXPECT_TRUE(readBoth<RequestRpcMetadata>(c.hex, fast) == want);
  }
}

// Covers what a union does with a second field, an unmatched field, a move, and access to a member
// that is not active.
TEST(RpcMetadataRecords, UnionsTakeOneMember) {
  // Two empty structs, at id 1 and at id 1 + 2 = 3. Id 3 alone is skipped as unknown further down,
  // but after a member has been read anything other than the stop byte is an error.
  const std::string twoMembers = bytesOfHex("1c 00 2c 00 00");
  EXPECT_EQ((recordReadError<CompactWireReader, PayloadMetadata>(twoMembers)),
            "missing stop marker to terminate a union");
  EXPECT_EQ((recordReadError<CompactWireReader, ServerPushMetadata>(bytesOfHex("3c 00 1c 00 00"))),
            "missing stop marker to terminate a union");
  // An unknown member, or a known id of another type, leaves the union as
  // it was.
  PayloadMetadata held;
  // Starts from a union that already holds a member, since a freshly decoded one could not show
  // whether the earlier member survives. Each pass works on its own copy.
  held.set_responseMetadata(PayloadResponseMetadata());
  for (const char* hex : {"3c 00 00", "15 02 00"}) {
    SCOPED_TRACE(hex);
    auto chain = chainOf({bytesOfHex(hex)});
    CompactWireReader r;
    r.setInput(chain.get());
    PayloadMetadata u = held;
    // Reads into the existing object. 3c is an undeclared id 3; 15 is id 1, which is
    // responseMetadata, but sent as an i32.
    u.readUncounted(r);
    EXPECT_EQ(u.getType(), PayloadMetadata::Type::responseMetadata);
  }
  // On a fresh union the same rule ends in __EMPTY__: 4c matches no member, and 65 is id 6,
  // appUnknownException, sent as an i32 instead of a struct.
  EXPECT_EQ(readBoth<PayloadExceptionMetadata>("4c 00 00", true).getType(), PayloadExceptionMetadata::Type::__EMPTY__);
  EXPECT_EQ(readBoth<PayloadExceptionMetadata>("65 02 00", true).getType(), PayloadExceptionMetadata::Type::__EMPTY__);
  EXPECT_EQ(readBoth<ServerPushMetadata>("4c 00 00", false).getType(), ServerPushMetadata::Type::__EMPTY__);

  // Kinds order by number; a move leaves the source empty.
  PayloadMetadata none, response, exception;
  // Only the kinds differ here, so the order is 0 (empty), 1, 2. A union compared with itself must
  // not be less, or sorting would break.
  response.set_responseMetadata(PayloadResponseMetadata());
  exception.set_exceptionMetadata(PayloadExceptionMetadataBase());
  EXPECT_TRUE(none < response);
  EXPECT_TRUE(response < exception);
  EXPECT_FALSE(response < response);
  PayloadMetadata moved(std::move(exception));
  EXPECT_EQ(exception.getType(), PayloadMetadata::Type::__EMPTY__);
  EXPECT_EQ(moved.getType(), PayloadMetadata::Type::exceptionMetadata);
  // Asking for a member that is not active throws. The message gives field numbers, not names: 2
  // was asked for while 1 is held.
  try {
    (void)response.get_exceptionMetadata();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "bad union field access: attempted to access field '2' in union 'PayloadMetadata', "
                 "but active field is '1'");
  }

  // Element 0 stays empty, and the others are filled in ascending number order, so comparing
  // neighbours checks the whole sequence.
  PayloadExceptionMetadata kinds[5];
  kinds[1].set_declaredException(PayloadDeclaredExceptionMetadata());
  kinds[2].set_DEPRECATED_proxyException(PayloadProxyExceptionMetadata());
  kinds[3].set_appUnknownException(PayloadAppUnknownExceptionMetadata());
  kinds[4].set_anyException(PayloadAnyExceptionMetadata());
  for (int i = 0; i + 1 < 5; ++i) EXPECT_TRUE(kinds[i] < kinds[i + 1]) << i;
}

TEST(RpcMetadataRecords, MapsAreReplacedAndKeepOneEntryPerKey) {
  // otherMetadata twice: {a: 1, b: 2}, then {c: 3}; only the second stays.
  for (bool fast : {true, false}) {
    // 2b is id 2 as a map, then the count 02 and 88 for string keys and string values. The second
    // map has to use the long header 0b 04 (zigzag 4 is id 2), because a short header cannot
    // express a distance of zero.
    const auto m = readBoth<StreamPayloadMetadata>(
        "2b 02 88 0161 0131 0162 0132  0b 04 01 88 0163 0133  00", fast);
    ASSERT_NE(m.get_otherMetadata(), nullptr);
    ASSERT_EQ(m.get_otherMetadata()->size(), 1u);
    EXPECT_EQ(m.get_otherMetadata()->find(std::string("c"))->second, "3");
    // A repeated key keeps its first value.
    const auto r = readBoth<ResponseRpcMetadata>("3b 02 88 016b 0131 016b 0132 00", fast);
    ASSERT_EQ(r.get_otherMetadata()->size(), 1u);
    EXPECT_EQ(r.get_otherMetadata()->find(std::string("k"))->second, "1");
    // The sorted opaque map: b, a, a arrive; a (first value) and b remain, in order.
    const auto s = readBoth<RequestSetupMetadata>("1b 03 88 0162 0131 0161 0132 0161 0133 00", fast);
    std::vector<std::pair<std::string, std::string>> entries(s.get_opaque()->begin(), s.get_opaque()->end());
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"a", "2"}, {"b", "1"}}));
  }
  // Equal whatever the insertion order.
  ClientMetadata x, y;
  x.otherMetadata_ref().ensure().try_emplace("a", "1");
  x.otherMetadata_ref().ensure().try_emplace("b", "2");
  y.otherMetadata_ref().ensure().try_emplace("b", "2");
  y.otherMetadata_ref().ensure().try_emplace("a", "1");
  EXPECT_TRUE(x == y);
  // Clearing makes the field unset, not an empty map: the getter returns null afterwards, so
  // callers must test the pointer before using it.
  x.__tarngen_clear();
  EXPECT_TRUE(x.__tarngen_is_empty());
  EXPECT_EQ(x.get_otherMetadata(), nullptr);
}

TEST(RpcMetadataRecords, AFailedBoxReadKeepsTheOldBox) {
  ResponseRpcMetadata r;
  r.fdMetadata_ref().emplace().set_numFds(9);
  // fdMetadata (id 12, 0c 18) whose numFds varint is cut off.
  auto chain = chainOf({bytesOfHex("0c 18 25")});
  CompactWireReader reader;
  reader.setInput(chain.get());
  // The read fails inside the nested record, after both field headers were consumed. The old box
  // must therefore not be dropped or reset until its replacement has been read completely.
  EXPECT_ANY_THROW(r.readUncounted(reader));
  ASSERT_TRUE(bool(r.fdMetadata_ref()));
  EXPECT_EQ(*r.fdMetadata_ref()->get_numFds(), 9);

  // Copies own their box.
  StreamPayloadMetadata a;
  a.fdMetadata_ref().emplace().set_numFds(1);
  StreamPayloadMetadata b = a;
  // Changes the copy through its own reference; if the two records shared one box, a would now
  // read 2.
  b.fdMetadata_ref()->set_numFds(2);
  EXPECT_EQ(*a.fdMetadata_ref()->get_numFds(), 1);
  EXPECT_FALSE(a == StreamPayloadMetadata());
  EXPECT_FALSE(a.__tarngen_is_empty());
  a.__tarngen_clear();
  EXPECT_TRUE(a == StreamPayloadMetadata());
}

// Each input announces far more data than it carries. The expected result is the ordinary
// truncation error, so the announced size has to be compared with the remaining bytes before
// memory is set aside for it.
TEST(RpcMetadataRecords, PeerSizesAreCheckedBeforeAnythingIsReserved) {
  struct Case {
    const char* label;
    std::string bytes;
    bool compact;
  } cases[] = {
      // name: 18, then a length of 2^30 (varint 80 80 80 80 04) and 2 bytes.
      {"compact name", bytesOfHex("28 8080808004 6162"), false},
      {"binary name", bytesOfHex("0b 0002 40000000 6162"), false},
      // otherMetadata of a million entries with three bytes left.
      {"compact header map", bytesOfHex("8b c0843d 88 010203"), true},
      {"binary reporting list", bytesOfHex("0c 001c 0f 0002 0b 7fffffff 00"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = c.bytes;
    if (std::string(c.label) == "compact name") {
      EXPECT_EQ((recordReadError<CompactWireReader, RequestRpcMetadata>(bytesOfHex("18 8080808004 6162"))),
                kTruncated);
      continue;
    }
    // The row's flag picks the protocol its bytes are written in. The last row goes through a
    // struct at id 28 (001c) to a list of strings at id 2 that claims 2147483647 entries with one
    // byte left, so the check has to hold below the top level as well.
    EXPECT_EQ(c.compact ? (recordReadError<CompactWireReader, RequestRpcMetadata>(bytes))
                        : (recordReadError<BinaryWireReader, RequestRpcMetadata>(bytes)),
              kTruncated);
  }
  // A negative Binary string length.
  EXPECT_EQ((recordReadError<BinaryWireReader, StreamRpcError>(bytesOfHex("0b 0001 ffffffff 00"))),
            "RpcProtocolError: Negative size");
}

TEST(RpcMetadataRecords, DepthLimit) {
  // With a limit of 1 the outer record takes the only level, so a record of plain scalars can be
  // written and one that holds another record cannot.
  flags::ScopedFlag depth(flags::tarn_protocol_max_depth(), 1);
  drosk::IoChunkQueue q;
  CompactWireWriter w;
  w.setOutput(&q);
  RequestRpcMetadata flat;
  flat.set_kind(RpcKind::SINK);
  EXPECT_NO_THROW(flat.write(w));
  RequestRpcMetadata nested;
  // An empty Checksum is enough: entering the nested struct is what exceeds the limit, whatever
  // its fields hold.
  nested.checksum_ref().ensure();
  try {
    // A writer of its own, so that the depth count does not depend on what the first write left in
    // w.
    CompactWireWriter w2;
    w2.setOutput(&q);
    nested.write(w2);
    ADD_FAILURE();
  } catch (const RpcProtocolError& e) {
    EXPECT_EQ(e.getType(), RpcProtocolError::DEPTH_LIMIT);
  }
}

TEST(RpcMetadataRecords, ManagedViewsAndMoves) {
  // Static because a borrowed view does not own its characters: the string has to outlive every
  // record that refers to it.
  static const std::string name = "method";
  RequestRpcMetadata m;
  m.name_ref() = ConvertibleManagedStringView::borrow(name);
  RequestRpcMetadata copy = m;
  EXPECT_FALSE(copy.get_name()->isOwned());
  // Comparing the data pointers shows that copying the record copied the view and not the text.
  EXPECT_EQ(copy.get_name()->view().data(), name.data());
  // A read always owns its text.
  const auto back = decodeRecord<CompactWireReader, RequestRpcMetadata>({encodeRecord<CompactWireWriter>(m)});
  EXPECT_TRUE(back.get_name()->isOwned());
  // Equality goes by the text, so an owned name equals a borrowed one.
  EXPECT_TRUE(back == m);

  RequestRpcMetadata chained;
  chained.frameworkMetadata_ref() = drosk::IoChunk::copyBuffer("abcd", 4);
  RequestRpcMetadata split;
  auto two = drosk::IoChunk::copyBuffer("ab", 2);
  two->appendToChain(drosk::IoChunk::copyBuffer("cd", 2));
  split.frameworkMetadata_ref() = std::move(two);
  EXPECT_TRUE(chained == split);  // the same bytes split differently
  RequestRpcMetadata moved(std::move(chained));
  // The moved-from field is still present: the getter returns a pointer, and what it points to is
  // a null chain. Presence alone therefore does not prove there are bytes.
  EXPECT_EQ(*chained.get_frameworkMetadata(), nullptr);
  EXPECT_TRUE(moved == split);
}

TEST(RpcMetadataRecords, Ordering) {
  // An unset field sorts before a set one, and a string sorts before any longer string that it
  // begins.
  LoggingContext noId, ab, abc;
  ab.requestId_ref() = "ab";
  abc.requestId_ref() = "abc";
  EXPECT_TRUE(noId < ab);
  EXPECT_TRUE(ab < abc);
  QuotaReportConfig one, two;
  one.reportingHierarchy_ref() = std::vector<std::string>{"a"};
  two.reportingHierarchy_ref() = std::vector<std::string>{"a", "b"};
  // Lists compare like strings: {"a"} is a prefix of {"a", "b"} and so comes first.
  EXPECT_TRUE(one < two);
  // kind1 also sets safety while kind2 leaves it unset. Comparing safety first would put kind2
  // ahead, so kind1 < kind2 shows that kind decides before safety.
  ErrorClassification empty, safety, kind1, kind2;
  safety.set_safety(ErrorSafety::SAFE);
  kind1.set_kind(ErrorKind(1));
  kind1.set_safety(ErrorSafety::SAFE);
  kind2.set_kind(ErrorKind(2));
  EXPECT_TRUE(empty < safety);
  EXPECT_TRUE(kind1 < kind2);
  // Unset and present but empty are different values, in equality as well as in order.
  StreamRpcError unset, emptyName, a, abName, b;
  emptyName.name_utf8_ref() = "";
  a.name_utf8_ref() = "a";
  abName.name_utf8_ref() = "ab";
  b.name_utf8_ref() = "b";
  EXPECT_FALSE(unset == emptyName);
  EXPECT_TRUE(unset < emptyName);
  EXPECT_TRUE(a < abName);
  EXPECT_TRUE(abName < b);
  // "z" is 0x7a and the other byte is 0x80. As a signed char 0x80 would be -128 and sort first.
  PayloadExceptionMetadataBase ascii, high;
  ascii.name_utf8_ref() = "z";
  high.name_utf8_ref() = "\x80";
  EXPECT_TRUE(ascii < high);  // bytes compare unsigned
  // Unions compare by kind first, which settles zlib against lz4. The two brisk values have the
  // same kind, so their members decide, and an unset preset comes before a set one.
  CodecConfig zlib, lz4, briskUnset, briskLess;
  zlib.set_zlibConfig(ZlibCompressionCodecConfig());
  Lz4CompressionCodecConfig l;
  l.set_levelPreset(Lz4CompressionLevelPreset::MORE);
  lz4.set_lz4Config(l);
  EXPECT_TRUE(zlib < lz4);
  briskUnset.set_briskConfig(BriskCompressionCodecConfig());
  BriskCompressionCodecConfig bl;
  bl.set_levelPreset(BriskCompressionLevelPreset::LESS);
  briskLess.set_briskConfig(bl);
  EXPECT_TRUE(briskUnset < briskLess);
  // Setting a preset to DEFAULT still marks it as set, so the record differs from one where it was
  // never set.
  ZlibCompressionCodecConfig zDefault;
  zDefault.set_levelPreset(ZlibCompressionLevelPreset::DEFAULT);
  EXPECT_FALSE(ZlibCompressionCodecConfig() == zDefault);
  HeadersPayloadMetadata h1, h2;
  EXPECT_TRUE(h1 == h2);
  EXPECT_FALSE(h1 < h2);
  h2.set_compression(CompressionAlgorithm::NONE);
  EXPECT_TRUE(h1 < h2);
}

TEST(RpcMetadataRecords, Names) {
  EXPECT_EQ(RequestRpcMetadata::__tarngen_get_class_name(), "RequestRpcMetadata");
  // Ordinals count from 1, so 0 names no field, and 26 is one past grLoadMetric at 25.
  EXPECT_EQ(RequestRpcMetadata::__tarngen_get_field_name(0), "");
  EXPECT_EQ(RequestRpcMetadata::__tarngen_get_field_name(26), "");  // past the end: empty, never undefined
  EXPECT_EQ(PayloadResponseMetadata::__tarngen_get_field_name(1), "");
  const std::pair<std::size_t, std::string_view> request[] = {
      {1, "protocol"}, {4, "clientTimeoutMs"}, {17, "fdMetadata"}, {25, "grLoadMetric"}};
  for (const auto& [ordinal, name] : request) EXPECT_EQ(RequestRpcMetadata::__tarngen_get_field_name(ordinal), name);
  // An ordinal is a position, not a field id: appUnknownException is third here although its id is
  // 6.
  EXPECT_EQ(PayloadExceptionMetadata::__tarngen_get_field_name(3), "appUnknownException");
  EXPECT_EQ(PayloadExceptionMetadataBase::__tarngen_get_field_name(3), "metadata");
  EXPECT_EQ(ResponseRpcMetadata::__tarngen_get_field_name(14), "grLoad");
  EXPECT_EQ(RequestSetupMetadata::__tarngen_get_field_name(9), "clientMetadata");
  using Storage = detail::RpcStructDataStorage<RequestRpcMetadata>;
  EXPECT_EQ(Storage::fields_ids[16], 22);
  EXPECT_EQ(Storage::isset_indexes[15], 15);
  // -1 marks a field without an isset slot. Later slots close the gap, so index 24 uses slot 23;
  // code must read this table instead of using the field's index as its slot.
  EXPECT_EQ(Storage::isset_indexes[16], -1);
  EXPECT_EQ(Storage::isset_indexes[24], 23);
  // Starts from values that are not the expected ones, so 7 and Struct can only come from the
  // lookup. The second call differs only in its capital P, which shows that names match by case.
  std::int16_t id = 0;
  protocol::FieldTypeCode type = protocol::FieldTypeCode::Void;
  detail::RpcStructTraits<ResponseRpcMetadata>::translateFieldName("payloadMetadata", id, type);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(type, protocol::FieldTypeCode::Struct);
  detail::RpcStructTraits<ResponseRpcMetadata>::translateFieldName("PayloadMetadata", id, type);
  EXPECT_EQ(id, 7);  // unknown: unchanged
}

// Returns "-" when the lookup fails. "(none)" would appear only if findName reported success
// without writing a name, and it matches no expected value.
template <class E>
std::string nameOf(std::int64_t v) {
  std::string_view out = "(none)";
  return RpcEnumTraits<E>::findName(E(v), &out) ? std::string(out) : "-";
}

TEST(RpcMetadataRecords, EnumerationLookups) {
  // Probes the edges and gaps of each enumeration: for ResponseRpcErrorCode, 19 and 22 are
  // declared while 18 and 23 are not.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {nameOf<ProtocolId>(1), "-"},
      {nameOf<ProtocolId>(2), "COMPACT"},
      {nameOf<RpcKind>(2), "-"},
      {nameOf<RpcKind>(5), "-"},
      {nameOf<RpcKind>(6), "SINK"},
      {nameOf<RpcKind>(8), "-"},
      {nameOf<ResponseRpcErrorCode>(18), "-"},
      {nameOf<ResponseRpcErrorCode>(19), "INTERACTION_LOADSHEDDED"},
      {nameOf<ResponseRpcErrorCode>(22), "INTERACTION_LOADSHEDDED_QUEUE_TIMEOUT"},
      {nameOf<ResponseRpcErrorCode>(23), "-"},
      {nameOf<CompressionAlgorithm>(999), "-"},
      {nameOf<CompressionAlgorithm>(1000), "CUSTOM"},
      {nameOf<CompressionAlgorithm>(100001), "BRISK_LESS"},
      {nameOf<CompressionAlgorithm>(200002), "LZ4_MORE"},
      {nameOf<CompressionAlgorithm>(-1), "-"},
      {nameOf<ErrorBlame>(-1), "-"},
      {nameOf<DrainCompleteCode>(0), "-"},
      {nameOf<DrainCompleteCode>(1), "EXCEEDED_INGRESS_MEM_LIMIT"},
      {nameOf<PayloadExceptionMetadata::Type>(0), "-"},
      {nameOf<PayloadExceptionMetadata::Type>(3), "-"},
      {nameOf<PayloadExceptionMetadata::Type>(5), "-"},
      {nameOf<PayloadExceptionMetadata::Type>(6), "appUnknownException"},
      {nameOf<CodecConfig::Type>(4), "lz4Config"},
      {nameOf<CompressionSetupResponse::Type>(1), "custom"},
      {nameOf<ClientPushMetadata::Type>(3), "transportMetadataPush"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Set to another value first so that a write is visible, then reset for the failing lookups,
  // which must leave it alone. Names match exactly: no other case, no leading space and no number
  // given as text.
  ProtocolId p = ProtocolId::BINARY;
  EXPECT_TRUE(RpcEnumTraits<ProtocolId>::findValue("COMPACT", &p));
  EXPECT_EQ(p, ProtocolId::COMPACT);
  p = ProtocolId::BINARY;
  for (const char* bad : {"compact", " COMPACT", "2"}) EXPECT_FALSE(RpcEnumTraits<ProtocolId>::findValue(bad, &p));
  EXPECT_EQ(p, ProtocolId::BINARY);
  // Both enumerations declare MORE, and each lookup must fill in a value of its own type.
  ZlibCompressionLevelPreset z{};
  BriskCompressionLevelPreset b{};
  EXPECT_TRUE(RpcEnumTraits<ZlibCompressionLevelPreset>::findValue("MORE", &z));
  EXPECT_TRUE(RpcEnumTraits<BriskCompressionLevelPreset>::findValue("MORE", &b));
  EXPECT_EQ(int(z), 2);
  EXPECT_EQ(int(b), 2);
  // Compares addresses: two unrelated enumerations hand out the same annotations object, one for
  // the type and one for a value.
  EXPECT_EQ(&RpcEnumTraits<RpcKind>::annotations(), &RpcEnumTraits<ChecksumAlgorithm>::enumValueAnnotations({}));
  EXPECT_EQ(RpcEnumTraits<ResponseRpcErrorCode>::size, 22u);
  // size counts declared values and is not the highest number: 11 here, although the numbers go
  // past 200000.
  EXPECT_EQ(RpcEnumTraits<CompressionAlgorithm>::size, 11u);
}

// An enumeration's declared values and names are its data storage, in
// declaration order; the traits read the same tables.
TEST(RpcMetadataRecords, EnumerationDataStorage) {
  using Kinds = detail::RpcEnumDataStorage<RpcKind>;
  static_assert(Kinds::size == 5);
  // values and names run in parallel, so one index must give a number and its own name in both
  // tables.
  EXPECT_EQ(Kinds::values[2], RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE);
  EXPECT_EQ(Kinds::names[2], "SINGLE_REQUEST_STREAMING_RESPONSE");
  // Equal addresses show that the traits expose the storage itself. With a separate copy, the two
  // tables could drift apart.
  EXPECT_EQ(&RpcEnumTraits<RpcKind>::values[0], &Kinds::values[0]);
  EXPECT_EQ(&RpcEnumTraits<RpcKind>::names[0], &Kinds::names[0]);
  using Algorithms = detail::RpcEnumDataStorage<CompressionAlgorithm>;
  static_assert(Algorithms::size == 11);
  EXPECT_EQ(Algorithms::names[Algorithms::size - 1], "LZ4_MORE");
  using Transforms = detail::RpcEnumDataStorage<RpcTransform>;
  // RpcTransform has the same size and last name as CompressionAlgorithm but is a type with its
  // own storage, so it is checked separately.
  static_assert(Transforms::size == 11);
  EXPECT_EQ(Transforms::values[2], RpcTransform::BRISK);
  EXPECT_EQ(Transforms::names[10], "LZ4_MORE");
  EXPECT_EQ(&RpcEnumTraits<RpcTransform>::names[0], &Transforms::names[0]);
}

}  // namespace
}  // namespace tarn::testing
