/*
 * Feeds hand-built response metadata and error frames to the first-response code and reads back
 * what it did. Results leave by three routes: the payload, which the handler replaces with marked
 * text, the header map inside the metadata, and a returned error. Metadata is passed by reference
 * because the headers are written into it, so a test looks at headers after the run.
 */
#include <gtest/gtest.h>

#include <string>

#include "../RecordTestUtil.h"
#include "RivetTestUtil.h"
#include "tarn/async/FirstResponse.h"

namespace tarn {
namespace {

// Marks what it made: "reply:<payload>" or "exception:<type>:<message>".
struct TextHandler {
  std::unique_ptr<drosk::IoChunk> handleReply(std::unique_ptr<drosk::IoChunk> payload) {
    return drosk::IoChunk::copyBuffer("reply:" + payload->to<std::string>());
  }
  std::unique_ptr<drosk::IoChunk> handleException(const RpcAppError& e) {
    return drosk::IoChunk::copyBuffer("exception:" + std::to_string(e.getType()) + ":" + e.what());
  }
};

std::string header(const ResponseRpcMetadata& md, const std::string& key) {
  const auto* m = md.get_otherMetadata();
  if (!m) return "<none>";
  auto it = m->find(key);
  return it == m->end() ? "<none>" : it->second;
}

// Builds metadata for a "MyError" exception of the given form. The form is assigned even when it
// is empty, which differs from leaving it unset. For a proxied response the mere presence of
// proxiedPayloadMetadata switches the header names from "uex" and "uexw" to "puex" and "puexw".
ResponseRpcMetadata exceptionMetadata(PayloadExceptionMetadata kind, bool proxied = false) {
  PayloadExceptionMetadataBase base;
  base.name_utf8_ref() = "MyError";
  base.what_utf8_ref() = "it broke";
  base.metadata_ref() = std::move(kind);
  PayloadMetadata pm;
  pm.set_exceptionMetadata(std::move(base));
  ResponseRpcMetadata md;
  md.payloadMetadata_ref() = std::move(pm);
  if (proxied) md.proxiedPayloadMetadata_ref() = ProxiedPayloadMetadata();
  return md;
}

struct Outcome {
  std::string payload;
  std::string error;
};
Outcome run(ResponseRpcMetadata& md, std::uint16_t protocol = 2, std::string body = "body") {
  TextHandler handler;
  auto payload = drosk::IoChunk::copyBuffer(body);
  // The payload goes in as the body and comes back through the same variable as whatever the
  // handler made of it.
  auto error = processFirstResponse(protocol, md, payload, handler);
  // An empty error text stands for no error.
  return {payload->to<std::string>(), error ? std::string(error.get_exception<std::exception>()->what()) : ""};
}

TEST(RivetFirstResponseTest, PayloadMetadataDecidesReplyOrException) {
  ResponseRpcMetadata none;
  // Without payload metadata the body passes through unchanged, with no "reply:" mark, so the
  // handler was not called.
  EXPECT_EQ(run(none).payload, "body");

  ResponseRpcMetadata reply;
  PayloadMetadata pm;
  pm.set_responseMetadata(PayloadResponseMetadata());
  reply.payloadMetadata_ref() = std::move(pm);
  EXPECT_EQ(run(reply).payload, "reply:body");

  PayloadExceptionMetadata declared;
  PayloadDeclaredExceptionMetadata d;
  ErrorClassification c;
  c.blame_ref() = ErrorBlame(2);
  d.errorClassification_ref() = c;
  declared.set_declaredException(std::move(d));
  // A declared exception takes the reply path with its body intact; its name and message travel in
  // headers. The form is copied for each round, so both rounds start from the same value.
  for (bool proxied : {false, true}) {
    auto md = exceptionMetadata(declared, proxied);
    EXPECT_EQ(run(md).payload, "reply:body");
    EXPECT_EQ(header(md, proxied ? "puex" : "uex"), "MyError");
    EXPECT_EQ(header(md, proxied ? "puexw" : "uexw"), "it broke");
    EXPECT_NE(header(md, "exm"), "<none>");
  }

  // Both values reach handleException with type 0. They differ in the "ex" header: 2 sets it to
  // "23" and 1 leaves it out.
  for (int blame : {2, 1}) {
    PayloadExceptionMetadata unknown;
    PayloadAppUnknownExceptionMetadata u;
    ErrorClassification uc;
    uc.blame_ref() = ErrorBlame(blame);
    u.errorClassification_ref() = uc;
    unknown.set_appUnknownException(std::move(u));
    auto md = exceptionMetadata(unknown);
    EXPECT_EQ(run(md).payload, "exception:0:it broke");
    EXPECT_EQ(header(md, "ex"), blame == 2 ? "23" : "<none>");
    EXPECT_EQ(header(md, "uex"), "MyError");
  }

  // Only an absent form is an error of its own; an empty one (a form this
  // client does not know, skipped by the reader) keeps the server's name and
  // message.
  auto emptyForm = exceptionMetadata(PayloadExceptionMetadata());
  EXPECT_EQ(run(emptyForm).payload, "exception:0:it broke");
  // This second run uses metadata that the first one already added headers to, and still reports
  // no error.
  EXPECT_EQ(run(emptyForm).error, "");
  EXPECT_EQ(header(emptyForm, "uex"), "MyError");
  EXPECT_EQ(header(emptyForm, "uexw"), "it broke");
  auto proxiedEmptyForm = exceptionMetadata(PayloadExceptionMetadata(), true);
  EXPECT_EQ(run(proxiedEmptyForm).payload, "exception:0:it broke");
  EXPECT_EQ(header(proxiedEmptyForm, "puex"), "MyError");

  ResponseRpcMetadata absent;
  // Its metadata field is never assigned, which is the absent form.
  PayloadExceptionMetadataBase noForm;
  noForm.name_utf8_ref() = "MyError";
  noForm.what_utf8_ref() = "it broke";
  PayloadMetadata absentPm;
  absentPm.set_exceptionMetadata(std::move(noForm));
  absent.payloadMetadata_ref() = std::move(absentPm);
  EXPECT_EQ(run(absent).error, "Missing payload exception metadata");

  PayloadExceptionMetadata any;
  any.set_anyException(PayloadAnyExceptionMetadata());
  auto badAny = exceptionMetadata(any);
  // rfind from position 0 tests for a prefix, so the decoder's own wording after the colon is left
  // open.
  EXPECT_EQ(run(badAny, 2, "\xFF").error.rfind("anyException deserialization failure: ", 0), 0u);
}

TEST(RivetFirstResponseTest, ErrorFramesBecomeAppErrorsWithTheirExHeader) {
  struct Case {
    std::optional<ResponseRpcErrorCode> code;
    std::string ex;
    std::string payload;
  };
  // The same pairs of header and type appear in the table of ResponseErrorCodeMapping.
  const std::vector<Case> cases = {
      {ResponseRpcErrorCode::INTERRUPTION, "<none>", "exception:15:busy"},
      {ResponseRpcErrorCode::CHECKSUM_MISMATCH, "0", "exception:14:busy"},
      {ResponseRpcErrorCode::OVERLOAD, "1", "exception:11:busy"},
      {std::nullopt, "0", "exception:0:busy"},
  };
  TextHandler handler;
  for (const auto& c : cases) {
    ResponseRpcError error;
    error.what_utf8_ref() = "busy";
    if (c.code) error.code_ref() = *c.code;
    error.load_ref() = 7;
    auto r = decodeResponseError(rivet::RivetException(rivet::ErrorCode::REJECTED, rivet::packCompact(error)), handler);
    ASSERT_TRUE(r.hasValue());
    EXPECT_EQ(header(r->metadata, "ex"), c.ex);
    EXPECT_EQ(r->payload->to<std::string>(), c.payload);
    // The load value has to move from the error into the response metadata.
    EXPECT_EQ(*r->metadata.get_load(), 7);
  }
  // This exception has no data either, yet the frame code is what gets reported, so the code is
  // checked before the data is parsed.
  auto wrongCode = decodeResponseError(rivet::RivetException(rivet::ErrorCode::APPLICATION_ERROR), handler);
  EXPECT_STREQ(wrongCode.exception().get_exception<std::exception>()->what(), "Unexpected error frame type: 513");
  auto noData = decodeResponseError(rivet::RivetException(rivet::ErrorCode::REJECTED), handler);
  EXPECT_STREQ(noData.exception().get_exception<std::exception>()->what(),
               "Error parsing error frame: std::runtime_error: Underflow");
}

}  // namespace
}  // namespace tarn
