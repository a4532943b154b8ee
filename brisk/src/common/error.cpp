/*
 * Translates a size_t result, which carries either a size or an error, into a flag, a code or
 * English text. Errors occupy the top 119 values of size_t, code c being stored as 0 - c, and
 * detail::is_error draws that line. The functions that take a result test it before undoing the
 * negation, while BRISK_getErrorString starts from a code. The texts are string literals, so
 * callers must not free them.
 */
#include "common/util.h"

namespace brisk {

namespace {

// Takes a plain number, so a code without a case, such as 2, still gets a text and not a null
// pointer.
const char* code_text(std::uint32_t code) {
  switch (code) {
    case 0: return "No error";
    case 1: return "Generic error";
    case 10: return "Unknown frame header descriptor";
    case 12: return "Unsupported format version";
    case 14: return "Frame parameter not supported";
    case 16: return "Frame needs too much memory to decode";
    case 20: return "Corrupted data";
    case 22: return "Checksum of the decoded data does not match";
    case 24: return "Malformed literals section header";
    case 30: return "Corrupted dictionary";
    case 32: return "Wrong dictionary";
    case 34: return "Could not build a dictionary from the samples";
    case 40: return "Parameter not supported";
    case 41: return "Parameter combination not supported";
    case 42: return "Parameter out of range";
    case 44: return "Table log too large";
    case 46: return "Largest symbol value too large";
    case 48: return "Largest symbol value too small";
    case 49: return "Uncompressed block not possible in this mode";
    case 50: return "Stable-buffer promise broken";
    case 60: return "Operation not allowed at this stage";
    case 62: return "Context not initialised";
    case 64: return "Out of memory";
    case 66: return "Workspace too small";
    case 70: return "Output buffer too small";
    case 72: return "Wrong source size";
    case 74: return "Output buffer is null";
    case 80: return "No progress over repeated calls: output buffer full";
    case 82: return "No progress over repeated calls: no input";
    case 100: return "Frame index out of range";
    case 102: return "I/O error while reading or seeking";
    case 104: return "Invalid output buffer";
    case 105: return "Invalid input buffer";
    case 106: return "External sequence producer failed";
    case 107: return "Invalid external sequences";
    default: return "Unknown error code";
  }
}

}  // namespace

std::uint32_t BRISK_isError(std::size_t result) { return detail::is_error(result) ? 1u : 0u; }

ErrorCode BRISK_getErrorCode(std::size_t result) {
  if (!detail::is_error(result)) {
    return ErrorCode::no_error;
  }
  // The low 32 bits are enough: with a 64-bit size_t, 2^64 - 70 truncates to 2^32 - 70, and
  // subtracting that from 0 wraps to 70.
  return static_cast<ErrorCode>(0u - static_cast<std::uint32_t>(result));
}

// A plain size such as 4096 maps to code 0 and reads as "No error".
const char* BRISK_getErrorName(std::size_t result) {
  return code_text(static_cast<std::uint32_t>(BRISK_getErrorCode(result)));
}

const char* BRISK_getErrorString(ErrorCode code) { return code_text(static_cast<std::uint32_t>(code)); }

std::uint32_t BRISK_versionNumber() { return 10000; }
const char* BRISK_versionString() { return "1.0.0"; }

}  // namespace brisk
