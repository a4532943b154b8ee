#include "tarn/rivet/RivetException.h"

#include "drosk/String.h"

namespace tarn::rivet {

RivetException::RivetException(ErrorCode code, std::unique_ptr<drosk::IoChunk> data)
    : code_(code), data_(std::move(data)) {
  buildWhatMessage();
}

RivetException::RivetException(ErrorCode code, std::string_view text)
    : code_(code), data_(drosk::IoChunk::copyBuffer(text)) {
  buildWhatMessage();
}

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
  drosk::escapeCString(drosk::StringPiece(bytes.data(), bytes.size()), out);
  return out;
}

}  // namespace tarn::rivet
