#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "RivetTestUtil.h"
#include "tarn/RpcAppError.h"
#include "tarn/async/ClientExceptions.h"
#include "tarn/op/Serializer.h"
#include "tarn/protocol/Base64Codec.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/type/Any.h"
#include "tarn/type/Protocol.h"
#include "tarn/type/Tag.h"
#include "tarn/type/Type.h"
#include "tarn/type/TypeRegistry.h"

namespace tarn {
namespace {

TEST(RivetClientExceptionsTest, Crc32cIsTheComplementOfTheStandardValueUnderAnySplit) {
  // The standard CRC-32C of "123456789" is 0xE3069283.
  for (const auto& pieces : rivet::testing::splitsOf("123456789")) {
    EXPECT_EQ(checksum::crc32c(*rivet::testing::chainOf(pieces)), 0x1CF96D7Cu);
  }
  // Skipping three bytes gives the register of the last six alone.
  const auto whole = checksum::crc32c(*rivet::testing::chainOf(std::string("456789")));
  EXPECT_EQ(checksum::crc32c(*rivet::testing::chainOf({"123", "456", "789"}), 3), whole);
  EXPECT_EQ(checksum::crc32c(*rivet::testing::chainOf({"12", "3456", "789"}), 3), whole);
  EXPECT_EQ(checksum::crc32c(*rivet::testing::chainOf({"123", "456", "789"}), 9), 0xFFFFFFFFu);
  EXPECT_EQ(checksum::crc32c(*rivet::testing::chainOf(std::vector<std::string>{"", ""})), 0xFFFFFFFFu);
}

TEST(RivetClientExceptionsTest, ThrowAppExnRaisesAnUnknownAppError) {
  try {
    detail::ac::throw_app_exn("Could not find Protocol");
    FAIL();
  } catch (const RpcAppError& e) {
    EXPECT_EQ(e.getType(), RpcAppError::UNKNOWN);
    EXPECT_STREQ(e.what(), "Could not find Protocol");
  }
}

TEST(RivetClientExceptionsTest, AnyExceptionHeadersThatDoNotRebuildGiveNothing) {
  const std::vector<std::unordered_map<std::string, std::string>> cases = {
      {},
      {{"anyex", "AA=="}},
      {{"anyext", "example.com/a/Err"}},
      {{"anyext", "not a universal name"}, {"anyex", "AA=="}},
      {{"anyext", "example.com/a/Unregistered"}, {"anyex", "AA=="}},
      {{"anyext", "example.com/a/Unregistered"}, {"anyex", "!!!"}},
  };
  for (const auto& headers : cases) {
    EXPECT_FALSE(detail::ac::try_extract_any_exception(headers));
  }
}

// An exception type as generated code declares one: a message field (id 1).
struct Boom : std::exception {
  std::string message;
  const char* what() const noexcept override { return message.c_str(); }
  bool operator==(const Boom& o) const { return message == o.message; }
};

// A non-exception type registered under an exception's name.
struct NotAnError {
  std::string message;
  bool operator==(const NotAnError&) const = default;
};

// Reads the Compact form of the struct { 1: string message } into T, as a
// generated serializer would; only what the lookup needs.
template <class T>
class CompactMessageSerializer final : public op::Serializer {
 public:
  const type::Protocol& getProtocol() const override { return type::Protocol::get<type::StandardProtocol::Compact>(); }
  void encode(type::ConstRef, drosk::io::QueueAppender&&) const override { throw std::logic_error("unused"); }
  void encode(const type::AnyConstRef&, drosk::io::QueueAppender&&) const override {
    throw std::logic_error("unused");
  }
  void decode(drosk::io::Cursor&, type::Ref) const override { throw std::logic_error("unused"); }
  void decode(drosk::io::Cursor&, const type::AnyMutableRef&) const override { throw std::logic_error("unused"); }
  void decode(const type::Type& type, drosk::io::Cursor& in, type::AnyValue& value) const override {
    CompactWireReader reader;
    reader.setInput(in);
    T decoded;
    std::string name;
    reader.readStructBegin(name);
    for (;;) {
      protocol::FieldTypeCode code{};
      std::int16_t id = 0;
      reader.readFieldBegin(name, code, id);
      if (code == protocol::FieldTypeCode::Stop) break;
      if (id != 1 || code != protocol::FieldTypeCode::String) throw std::runtime_error("unexpected field");
      reader.readString(decoded.message);
      reader.readFieldEnd();
    }
    reader.readStructEnd();
    value = type::AnyValue(type, drosk::Poly<type::detail::IAnyData>(
                                     type::detail::AnyData<type::struct_t<T>, T, false>(std::move(decoded))));
  }
};

constexpr const char* kBoomName = "qlix.dev/tarn/test/Boom";
constexpr const char* kNotAnErrorName = "qlix.dev/tarn/test/NotAnError";

// Registers both test types once for the process.
void registerTestExceptions() {
  static const bool done = [] {
    auto& registry = type::detail::getGeneratedTypeRegistry();
    auto boom = std::make_unique<CompactMessageSerializer<Boom>>();
    registry.registerSerializer(*boom, type::Type(type::Type::makeNamed<type::exception_c>(kBoomName)));
    registry.takeOwnership(std::move(boom));
    auto other = std::make_unique<CompactMessageSerializer<NotAnError>>();
    registry.registerSerializer(*other, type::Type(type::Type::makeNamed<type::exception_c>(kNotAnErrorName)));
    registry.takeOwnership(std::move(other));
    return true;
  }();
  (void)done;
}

// The Compact bytes of { 1: message }: field header (delta 1, string), the
// length as a varint, the bytes, the stop field.
std::string compactMessage(const std::string& message) {
  return std::string("\x18", 1) + static_cast<char>(message.size()) + message + std::string("\x00", 1);
}

TEST(RivetClientExceptionsTest, AnyExceptionHeadersRebuildTheServersException) {
  registerTestExceptions();
  const std::unordered_map<std::string, std::string> headers = {
      {"anyext", kBoomName}, {"anyex", protocol::base64Encode(compactMessage("the service broke"))}, {"ex", "1"}};
  const drosk::exception_holder rebuilt = detail::ac::try_extract_any_exception(headers);
  ASSERT_TRUE(rebuilt);
  const Boom* boom = rebuilt.get_exception<Boom>();
  ASSERT_NE(boom, nullptr);
  EXPECT_EQ(boom->message, "the service broke");
  EXPECT_STREQ(boom->what(), "the service broke");
  // The holder rethrows the server's exception as its own type.
  EXPECT_THROW(rebuilt.raise_exception(), Boom);
}

TEST(RivetClientExceptionsTest, AnyExceptionHeadersOfDataThatIsNoExceptionOrDoesNotDecodeGiveNothing) {
  registerTestExceptions();
  const std::vector<std::unordered_map<std::string, std::string>> cases = {
      // Registered and decoded, but not an exception.
      {{"anyext", kNotAnErrorName}, {"anyex", protocol::base64Encode(compactMessage("x"))}},
      // Registered, but the bytes are not the type's: the decoder's error is swallowed.
      {{"anyext", kBoomName}, {"anyex", protocol::base64Encode(std::string("\x15\x02", 2))}},
      // The value is used as it stands: surrounding white space is not base64.
      {{"anyext", kBoomName}, {"anyex", " " + protocol::base64Encode(compactMessage("x"))}},
  };
  for (const auto& headers : cases) {
    SCOPED_TRACE(headers.at("anyext") + " " + headers.at("anyex"));
    EXPECT_FALSE(detail::ac::try_extract_any_exception(headers));
  }
}

}  // namespace
}  // namespace tarn
