// The conformance registry and the conformance serializers, over two
// framework structs standing in for the generated value-model types.
#include <tarn/conformance/AnySerializer.h>

#include <any>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <drosk/String.h>

#include <tarn/type/Protocol.h>

#include "TypesTestUtil.h"

namespace tarn::conformance::detail {
// An explicit specialization has to be declared before anything in the file instantiates the
// template for this struct, so it stands ahead of the tests. The refusal lines expected in the
// GeneratedStruct test spell this exact name.
template <>
struct GeneratedUniversalName<type::CompressionSpecStruct> {
  static constexpr const char* kName = "qlix.dev/tarn/test/CompressionSpec";
};
template <>
struct GeneratedUniversalName<type::TypeStruct> {
  static constexpr const char* kName = "qlix.dev/tarn/test/TypeStruct";
};
}  // namespace tarn::conformance::detail
namespace tarn::type::detail {
// The same struct named through its type tag. The text equals the kName given for the struct
// itself, and both lines logged on a refused second registration are expected to carry it.
template <>
struct TagUniversalName<struct_t<CompressionSpecStruct>> {
  static constexpr const char* kName = "qlix.dev/tarn/test/CompressionSpec";
};
}  // namespace tarn::type::detail

namespace {

using namespace tarn;
using namespace tarn::conformance;
using tarn::testing::bytesOf;
using type::CompressionSpecStruct;

// Runs f and returns the message of the std::invalid_argument it throws, or "" when it returns
// normally. An exception of another type is not caught here and fails the calling test, so
// comparing with "" checks that nothing was thrown.
std::string invalidArgument(auto&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Returns a chunk by value, because the data fields of the structs below hold a chunk and not a
// pointer to one.
drosk::IoChunk chainCopy(std::string_view s) { return drosk::IoChunk(*drosk::IoChunk::copyBuffer(s.data(), s.size())); }

// The whole SHA-256 of a name in hex, 64 digits for 32 bytes. Tests cut it down when they compare
// it with a stored prefix.
std::string hashHex(std::string_view name) {
  std::string out;
  drosk::hexlify(type::getUniversalHash(type::UniversalHashAlgorithm::Sha2_256, name), out);
  return out;
}

// The first name becomes the primary uri and the others go into a set, so C given twice is kept
// once and B sorts before C. Creation takes a hash size without judging it; the range is checked
// by validateTarnTypeInfo.
TEST(TarnTypeInfo, CreateAndValidate) {
  EXPECT_EQ(invalidArgument([] { createTarnTypeInfo({}); }), "At least one name must be provided.");
  const auto abc = createTarnTypeInfo({"a.b/c/A", "a.b/c/C", "a.b/c/B", "a.b/c/C"});
  EXPECT_EQ(abc.uri, "a.b/c/A");
  EXPECT_EQ(abc.altUris, (std::set<std::string>{"a.b/c/B", "a.b/c/C"}));
  EXPECT_EQ(abc.get_typeHashBytes(), nullptr);
  EXPECT_EQ(*createTarnTypeInfo({"a.b/c/A"}, 16).get_typeHashBytes(), 16);
  // The clash between the primary and an alternative is put in by hand after creation, so that
  // validation is what meets it.
  auto dup = createTarnTypeInfo({"a.b/c/A", "a.b/c/B"});
  dup.altUris.insert("a.b/c/A");
  EXPECT_EQ(invalidArgument([&] { validateTarnTypeInfo(dup); }), "duplicate uri: a.b/c/A");
  EXPECT_EQ(invalidArgument([] { validateTarnTypeInfo(createTarnTypeInfo({"a.b/c/A"}, 4)); }),
            "Hash size must be >= 8, was 4.");
  EXPECT_NE(invalidArgument([] { validateTarnTypeInfo(createTarnTypeInfo({"a.b/c/A", "bad"})); }), "");
  // Zero passes although it is below the minimum of 8: it asks for no hash prefix at all, as the
  // long name registered with 0 in ConflictsAndNulls shows.
  EXPECT_EQ(invalidArgument([] { validateTarnTypeInfo(createTarnTypeInfo({"a.b/c/A"}, 0)); }), "");
}

TEST(ConformanceProtocol, NamesAndOrder) {
  // The name rule falls back to the enumerator name, so no-protocol reads "Custom".
  EXPECT_EQ((Protocol{StandardProtocol::Custom, ""}).name(), "Custom");
  // 9 has no enumerator, so there is neither a custom name nor an enumerator name to fall back on
  // and the result is empty.
  EXPECT_EQ((Protocol{StandardProtocol(9), ""}).name(), "");
  EXPECT_EQ((Protocol{StandardProtocol::Compact, ""}).name(), "Compact");
  // A custom name wins over the name of the standard value, here "n" over "Binary". Two protocols
  // with different standard values can therefore print alike.
  EXPECT_EQ((Protocol{StandardProtocol::Binary, "n"}).name(), "n");
  EXPECT_TRUE((Protocol{StandardProtocol::Binary, ""}) < (Protocol{StandardProtocol::Compact, ""}));
  EXPECT_THROW(validateProtocol(Protocol{StandardProtocol::Custom, "Bad"}), std::invalid_argument);
}

// Empty types that serve only for their typeid; the registry is keyed by the type, and no value of
// them is made.
struct A {};
struct B {};
struct C {};

TEST(AnyRegistry, ConflictsAndNulls) {
  AnyRegistry r;
  EXPECT_EQ(r.debugString(), "AnyRegistry[\n]");
  auto* a = r.registerTypeImpl(typeid(A), createTarnTypeInfo({"a.b/c/A", "a.b/c/AltA"}));
  ASSERT_NE(a, nullptr);
  // A longer name: the 16-byte prefix of its hash.
  EXPECT_EQ(a->hashPrefix.size(), 0u);  // "a.b/c/A" is 7 bytes: not shorter than 16
  // A snapshot of the dump, compared after three refusals. A refused registration must leave
  // nothing behind: "a.b/c/B" was free when its alternative clashed, yet it must not be findable
  // afterwards.
  const std::string before = r.debugString();
  EXPECT_EQ(r.registerTypeImpl(typeid(B), createTarnTypeInfo({"a.b/c/A"})), nullptr);           // primary taken
  EXPECT_EQ(r.registerTypeImpl(typeid(B), createTarnTypeInfo({"a.b/c/B", "a.b/c/AltA"})), nullptr);  // alternative taken
  EXPECT_EQ(r.registerTypeImpl(typeid(A), createTarnTypeInfo({"a.b/c/New"})), nullptr);        // type taken
  EXPECT_EQ(r.findByName("a.b/c/B"), nullptr);
  EXPECT_EQ(r.findByName("a.b/c/New"), nullptr);
  EXPECT_EQ(r.debugString(), before);
  EXPECT_EQ(r.size(), 1u);
  // A malformed name throws, whereas a conflict returns null. The throw also leaves typeid(C)
  // free, which the next registration relies on.
  EXPECT_THROW(r.registerTypeImpl(typeid(C), createTarnTypeInfo({"bad"})), std::invalid_argument);

  const std::string longName = "qlix.dev/tarn/protocol/LongEnoughName";
  auto* c = r.registerTypeImpl(typeid(C), createTarnTypeInfo({longName}));
  ASSERT_NE(c, nullptr);
  // 32 hex digits are 16 bytes, so this compares the stored prefix with the first half of the full
  // hash.
  EXPECT_EQ(hashHex(longName).substr(0, 32), [&] {
    std::string h;
    drosk::hexlify(c->hashPrefix, h);
    return h;
  }());
  // B can still be registered after its two refusals above. The name is long enough for a prefix,
  // so the empty one comes from the explicit size of 0.
  auto* zero = r.registerTypeImpl(typeid(B), createTarnTypeInfo({"qlix.dev/tarn/protocol/AnotherLongName"}, 0));
  ASSERT_NE(zero, nullptr);
  EXPECT_TRUE(zero->hashPrefix.empty());
  EXPECT_EQ(r.findByType(typeid(C)), c);
  EXPECT_EQ(r.findByName("a.b/c/AltA"), a);
}

// The check returns true when the name can be used. A taken name and an empty one both give false,
// and neither leaves a hash in the vector by the time the free name has added its own. That hash
// is the full 32 bytes, not a prefix.
TEST(AnyRegistry, EightBytePrefixConflict) {
  AnyRegistry r;
  ASSERT_NE(r.registerTypeImpl(typeid(A), createTarnTypeInfo({"a.b/c/A"})), nullptr);
  std::vector<drosk::sso_string> hashes;
  EXPECT_FALSE(r.genTypeHashsAndCheckForConflicts("a.b/c/A", &hashes));
  EXPECT_FALSE(r.genTypeHashsAndCheckForConflicts("", &hashes));
  EXPECT_TRUE(r.genTypeHashsAndCheckForConflicts("a.b/c/Z", &hashes));
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].size(), 32u);
}

TEST(AnyRegistry, SerializersAndDump) {
  AnyRegistry r;
  auto* e = r.registerTypeImpl(typeid(CompressionSpecStruct), createTarnTypeInfo({"qlix.dev/tarn/test/Spec"}));
  ASSERT_NE(e, nullptr);
  // A null serializer is refused by the return value, without a throw.
  EXPECT_FALSE(r.registerSerializerImpl(nullptr, e));
  EXPECT_TRUE((r.registerSerializerImpl(&getAnyStandardSerializer<CompressionSpecStruct, StandardProtocol::Compact>(), e)));
  // The very same serializer again: its protocol is already taken for this entry, so being the
  // identical object does not help.
  EXPECT_FALSE((r.registerSerializerImpl(&getAnyStandardSerializer<CompressionSpecStruct, StandardProtocol::Compact>(), e)));
  EXPECT_TRUE((r.registerSerializerImpl(&getAnyStandardSerializer<CompressionSpecStruct, StandardProtocol::Binary>(), e)));
  // Compact was registered first but Binary is listed first, as the dump follows protocol order
  // and not registration order. The hash in brackets is the full one, not the 16-byte prefix.
  EXPECT_EQ(r.debugString(),
            "AnyRegistry[\n  qlix.dev/tarn/test/Spec (" + hashHex("qlix.dev/tarn/test/Spec") + "):\n    Binary,\n    Compact,\n]");
  // Serializers of two different structs return the same Protocol object for the same standard
  // value. The addresses are compared, so equal copies would not pass.
  const Protocol* p1 = &getAnyStandardSerializer<CompressionSpecStruct, StandardProtocol::Binary>().getProtocol();
  const Protocol* p2 = &getAnyStandardSerializer<type::TypeStruct, StandardProtocol::Binary>().getProtocol();
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1->name(), "Binary");
  // The name is new, but the struct already has an entry in r, and one type cannot be registered
  // twice.
  EXPECT_FALSE((registerType<CompressionSpecStruct, TARN_CONFORMANCE_PROTOCOLS>(r, createTarnTypeInfo({"qlix.dev/x/Y"}))));
}

// A serializer that only names its protocol.
class NamedSerializer final : public AnySerializer {
 public:
  explicit NamedSerializer(Protocol p) : protocol_(std::move(p)) {}
  // Hands out a reference into this object, so it is valid only as long as the serializer lives.
  const Protocol& getProtocol() const override { return protocol_; }
  void encode(any_ref, drosk::io::QueueAppender&&) const override {}
  void decode(const std::type_info&, drosk::io::Cursor&, any_ref) const override {}

 private:
  Protocol protocol_;
};

TEST(AnyRegistry, ProtocolsAreKeptApartByValueAndNameAndListedInProtocolOrder) {
  AnyRegistry r;
  auto* e = r.registerTypeImpl(typeid(A), createTarnTypeInfo({"qlix.dev/tarn/test/Protocols"}));
  ASSERT_NE(e, nullptr);
  // Registered out of order; a custom name under two standard values makes
  // two protocols, and the same pair twice is refused.
  const std::vector<Protocol> protocols = {
      {StandardProtocol::Custom, "qlix.dev/tarn/proto/Zed"}, {StandardProtocol::Compact, ""},
      {StandardProtocol::Custom, "qlix.dev/tarn/proto/Abc"}, {StandardProtocol::Binary, ""},
      {StandardProtocol::Binary, "qlix.dev/tarn/proto/Abc"}, {StandardProtocol::SimpleJson, ""},
  };
  // The registry is given raw pointers, so the test owns the serializers until its end. Holding
  // them through unique_ptr keeps each address fixed while the vector grows.
  std::vector<std::unique_ptr<NamedSerializer>> serializers;
  for (const auto& p : protocols) {
    serializers.push_back(std::make_unique<NamedSerializer>(p));
    EXPECT_TRUE(r.registerSerializerImpl(serializers.back().get(), e)) << p.name();
  }
  for (const auto& p : protocols) {
    // A distinct object with an equal protocol, which shows that protocols are compared by value.
    // It dies at the end of the iteration, so the refusal also matters for lifetime: the entry
    // must not hold on to its address.
    NamedSerializer again(p);
    EXPECT_FALSE(r.registerSerializerImpl(&again, e)) << p.name();
  }
  EXPECT_EQ(e->serializersByProtocol.size(), protocols.size());
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    // The lookup must give the serializer registered first, so the refused one has not replaced
    // it.
    auto it = e->serializersByProtocol.find(protocols[i]);
    ASSERT_NE(it, e->serializersByProtocol.end());
    EXPECT_EQ(it->second, serializers[i].get());
  }
  // Sorted by standard value and then by custom name: Custom with Abc, Custom with Zed, Binary
  // without a name, Binary with Abc, Compact, SimpleJson. Abc shows up twice because a custom name
  // hides the standard value it stands under.
  EXPECT_EQ(r.debugString(), "AnyRegistry[\n  qlix.dev/tarn/test/Protocols (" + hashHex("qlix.dev/tarn/test/Protocols") +
                                 "):\n    qlix.dev/tarn/proto/Abc,\n    qlix.dev/tarn/proto/Zed,\n    Binary,\n"
                                 "    qlix.dev/tarn/proto/Abc,\n    Compact,\n    SimpleJson,\n]");
}

// Each N gives a distinct type with its own type_info, which yields many registry keys without
// writing them out.
template <int N>
struct Numbered {};

// Expands the sequence into one typeid per number, so index i holds Numbered<i>. Pointers may be
// kept because type_info objects last until the program ends.
template <int... Ns>
std::vector<const std::type_info*> numberedTypes(std::integer_sequence<int, Ns...>) {
  return {&typeid(Numbered<Ns>)...};
}

TEST(AnyRegistry, EntriesStayInPlaceAsTheIndexesGrow) {
  AnyRegistry r;
  const auto types = numberedTypes(std::make_integer_sequence<int, 96>());
  // The pointers as returned at registration. The second loop compares them with fresh lookups
  // after 96 types and 192 names have gone in, so an index that moved its entries while growing
  // would be caught.
  std::vector<AnyRegistry::TypeEntry*> entries;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string n = std::to_string(i);
    entries.push_back(r.registerTypeImpl(*types[i], createTarnTypeInfo({"qlix.dev/tarn/grow/T" + n,
                                                                        "qlix.dev/tarn/grow/Alt" + n})));
    ASSERT_NE(entries.back(), nullptr) << i;
  }
  EXPECT_EQ(r.size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(r.findByType(*types[i]), entries[i]);
    EXPECT_EQ(r.findByName("qlix.dev/tarn/grow/T" + n), entries[i]);
    EXPECT_EQ(r.findByName("qlix.dev/tarn/grow/Alt" + n), entries[i]);
    EXPECT_EQ(entries[i]->info.uri, "qlix.dev/tarn/grow/T" + n);
  }
  // The registered numbers run from 0 to 95, so 96 is the first one missing. Numbered<96> being
  // unknown also means that the refusal below can only come from the name.
  EXPECT_EQ(r.findByName("qlix.dev/tarn/grow/T96"), nullptr);
  EXPECT_EQ(r.findByType(typeid(Numbered<96>)), nullptr);
  // A taken name still refuses a new type, however far the tables grew.
  EXPECT_EQ(r.registerTypeImpl(typeid(Numbered<96>), createTarnTypeInfo({"qlix.dev/tarn/grow/Alt5"})), nullptr);
}

// Encodes into a queue and returns the bytes as one string, so that they can be compared with what
// a wire writer gives. The appender is a temporary and is gone before the queue is read.
std::string encodeAny(const AnySerializer& s, any_ref ref) {
  drosk::IoChunkQueue q;
  s.encode(ref, drosk::io::QueueAppender(&q, 64));
  std::string out;
  q.appendToString(out);
  return out;
}

TEST(AnyStandardSerializer, EncodeThroughReferencesAndStdAny) {
  const auto& s = getAnyStandardSerializer<CompressionSpecStruct, StandardProtocol::Compact>();
  CompressionSpecStruct v;
  v.id = 1;
  v.set_uncompressed_data_size_bytes(100);
  // The struct written directly is the yardstick: the serializer must add no framing of its own,
  // whether the reference names the struct or a std::any holding it.
  const std::string own = bytesOf<CompactWireWriter>(v);
  EXPECT_EQ(encodeAny(s, any_ref::of(v)), own);
  std::any held = v;
  EXPECT_EQ(encodeAny(s, any_ref::of(held)), own);
  // Three ways to have no struct to encode: an any with another type, an empty any, and a
  // reference to nothing. They end in the same exception.
  std::any number = 5, empty;
  EXPECT_THROW(encodeAny(s, any_ref::of(number)), std::bad_any_cast);
  EXPECT_THROW(encodeAny(s, any_ref::of(empty)), std::bad_any_cast);
  EXPECT_THROW(encodeAny(s, any_ref{}), std::bad_any_cast);
}

TEST(AnyStandardSerializer, DecodeRules) {
  const auto& s = getAnyStandardSerializer<CompressionSpecStruct, StandardProtocol::Compact>();
  CompressionSpecStruct a, b;
  a.id = 1;
  b.id = 2;
  // Two structs back to back with no separator, so a decode that reads too much or too little
  // spoils the next one.
  const std::string bytes = bytesOf<CompactWireWriter>(a) + bytesOf<CompactWireWriter>(b);
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  drosk::io::Cursor in(chain.get());
  CompressionSpecStruct out;
  // The requested type is checked before any byte is read, hence the position of 0. The cursor can
  // be used again after the refusal.
  EXPECT_THROW(s.decode(typeid(int), in, any_ref::of(out)), std::bad_any_cast);
  EXPECT_EQ(in.getCurrentPosition(), 0u);
  const CompressionSpecStruct constant;
  // A const target cannot be written to. The next decode still yields a, so this refusal did not
  // move the cursor either.
  EXPECT_THROW(s.decode(typeid(CompressionSpecStruct), in, any_ref::of(constant)), std::bad_any_cast);
  s.decode(typeid(CompressionSpecStruct), in, any_ref::of(out));
  EXPECT_EQ(out, a);
  std::any holder = 7;  // an int is replaced by a decoded value
  s.decode(typeid(CompressionSpecStruct), in, any_ref::of(holder));
  EXPECT_EQ(std::any_cast<CompressionSpecStruct>(holder), b);
  EXPECT_EQ(in.getCurrentPosition(), bytes.size());
  drosk::io::Cursor again(chain.get());
  // An any passed as an rvalue is not filled when empty, unlike the lvalue holder above, whose int
  // was replaced. It has to hold the struct already, and is then decoded into in place.
  std::any rvalueEmpty;
  EXPECT_THROW(s.decode(typeid(CompressionSpecStruct), again, any_ref::ofRvalue(std::move(rvalueEmpty))),
               std::bad_any_cast);
  std::any rvalueHeld = CompressionSpecStruct();
  s.decode(typeid(CompressionSpecStruct), again, any_ref::ofRvalue(std::move(rvalueHeld)));
  // The std::move above is only a cast, so the any can still be read here. Getting a, the first
  // struct, also shows that the refused decode consumed nothing.
  EXPECT_EQ(std::any_cast<CompressionSpecStruct>(rvalueHeld), a);
}

TEST(GeneratedStruct, RegistersInBothRegistriesAndRefusesASecondTime) {
  using Tag = type::struct_t<CompressionSpecStruct>;
  // This must be the first registration of the struct in the process: the generated registries
  // outlive the call, and the second attempt below is refused because of it.
  EXPECT_TRUE((conformance::detail::registerGeneratedStructAtLoad<CompressionSpecStruct, Tag>()));
  const auto* e = conformance::detail::getGeneratedAnyRegistry().findByType(typeid(CompressionSpecStruct));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->serializersByProtocol.size(), 3u);
  // No hash size was asked for, and the name is longer than 16 bytes, so the entry has the default
  // 16-byte prefix.
  EXPECT_EQ(e->hashPrefix.size(), 16u);
  const auto& entry = type::detail::getGeneratedTypeRegistry().getEntry(type::Type::get<Tag>());
  EXPECT_EQ(entry.size(), 3u);
  // The debug string shows only the last segment of the name, without the domain and path.
  EXPECT_EQ(type::Type::get<Tag>().debugString(), "struct<CompressionSpec>");

  // Any data of the struct loads through the type registry.
  CompressionSpecStruct v;
  v.id = 9;
  const std::string bytes = bytesOf<CompactWireWriter>(v);
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  // Type and protocol together select the serializer, and data holds the encoded bytes; load needs
  // the three of them to rebuild the struct.
  type::PartialAnyStruct p;
  p.type = type::Type::get<Tag>();
  p.protocol = type::Protocol::get<type::StandardProtocol::Compact>();
  p.data = drosk::IoChunk(*chain);
  const type::AnyValue loaded = type::detail::getGeneratedTypeRegistry().load(type::AnyData(p));
  EXPECT_EQ(loaded.as<Tag>(), v);

  // Static, so that the sink lambda can reach it without a capture.
  static std::vector<std::string> lines;
  auto previous = log::setErrorSink([](std::string_view line) { lines.emplace_back(line); });
  const bool again = conformance::detail::registerGeneratedStructAtLoad<CompressionSpecStruct, Tag>();
  // The earlier sink goes back before the first check, so a failing ASSERT cannot return with the
  // test's sink still installed.
  log::setErrorSink(previous);
  EXPECT_FALSE(again);
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can only match at the start, which makes this a prefix test. The rest of
  // the line is a dump of the registry, whose content depends on what else is registered.
  EXPECT_EQ(lines[0].rfind("tarn/conformance/AnyRegistry: Could not register: qlix.dev/tarn/test/CompressionSpec. "
                           "Registry state: AnyRegistry[\n",
                           0),
            0u);
  EXPECT_EQ(lines[1], "Could not register qlix.dev/tarn/test/CompressionSpec: Could not register: "
                      "qlix.dev/tarn/test/CompressionSpec");
}

}  // namespace

#include <tarn/conformance/Any.h>

namespace {

using tarn::testing::readFrom;

TEST(ConformanceStructs, AnyEqualityAndCodecs) {
  Any a, b;
  a.set_data(chainCopy("xy"));
  // For data the comparison looks at the bytes and not at the flag. The protocol field below
  // behaves differently: there, set to zero and unset are unequal, and unset sorts first.
  b.data = chainCopy("xy");  // the same bytes without the flag
  EXPECT_TRUE(a == b);
  Any zero = a, unset = a;
  zero.set_protocol(StandardProtocol::Custom);
  EXPECT_FALSE(zero == unset);
  EXPECT_TRUE(unset < zero);
  // From here the remaining fields are set too, so the round trips cover the five fields in both
  // wire formats.
  a.set_type("qlix.dev/tarn/test/T");
  a.set_typeHashPrefixSha2_256(drosk::sso_string("\x01\x02"));
  a.set_protocol(StandardProtocol::Compact);
  a.set_customProtocol("qlix.dev/p/P");
  EXPECT_EQ((readFrom<CompactWireReader, Any>(bytesOf<CompactWireWriter>(a))), a);
  EXPECT_EQ((readFrom<BinaryWireReader, Any>(bytesOf<BinaryWireWriter>(a))), a);
}

TEST(ConformanceStructs, ProtocolStructAndTypeInfoCodecs) {
  ProtocolStruct p;
  p.set_standard(StandardProtocol::Binary);
  EXPECT_EQ((readFrom<CompactWireReader, ProtocolStruct>(bytesOf<CompactWireWriter>(p))), p);
  ProtocolStruct q = p;
  // An empty custom name that is set still differs from an absent one, and the absent one sorts
  // first.
  q.set_custom("");
  EXPECT_TRUE(p < q);
  auto info = createTarnTypeInfo({"a.b/c/A", "a.b/c/C", "a.b/c/B"}, 8);
  EXPECT_EQ((readFrom<CompactWireReader, TarnTypeInfo>(bytesOf<CompactWireWriter>(info))), info);
  EXPECT_EQ((readFrom<BinaryWireReader, TarnTypeInfo>(bytesOf<BinaryWireWriter>(info))), info);
  // The alternatives are {B} against {B, C}. With uri and hash size equal, the set that is a
  // prefix of the other compares as less.
  auto fewer = createTarnTypeInfo({"a.b/c/A", "a.b/c/B"}, 8);
  EXPECT_TRUE(fewer < info);
  EXPECT_FALSE(info < fewer);
}

// Taking every field at once sets every flag: an empty custom name or a zero
// protocol is a set field, not an absent one.
TEST(ConformanceStructs, AllFieldsConstructorsSetEveryField) {
  const ProtocolStruct p(AllFieldsConstructor{}, StandardProtocol::Compact, "");
  ProtocolStruct bySetters;
  bySetters.set_standard(StandardProtocol::Compact);
  EXPECT_FALSE(p == bySetters);  // custom unset on one side only
  bySetters.set_custom("");
  EXPECT_EQ(p, bySetters);
  ASSERT_NE(p.get_custom(), nullptr);
  EXPECT_EQ((readFrom<CompactWireReader, ProtocolStruct>(bytesOf<CompactWireWriter>(p))), p);

  // The alternatives come in the order C, B here and B, C in the comparison. Being a set, they are
  // equal, while a hash size of 0 is still not the same as none given.
  TarnTypeInfo info(AllFieldsConstructor{}, "a.b/c/A", {"a.b/c/C", "a.b/c/B"}, 0);
  EXPECT_EQ(info, createTarnTypeInfo({"a.b/c/A", "a.b/c/B", "a.b/c/C"}, 0));
  EXPECT_FALSE(info == createTarnTypeInfo({"a.b/c/A", "a.b/c/B", "a.b/c/C"}));
  ASSERT_NE(info.get_typeHashBytes(), nullptr);
  EXPECT_EQ(*info.get_typeHashBytes(), 0);
  EXPECT_NO_THROW(validateTarnTypeInfo(info));
  // On an lvalue the getter returns the field itself, not a copy. On an rvalue, as in the next
  // statement, it lets the set be moved out, which empties altUris but leaves uri alone.
  EXPECT_EQ(&info.get_altUris(), &info.altUris);
  const std::set<std::string> alternatives = std::move(info).get_altUris();
  EXPECT_EQ(alternatives, (std::set<std::string>{"a.b/c/B", "a.b/c/C"}));
  EXPECT_TRUE(info.altUris.empty());
  EXPECT_EQ(info.uri, "a.b/c/A");

  const Any a(AllFieldsConstructor{}, "qlix.dev/tarn/test/T", drosk::sso_string("\x01\x02"), StandardProtocol::Custom,
              "", chainCopy("xy"));
  ASSERT_NE(a.get_protocol(), nullptr);
  EXPECT_EQ(*a.get_protocol(), StandardProtocol::Custom);
  ASSERT_NE(a.get_customProtocol(), nullptr);
  EXPECT_TRUE(a.isset_data());
  // Built with the setters but without the protocol, so that this one flag accounts for the
  // difference from a. Setting it to Custom, which is zero, makes the two equal.
  Any bare;
  bare.set_type("qlix.dev/tarn/test/T");
  bare.set_typeHashPrefixSha2_256(drosk::sso_string("\x01\x02"));
  bare.set_customProtocol("");
  bare.set_data(chainCopy("xy"));
  EXPECT_FALSE(a == bare);  // protocol 0 against protocol unset
  EXPECT_TRUE(bare < a);
  bare.set_protocol(StandardProtocol::Custom);
  EXPECT_EQ(a, bare);
  // Every field goes on the wire and comes back set.
  const Any back = readFrom<CompactWireReader, Any>(bytesOf<CompactWireWriter>(a));
  EXPECT_EQ(back, a);
  ASSERT_NE(back.get_protocol(), nullptr);
  ASSERT_NE(back.get_customProtocol(), nullptr);
}

// The three modules carry no schema; each type's bundle is its module's.
TEST(ConformanceStructs, ModulesCarryNoSchema) {
  EXPECT_TRUE(protocol_constants::_tarngen_schema_021bc595930e4ff5().empty());
  EXPECT_TRUE(type_constants::_tarngen_schema_4c9fdc92d836c8c9().empty());
  EXPECT_TRUE(any_constants::_tarngen_schema_290e353728eeffd().empty());
  for (const auto* list : {&protocol_constants::_tarngen_schema_021bc595930e4ff5_includes(),
                           &protocol_constants::_tarngen_schema_021bc595930e4ff5_uris(),
                           &type_constants::_tarngen_schema_4c9fdc92d836c8c9_includes(),
                           &type_constants::_tarngen_schema_4c9fdc92d836c8c9_uris(),
                           &any_constants::_tarngen_schema_290e353728eeffd_includes(),
                           &any_constants::_tarngen_schema_290e353728eeffd_uris()}) {
    EXPECT_TRUE(list->empty());
  }
  // The bundles are compared by address. The lists are all empty, so comparing their contents
  // could not tell one module's list from another's.
  const auto* protocolBundle = &tarn::detail::RpcSchemaAssociation<ProtocolStruct, false>::bundle();
  const auto* typeBundle = &tarn::detail::RpcSchemaAssociation<TarnTypeInfo, false>::bundle();
  const auto* anyBundle = &tarn::detail::RpcSchemaAssociation<Any, false>::bundle();
  EXPECT_EQ(protocolBundle, &protocol_constants::_tarngen_schema_021bc595930e4ff5_includes());
  EXPECT_EQ(typeBundle, &type_constants::_tarngen_schema_4c9fdc92d836c8c9_includes());
  EXPECT_EQ(anyBundle, &any_constants::_tarngen_schema_290e353728eeffd_includes());
}

}  // namespace
