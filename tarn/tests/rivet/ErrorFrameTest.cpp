/*
 * Pins down the fixed numbers and texts of error handling: which exception type and "ex" header a
 * response error code maps to, which error frame codes count as unexpected, and what the
 * exceptions print. The checks compare whole strings, so a change of wording, escaping or default
 * text in the library fails here. The tests share no state and need no particular order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "RivetTestUtil.h"
#include "tarn/async/ResponseErrorMapping.h"
#include "tarn/rivet/RivetException.h"
#include "tarn/transport/RpcTransportError.h"

namespace tarn::rivet {
namespace {

TEST(RivetErrorFrameTest, ResponseErrorCodeMapping) {
  struct Case {
    std::optional<std::int32_t> code;
    std::optional<std::string_view> ex;
    std::int32_t type;
  };
  // An unset code and the codes 0, 18, 23 and -1 give header "0" with type 0, the fallback pair.
  // Code 12 is the one row that expects no header, so exHeader must stay unset there and not
  // become an empty string.
  const Case cases[] = {
      {std::nullopt, "0", 0}, {1, "1", 11},  {2, "2", 12},   {3, "5", 11},   {4, "5", 11},   {5, "14", 13},
      {6, "28", 10},          {7, "15", 12}, {8, "17", 6},   {9, "21", 1},   {10, "25", 1},  {11, "0", 14},
      {12, std::nullopt, 15}, {13, "22", 11}, {14, "26", 0}, {15, "27", 0},  {16, "31", 1},  {17, "32", 11},
      {19, "34", 11},         {20, "36", 11}, {21, "37", 11}, {22, "35", 11}, {0, "0", 0},    {18, "0", 0},
      {23, "0", 0},           {-1, "0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code ? std::to_string(*c.code) : "unset");
    const ErrorFrameMapping m = mapResponseRpcErrorCode(c.code);
    EXPECT_EQ(m.exHeader, c.ex);
    EXPECT_EQ(m.exceptionType, c.type);
  }
}

TEST(RivetErrorFrameTest, OnlyRejectedCanceledAndInvalidCarryAnError) {
  for (auto code : {ErrorCode::REJECTED, ErrorCode::CANCELED, ErrorCode::INVALID}) {
    EXPECT_FALSE(checkErrorFrameCode(code)) << toString(code);
  }
  const auto app = checkErrorFrameCode(ErrorCode::APPLICATION_ERROR);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->getType(), 0);
  // The code is printed in decimal, so 0x201 reads 513. RESERVED_EXT is 0xFFFFFFFF and must be
  // formatted as unsigned to read 4294967295.
  EXPECT_STREQ(app->what(), "Unexpected error frame type: 513");
  EXPECT_STREQ(checkErrorFrameCode(ErrorCode::RESERVED_EXT)->what(), "Unexpected error frame type: 4294967295");
}

TEST(RivetErrorFrameTest, RivetExceptionText) {
  EXPECT_STREQ(RivetException(ErrorCode::CONNECTION_CLOSE).what(), "RivetException: CONNECTION_CLOSE");
  // An empty message drops the parentheses as well.
  EXPECT_STREQ(RivetException(ErrorCode::REJECTED, "").what(), "RivetException: REJECTED");
  // Quotes get a backslash, a newline becomes \n, and other unprintable bytes become three octal
  // digits: 0x01 gives \001 and 0xff gives \377.
  EXPECT_STREQ(RivetException(ErrorCode::INVALID, std::string_view("bad \"x\"\n\x01\xff", 10)).what(),
               "RivetException: INVALID (bad \\\"x\\\"\\n\\001\\377)");
  EXPECT_STREQ(RivetException(ErrorCode(7)).what(), "RivetException: UNKNOWN");
  // A question mark is escaped (no trigraph can form), a single quote is not.
  EXPECT_STREQ(RivetException(ErrorCode::INVALID, "why?'\\").what(), "RivetException: INVALID (why\\?'\\\\)");

  // The error data may span several buffers; the text has to join them.
  RivetException e(ErrorCode::CANCELED, testing::chainOf(std::vector<std::string>{"ab", "cd"}));
  EXPECT_STREQ(e.what(), "RivetException: CANCELED (abcd)");
  // The copy is taken before the data is moved out of e, to show that the move leaves the copy's
  // data alone. The text of e must also survive the move, so what() may not depend on data still
  // being held.
  RivetException copy = e;
  auto data = e.moveErrorData();
  EXPECT_EQ(data->to<std::string>(), "abcd");
  EXPECT_EQ(e.getErrorData(), nullptr);
  EXPECT_STREQ(e.what(), "RivetException: CANCELED (abcd)");
  EXPECT_EQ(copy.getErrorData()->to<std::string>(), "abcd");
}

// A transport error is one of the library's errors and keeps the errno value
// it was made from.
TEST(RivetErrorFrameTest, TransportErrorIsALibraryErrorWithItsErrno) {
  using transport::RpcTransportError;
  try {
    throw RpcTransportError(RpcTransportError::NETWORK_ERROR, "connect failed", ECONNREFUSED);
  } catch (const RpcLibraryError& e) {
    const auto* t = dynamic_cast<const RpcTransportError*>(&e);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getErrno(), ECONNREFUSED);
    EXPECT_EQ(t->getType(), RpcTransportError::NETWORK_ERROR);
    EXPECT_EQ(std::string(e.what()), RpcTransportError::getMessage("connect failed", ECONNREFUSED));
  }
  try {
    throw RpcTransportError(RpcTransportError::TIMED_OUT);
  } catch (const RpcErrorBase& e) {
    EXPECT_STREQ(e.what(), "RpcTransportError: Timed out");
    // Without an errno argument the stored value is 0. The reference cast throws std::bad_cast if
    // the caught object has another type.
    EXPECT_EQ(dynamic_cast<const RpcTransportError&>(e).getErrno(), 0);
  }
  EXPECT_STREQ(RpcTransportError(25).what(), "RpcTransportError: (Invalid exception type '25')");
  EXPECT_STREQ(RpcTransportError(14, "").what(), "RpcTransportError: (Invalid exception type)");
  EXPECT_STREQ(RpcTransportError("plain").what(), "plain");
}

// An error made from its type alone is the one made from the type and an
// empty message: only a type above the known ones stores the invalid-type
// text; any other keeps an empty message and reads as its fixed text.
TEST(RivetErrorFrameTest, TransportErrorStoredMessage) {
  using transport::RpcTransportError;
  struct Case {
    std::int32_t type;
    std::string message;
    // What getDefaultMessage returns, which can be empty although what() is not: type 14 stores ""
    // and still prints a text. Type 21 is the lowest one here whose number goes into the stored
    // message; 20 still has a fixed text.
    std::string stored;
    std::string what;
  };
  const Case cases[] = {
      {0, "", "", "RpcTransportError: Unknown transport exception"},
      {14, "", "", "RpcTransportError: (Invalid exception type)"},
      {20, "", "", "RpcTransportError: Connection terminated due to server security policy"},
      {21, "", "RpcTransportError: (Invalid exception type '21')", "RpcTransportError: (Invalid exception type '21')"},
      {25, "", "RpcTransportError: (Invalid exception type '25')", "RpcTransportError: (Invalid exception type '25')"},
      {-1, "", "", "RpcTransportError: (Invalid exception type)"},
      {25, "given", "given", "given"},
      {3, "given", "given", "given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " '" + c.message + "'");
    EXPECT_EQ(RpcTransportError::getDefaultMessage(c.type, c.message), c.stored);
    EXPECT_EQ(std::string(RpcTransportError(c.type, c.message).what()), c.what);
    // The constructor that takes only a type has no message to compare with, so the rows with a
    // given message skip it.
    if (c.message.empty()) {
      EXPECT_EQ(std::string(RpcTransportError(c.type).what()), c.what);
    }
  }
}

}  // namespace
}  // namespace tarn::rivet
