// The shared rules of both protocols: error texts, size limits, the nesting
// allowance, skipping, and what the Compact writer refuses to write.
#include <pthread.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <gflags/gflags.h>
#include <drosk/logging/LogHandler.h>
#include <drosk/logging/LoggerRegistry.h>
#include <tarn/Log.h>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

#include "WireTestUtil.h"

namespace tarn::testing {
namespace {

using protocol::RpcProtocolError;

// The runtime's error lines go to the process logger unless a sink is
// installed.
TEST(RuntimeLog, ErrorLinesGoToTheProcessLogger) {
  class Recording : public drosk::LogHandler {
   public:
    void handleMessage(const drosk::LogMessage& m, const drosk::LogCategory*) override {
      if (m.getLevel() >= drosk::LogLevel::ERR) seen.push_back(m.getMessage());
    }
    void flush() override {}
    drosk::LogHandlerConfig getConfig() const override { return drosk::LogHandlerConfig("record"); }
    std::vector<std::string> seen;
  };
  auto* root = drosk::LoggerRegistry::get().getCategory("");
  const auto before = root->getHandlers();
  auto recording = std::make_shared<Recording>();
  root->addHandler(recording);
  log::error("Invalid protocol from client");
  root->clearHandlers();
  for (const auto& h : before) root->addHandler(h);
  EXPECT_EQ(recording->seen, std::vector<std::string>{"Invalid protocol from client"});
}

// The protocols' limits are process flags: registered by name with their
// defaults and help texts, and a value set by name is what the readers see.
TEST(ProtocolFlags, AreProcessFlags) {
  struct Case {
    const char* name;
    const char* defaultValue;
    const char* help;
    flags::ProtocolFlag& flag;
  } cases[] = {
      {"tarn_protocol_max_depth", "12000", "How many nested struct/list/set/map are allowed",
       flags::tarn_protocol_max_depth()},
      {"tarn_protocol_reader_string_limit", "0", "Limit on string size when deserializing tarn, 0 is no limit",
       flags::tarn_protocol_reader_string_limit()},
      {"tarn_protocol_reader_container_limit", "0", "Limit on container size when deserializing tarn, 0 is no limit",
       flags::tarn_protocol_reader_container_limit()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gflags::CommandLineFlagInfo info;
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo(c.name, &info));
    EXPECT_EQ(info.type, "int32");
    EXPECT_EQ(info.default_value, c.defaultValue);
    EXPECT_EQ(info.description, c.help);
    const std::int32_t old = c.flag.get();
    EXPECT_FALSE(gflags::SetCommandLineOption(c.name, "7").empty());
    EXPECT_EQ(c.flag.get(), 7);
    c.flag.set(old);
  }
  gflags::FlagSaver saver;
  gflags::SetCommandLineOption("tarn_protocol_reader_string_limit", "2");
  auto chain = drosk::IoChunk::copyBuffer(std::string("\x03" "abc", 4));
  CompactWireReader r;
  r.setInput(chain.get());
  std::string out;
  EXPECT_THROW(r.readString(out), RpcProtocolError);
}

TEST(RpcProtocolError, DefaultTextsByKind) {
  const char* texts[] = {
      "RpcProtocolError: Unknown protocol exception", "RpcProtocolError: Invalid data",
      "RpcProtocolError: Negative size",              "RpcProtocolError: Exceeded size limit",
      "RpcProtocolError: Invalid version",            "RpcProtocolError: Not implemented",
      "RpcProtocolError: Missing required field",     "RpcProtocolError: Checksum mismatch",
      "RpcProtocolError: Exceeded depth limit",       "RpcProtocolError: (Invalid exception type)",
  };
  for (int k = 0; k <= 9; ++k) EXPECT_STREQ(RpcProtocolError(k).what(), texts[k]) << k;
  EXPECT_STREQ(RpcProtocolError(-1).what(), "RpcProtocolError: (Invalid exception type)");
  EXPECT_STREQ(RpcProtocolError(1, "own text").what(), "own text");
  EXPECT_STREQ(RpcLibraryError().what(), "RpcLibraryError without a message.");
}

TEST(RpcProtocolError, ThrowHelpers) {
  struct Case {
    std::function<void()> raise;
    int kind;
    const char* text;
  } cases[] = {
      {RpcProtocolError::throwUnionMissingStop, 1, "missing stop marker to terminate a union"},
      {RpcProtocolError::throwNegativeSize, 2, "RpcProtocolError: Negative size"},
      {[] { RpcProtocolError::throwExceededSizeLimit(101, 100); }, 3,
       "RpcProtocolError: 101 exceeds size limit 100"},
      {[] { RpcProtocolError::throwMissingRequiredField("f", "S"); }, 6,
       "Required field 'f' was not found in serialized data! Struct: S"},
      {[] { RpcProtocolError::throwBoolValueOutOfRange(200); }, 1,
       "Attempt to interpret value 200 as bool, probably the data is corrupted"},
      {[] { RpcProtocolError::throwInvalidSkipType(18); }, 1,
       "Encountered invalid field/element type (18) during skipping"},
      {RpcProtocolError::throwExceededDepthLimit, 8, "RpcProtocolError: Exceeded depth limit"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      ADD_FAILURE();
    } catch (const RpcProtocolError& e) {
      EXPECT_EQ(e.getType(), c.kind);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// Runs `what` on a thread with a stack of `bytes`, so deep recursion is
// measured against a known stack rather than the test runner's.
void onStack(std::size_t bytes, const std::function<void()>& what) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  auto* fn = new std::function<void()>(what);
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
                  (*f)();
                  return nullptr;
                },
                fn),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TARN_TEST_ASAN)
constexpr std::size_t kDeepStack = std::size_t(64) << 20;
#else
constexpr std::size_t kDeepStack = std::size_t(8) << 20;
#endif

template <class Reader>
std::string readError(const std::string& bytes, const std::function<void(Reader&)>& read) {
  auto chain = chainOf({bytes});
  Reader r;
  r.setInput(chain.get());
  try {
    read(r);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

template <class P>
struct ProtocolPair;
template <>
struct ProtocolPair<CompactWireReader> {
  using Writer = CompactWireWriter;
};
template <>
struct ProtocolPair<BinaryWireReader> {
  using Writer = BinaryWireWriter;
};

template <class Reader>
class BothProtocols : public ::testing::Test {};
using Readers = ::testing::Types<CompactWireReader, BinaryWireReader>;
TYPED_TEST_SUITE(BothProtocols, Readers);

TYPED_TEST(BothProtocols, NestingBoundaryOnReadAndWrite) {
  using Reader = TypeParam;
  using Writer = typename ProtocolPair<Reader>::Writer;
  // 12,000 nested lists of one list each are fine; the 12,001st begin fails.
  for (int depth : {12000, 12001}) {
    SCOPED_TRACE(depth);
    std::optional<flags::ScopedFlag> deeper;
    deeper.emplace(flags::tarn_protocol_max_depth(), 20000);
    const std::string bytes = encodeWith<Writer>([&](Writer& w) {
      for (int i = 0; i < depth - 1; ++i) w.writeListBegin(FieldTypeCode::List, 1);
      w.writeListBegin(FieldTypeCode::I32, 0);
    });
    deeper.reset();
    auto chain = chainOf({bytes});
    Reader r;
    r.setInput(chain.get());
    auto open = [&] {
      for (int i = 0; i < depth; ++i) {
        FieldTypeCode e;
        std::uint32_t n;
        r.readListBegin(e, n);
      }
    };
    if (depth == 12000) {
      EXPECT_NO_THROW(open());
    } else {
      EXPECT_THROW(
          {
            try {
              open();
            } catch (const RpcProtocolError& e) {
              EXPECT_STREQ(e.what(), "RpcProtocolError: Exceeded depth limit");
              throw;
            }
          },
          RpcProtocolError);
    }
  }
  // The writer, 12,001 struct begins.
  drosk::IoChunkQueue q;
  Writer w;
  w.setOutput(&q);
  for (int i = 0; i < 12000; ++i) w.writeStructBegin("");
  EXPECT_THROW(w.writeStructBegin(""), RpcProtocolError);
}

TYPED_TEST(BothProtocols, DeepInputIsADepthErrorNotAStackOverflow) {
  using Reader = TypeParam;
  using Writer = typename ProtocolPair<Reader>::Writer;
  // A million nested structs (each the only field 1 of its parent), read by
  // skip and by a full decode, on a thread with the default Linux stack of
  // 8 MiB (larger under AddressSanitizer, whose frames are several times
  // bigger): the allowance ends the descent long before the stack does.
  flags::ScopedFlag unlimited(flags::tarn_protocol_max_depth(), 2000000);
  const std::string bytes = encodeWith<Writer>([](Writer& w) {
    for (int i = 0; i < 1000000; ++i) {
      w.writeStructBegin("");
      w.writeFieldBegin("", FieldTypeCode::Struct, 1);
    }
  });
  flags::tarn_protocol_max_depth().set(12000);
  auto chain = chainOf({bytes});
  onStack(kDeepStack, [&] {
    for (int pass = 0; pass < 2; ++pass) {
      Reader r;
      r.setInput(chain.get());
      try {
        if (pass == 0) skip(r, FieldTypeCode::Struct);
        else readStruct(r);
        ADD_FAILURE() << "read a million levels";
      } catch (const RpcProtocolError& e) {
        EXPECT_EQ(e.getType(), RpcProtocolError::DEPTH_LIMIT) << e.what();
      }
    }
  });
}

TYPED_TEST(BothProtocols, StringAndContainerLimits) {
  using Reader = TypeParam;
  using Writer = typename ProtocolPair<Reader>::Writer;
  struct Case {
    int stringLimit, containerLimit;
    std::size_t stringSize, listSize;
    const char* error;  // empty: accepted
  } cases[] = {
      {100, 0, 100, 0, ""},
      {100, 0, 101, 0, "RpcProtocolError: 101 exceeds size limit 100"},
      {0, 0, 5000, 5000, ""},
      {-1, 0, 5000, 0, ""},
      {0, 5, 0, 5, ""},
      {0, 5, 0, 6, "RpcProtocolError: 6 exceeds size limit 5"},
      // A negative container limit refuses even an empty container.
      {0, -1, 0, 0, "RpcProtocolError: 0 exceeds size limit 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stringLimit << "/" << c.containerLimit << " " << c.stringSize << "/"
                                    << c.listSize);
    const std::string bytes = encodeWith<Writer>([&](Writer& w) {
      w.writeString(std::string(c.stringSize, 'x'));
      w.writeListBegin(FieldTypeCode::Byte, std::uint32_t(c.listSize));
      for (std::size_t i = 0; i < c.listSize; ++i) w.writeByte(1);
      w.writeListEnd();
    });
    flags::ScopedFlag s(flags::tarn_protocol_reader_string_limit(), c.stringLimit);
    flags::ScopedFlag l(flags::tarn_protocol_reader_container_limit(), c.containerLimit);
    EXPECT_EQ(readError<Reader>(bytes,
                                [](Reader& r) {
                                  std::string str;
                                  r.readString(str);
                                  FieldTypeCode e;
                                  std::uint32_t n;
                                  r.readListBegin(e, n);
                                }),
              c.error);
  }
}

// An entry budget counts the entries of every container one reader reads,
// skipped or decoded: a map of 3, a list of 2 and a set of 1 take 6.
TYPED_TEST(BothProtocols, AnEntryBudgetCountsEveryContainerOfTheRead) {
  using Reader = TypeParam;
  using Writer = typename ProtocolPair<Reader>::Writer;
  const std::string bytes = encodeWith<Writer>([](Writer& w) {
    w.writeMapBegin(FieldTypeCode::I32, FieldTypeCode::I32, 3);
    for (int i = 0; i < 3; ++i) {
      w.writeI32(i);
      w.writeI32(i);
    }
    w.writeMapEnd();
    w.writeListBegin(FieldTypeCode::Byte, 2);
    for (int i = 0; i < 2; ++i) w.writeByte(1);
    w.writeListEnd();
    w.writeSetBegin(FieldTypeCode::Byte, 1);
    w.writeByte(1);
    w.writeSetEnd();
  });
  struct Case {
    std::uint64_t budget;  // 0: none set
    const char* error;
  };
  for (const Case c : {Case{0, ""}, Case{6, ""}, Case{5, "RpcProtocolError: 6 exceeds size limit 5"},
                       Case{2, "RpcProtocolError: 3 exceeds size limit 2"}}) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(readError<Reader>(bytes,
                                [&](Reader& r) {
                                  if (c.budget) r.setEntryBudget(c.budget);
                                  skip(r, FieldTypeCode::Map);
                                  skip(r, FieldTypeCode::List);
                                  FieldTypeCode e;
                                  std::uint32_t n;
                                  r.readSetBegin(e, n);
                                }),
              c.error);
  }
}

TYPED_TEST(BothProtocols, SkipOfFixedSizeElementsIsOneAdvance) {
  using Reader = TypeParam;
  using Writer = typename ProtocolPair<Reader>::Writer;
  std::string bytes = encodeWith<Writer>([](Writer& w) {
    w.writeListBegin(FieldTypeCode::Double, 1000000);
    for (int i = 0; i < 1000000; ++i) w.writeDouble(i);
    w.writeListEnd();
  });
  const std::size_t header = bytes.size() - 8000000;
  {
    auto chain = chainOf({bytes.substr(0, 3), bytes.substr(3)});
    Reader r;
    r.setInput(chain.get());
    skip(r, FieldTypeCode::List);
    EXPECT_EQ(r.cursor().getCurrentPosition(), header + 8000000);
  }
  bytes.pop_back();
  EXPECT_EQ(readError<Reader>(bytes, [](Reader& r) { skip(r, FieldTypeCode::List); }), "underflow");
}

TYPED_TEST(BothProtocols, SkipRefusesTypesWithoutAWireForm) {
  using Reader = TypeParam;
  for (auto t : {FieldTypeCode::Void, FieldTypeCode::Stream, FieldTypeCode::Stop, FieldTypeCode(5),
                 FieldTypeCode(20)}) {
    EXPECT_EQ(readError<Reader>("\x01\x02", [&](Reader& r) { skip(r, t); }),
              fmt::format("Encountered invalid field/element type ({}) during skipping", unsigned(t)));
  }
}

TEST(BinarySkip, UnknownFieldAndForgedStringLength) {
  // Field 5 (i32) is skipped by its type; the string's length FF FF FF FF
  // is taken as a count, which the input cannot hold.
  const std::string bytes = bytesOfHex("08 0005 00000007 00");
  auto chain = chainOf({bytes});
  BinaryWireReader r;
  r.setInput(chain.get());
  r.skip(FieldTypeCode::Struct);
  EXPECT_EQ(r.cursor().getCurrentPosition(), bytes.size());
  EXPECT_EQ(readError<BinaryWireReader>(bytesOfHex("ffffffff 6162"),
                                        [](BinaryWireReader& b) { b.skip(FieldTypeCode::String); }),
            "Not enough bytes to read the entire message, the data appears to be truncated");
}

TEST(CompactWriter, RefusesTypesItCannotEncode) {
  // Writing these as code 0 would read back as the end of the struct.
  for (auto t : {FieldTypeCode::Void, FieldTypeCode::U64, FieldTypeCode::Utf8, FieldTypeCode::Utf16,
                 FieldTypeCode::Stream, FieldTypeCode(7)}) {
    SCOPED_TRACE(unsigned(t));
    drosk::IoChunkQueue q;
    CompactWireWriter w;
    w.setOutput(&q);
    w.writeStructBegin("");
    for (const auto& write : std::vector<std::function<void()>>{
             [&] { w.writeFieldBegin("", t, 1); }, [&] { w.writeListBegin(t, 1); },
             [&] { w.writeMapBegin(FieldTypeCode::I32, t, 1); }}) {
      try {
        write();
        ADD_FAILURE();
      } catch (const RpcProtocolError& e) {
        EXPECT_EQ(e.getType(), RpcProtocolError::NOT_IMPLEMENTED);
      }
    }
  }
}

TEST(CompactReader, FieldHeaderFastPathState) {
  struct Case {
    const char* hex;
    std::int16_t previous;
    FieldTypeCode type;
    std::int16_t id;
  } cases[] = {
      {"00", 3, FieldTypeCode::Stop, 3},
      {"15", 3, FieldTypeCode::I32, 4},
      {"11", 0, FieldTypeCode::Bool, 1},
      // low bits 0 but a delta: ends the struct, the id still moves
      {"20", 3, FieldTypeCode::Stop, 5},
      {"08 28", 1, FieldTypeCode::String, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    for (int medium = 0; medium < 2; ++medium) {
      auto chain = chainOf({bytesOfHex(c.hex)});
      CompactWireReader r;
      r.setInput(chain.get());
      CompactWireReader::StructReadState s;
      s.fieldId = c.previous;
      if (medium) r.readFieldBeginWithStateMediumSlow(s, c.previous);
      else s.readFieldBeginNoInline(r);
      EXPECT_EQ(s.fieldType, c.type);
      EXPECT_EQ(s.fieldId, c.id);
    }
  }
  auto chain = chainOf({bytesOfHex("1e")});
  CompactWireReader r;
  r.setInput(chain.get());
  CompactWireReader::StructReadState s;
  EXPECT_THROW(s.readFieldBeginNoInline(r), RpcProtocolError);

  // The long-form id is read before the type is mapped.
  for (const char* hex : {"0e", "0e 80"}) {
    SCOPED_TRACE(hex);
    for (int medium = 0; medium < 2; ++medium) {
      auto cut = chainOf({bytesOfHex(hex)});
      CompactWireReader cr;
      cr.setInput(cut.get());
      CompactWireReader::StructReadState cs;
      try {
        if (medium) cr.readFieldBeginWithStateMediumSlow(cs, 0);
        else cs.readFieldBeginNoInline(cr);
        ADD_FAILURE() << "read";
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "underflow");
      }
    }
  }
}

TEST(Varints, ShortestFormsAndLimits) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  } cases[] = {{0, "00"},           {127, "7f"},
               {128, "8001"},       {16383, "ff7f"},
               {16384, "808001"},   {4294967295u, "ffffffff0f"},
               {~std::uint64_t{0}, "ffffffffffffffffff01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    drosk::IoChunkQueue q;
    {
      drosk::io::QueueAppender a(&q, 64);
      util::detail::writeVarintSlow(a, c.value);
    }
    std::string out;
    q.appendToString(out);
    EXPECT_EQ(hexOf(out), c.hex);
    for (const auto& pieces : splitsOf(out)) {
      auto chain = chainOf(pieces);
      CompactWireReader r;
      r.setInput(chain.get());
      EXPECT_EQ(r.readVarint64(), c.value);
    }
  }
  // The top bits of the last byte are dropped, not checked.
  auto chain = chainOf({bytesOfHex("ffffffff7f")});
  CompactWireReader r;
  r.setInput(chain.get());
  EXPECT_EQ(r.readVarint32(), 4294967295u);
}

}  // namespace
}  // namespace tarn::testing

namespace tarn::testing {
namespace {

TYPED_TEST(BothProtocols, ChainBinariesShareOrCopyAsTheModeSays) {
  using Reader = TypeParam;
  using Writer = typename ProtocolPair<Reader>::Writer;
  const std::string payload(5000, 'q');
  auto managed = chainOf({payload.substr(0, 10), payload.substr(10)});
  auto external = drosk::IoChunk::wrapBuffer(payload.data(), payload.size());
  const std::string expected = encodeWith<Writer>([&](Writer& w) {
    w.writeI32(1);
    w.writeBinary(payload);
    w.writeI32(2);
  });
  for (auto mode : {ExternalBufferSharing::COPY, ExternalBufferSharing::SHARE}) {
    for (const drosk::IoChunk* chain : {managed.get(), external.get()}) {
      drosk::IoChunkQueue q;
      {
        Writer w(mode);
        w.setOutput(&q, 64);
        w.writeI32(1);
        w.writeBinary(*chain);
        w.writeI32(2);
      }
      std::string out;
      q.appendToString(out);
      EXPECT_EQ(out, expected);
    }
  }
  // Reading into a chain: sharing keeps the input's memory, copying never
  // keeps memory the reader does not own.
  for (auto mode : {ExternalBufferSharing::COPY, ExternalBufferSharing::SHARE}) {
    auto input = drosk::IoChunk::wrapBuffer(expected.data(), expected.size());
    Reader r(mode);
    r.setInput(input.get());
    std::int32_t a, b;
    drosk::IoChunk got;
    r.readI32(a);
    r.readBinary(got);
    r.readI32(b);
    EXPECT_EQ(got.to<std::string>(), payload);
    EXPECT_EQ(b, 2);
    const bool inInput = got.data() >= reinterpret_cast<const std::uint8_t*>(expected.data()) &&
                         got.data() < reinterpret_cast<const std::uint8_t*>(expected.data() + expected.size());
    EXPECT_EQ(inInput, mode == ExternalBufferSharing::SHARE);
  }
}

}  // namespace
}  // namespace tarn::testing

#include <tarn/GeneratedSupport.h>

namespace tarn::testing {
namespace {

TYPED_TEST(BothProtocols, StringListsCheckTheCountFirst) {
  using Reader = TypeParam;
  using Writer = typename ProtocolPair<Reader>::Writer;
  const std::vector<std::string> list = {"a", "", std::string(300, 'z')};
  const std::string bytes = encodeWith<Writer>([&](Writer& w) { detail::pm::writeStringList(w, list); });
  {
    auto chain = chainOf({bytes});
    Reader r;
    r.setInput(chain.get());
    std::vector<std::string> got = {"kept"};
    EXPECT_EQ(detail::pm::readStringList(r, got), bytes.size());
    EXPECT_EQ(got, (std::vector<std::string>{"kept", "a", "", std::string(300, 'z')}));
  }
  // 1,000 strings announced with 10 bytes left: truncated, nothing reserved.
  std::string forged = encodeWith<Writer>([](Writer& w) { w.writeListBegin(FieldTypeCode::String, 1000); });
  forged += std::string(10, '\0');
  EXPECT_EQ(readError<Reader>(forged,
                              [](Reader& r) {
                                std::vector<std::string> v;
                                detail::pm::readStringList(r, v);
                              }),
            "Not enough bytes to read the entire message, the data appears to be truncated");
  // A list of another element type is skipped whole.
  const std::string ints = encodeWith<Writer>([](Writer& w) {
    w.writeListBegin(FieldTypeCode::I32, 2);
    w.writeI32(7);
    w.writeI32(8);
  });
  auto chain = chainOf({ints});
  Reader r;
  r.setInput(chain.get());
  std::vector<std::string> untouched;
  EXPECT_EQ(detail::pm::readStringList(r, untouched), ints.size());
  EXPECT_TRUE(untouched.empty());
}

}  // namespace
}  // namespace tarn::testing
