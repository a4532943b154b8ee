/*
 * Supplies the text of an RpcAppError, the out-of-line functions that throw field-access errors,
 * and the sink for error lines. A line passed to error() goes through the gSink pointer, which
 * starts as the process logger and which setErrorSink() replaces for the whole process.
 */
#include <tarn/RpcAppError.h>

#include <cstdio>

#include <fmt/format.h>

#include <drosk/logging/LogStreamProcessor.h>
#include <tarn/Log.h>

namespace tarn {

const char* RpcAppError::what() const noexcept {
  // A stored message wins over the table. The pointer belongs to message_, so it is good only
  // while this exception lives.
  if (!message_.empty()) return message_.c_str();
  static constexpr const char* kTexts[] = {
      "RpcAppError: Unknown application exception",
      "RpcAppError: Unknown method",
      "RpcAppError: Invalid message type",
      "RpcAppError: Wrong method name",
      "RpcAppError: Bad sequence identifier",
      "RpcAppError: Missing result",
      "RpcAppError: Internal error",
      "RpcAppError: Protocol error",
      "RpcAppError: Invalid transform",
      "RpcAppError: Invalid protocol",
      "RpcAppError: Unsupported client type",
      "RpcAppError: Load shed",
      "RpcAppError: Timeout",
      "RpcAppError: Injected failure",
      "RpcAppError: Checksum mismatch",
      "RpcAppError: interruption",
      "RpcAppError: Tenant quota exceeded",
  };
  // kTexts has 17 entries, indexes 0 to 16, so a new text needs this bound raised with it. Type 16
  // gives the quota text; 17 and -1 give the fallback.
  if (type_ < 0 || type_ > 16) return "RpcAppError: (Invalid exception type)";
  return kTexts[type_];
}

namespace detail {

void throw_on_bad_optional_field_access() { throw bad_optional_field_access(); }
void throw_on_bad_union_field_access() { throw bad_union_field_access(); }
void throw_on_bad_union_field_access(std::string_view unionName, std::int16_t accessed, std::int16_t active) {
  throw bad_union_field_access(
      fmt::format("bad union field access: attempted to access field '{}' in union '{}', but active field is '{}'",
                  accessed, unionName, active));
}
void throw_on_nullptr_dereferencing() {
  throw std::logic_error("Null boxed union member: it was cleared through a setter and cannot be dereferenced.");
}

}  // namespace detail

namespace log {
namespace {
// The process logger, at error level.
void toProcessLog(std::string_view line) { DROSK_LOG(ERR) << line; }
Sink gSink = toProcessLog;
}  // namespace

Sink setErrorSink(Sink sink) noexcept {
  Sink old = gSink;
  // Null selects the process logger again, so gSink is never null and error() can call it
  // unchecked.
  gSink = sink ? sink : toProcessLog;
  return old;
}
void error(std::string_view line) { gSink(line); }
}  // namespace log

}  // namespace tarn
