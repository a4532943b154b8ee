/*
 * Carries an error code with an optional data buffer and builds the what() text once, at
 * construction. The data comes from the peer or caller as raw bytes, so it is escaped before it
 * joins the text.
 */
#include "tarn/rivet/RivetException.h"

namespace tarn::rivet {

RivetException::RivetException(ErrorCode code, std::unique_ptr<drosk::IoChunk> data)
    : code_(code), data_(std::move(data)) {
  buildWhatMessage();
}

RivetException::RivetException(ErrorCode code, std::string_view text)
    : code_(code), data_(drosk::IoChunk::copyBuffer(text)) {
  buildWhatMessage();
}

// The buffer is held by a unique_ptr, so a copy needs a clone; the finished text is copied, not
// rebuilt.
RivetException::RivetException(const RivetException& other)
    : code_(other.code_), data_(other.data_ ? other.data_->clone() : nullptr), what_(other.what_) {}

RivetException& RivetException::operator=(const RivetException& other) {
  if (this != &other) {
    code_ = other.code_;
    data_ = other.data_ ? other.data_->clone() : nullptr;
    what_ = other.what_;
  }
  return *this;
}

void RivetException::buildWhatMessage() {
  what_ = "RivetException: ";
  what_ += toString(code_);
  if (data_ && !data_->empty()) {
    what_ += " (";
    what_ += cEscape(data_->to<std::string>());
    what_ += ")";
  }
}

std::string cEscape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(char(c));
        } else {
          // Three octal digits are written even for small values, so a digit that follows cannot
          // be read as part of the escape. Byte 0xE9 (233) gives 3, 5, 1, that is \351.
          out.push_back('\\');
          out.push_back(char('0' + (c >> 6)));
          out.push_back(char('0' + ((c >> 3) & 7)));
          out.push_back(char('0' + (c & 7)));
        }
    }
  }
  return out;
}

}  // namespace tarn::rivet
