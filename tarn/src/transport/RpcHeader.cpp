/*
 * Keeps received and outgoing headers in two separate optional maps, each created on its first
 * write and given away whole by its release method. A reference from getHeaders must not be used
 * after releaseHeaders.
 */
#include <tarn/transport/RpcHeader.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn::transport {

const HeaderMap& RpcHeader::getHeaders() const {
  if (readHeaders_) return *readHeaders_;
  // Allocated once and never freed, so the returned reference stays valid even during shutdown.
  static const HeaderMap* const kEmpty = new HeaderMap();
  return *kEmpty;
}
DROSK_MAKE_AT_LOAD(RpcHeader().getHeaders());

HeaderMap RpcHeader::releaseHeaders() {
  HeaderMap out;
  if (readHeaders_) out.swap(*readHeaders_);
  readHeaders_.reset();
  return out;
}

void RpcHeader::setReadHeader(std::string_view name, std::string value) {
  if (!readHeaders_) readHeaders_.emplace();
  (*readHeaders_)[std::string(name)] = std::move(value);
}

void RpcHeader::setHeader(const std::string& key, std::string value) {
  if (!writeHeaders_) writeHeaders_.emplace();
  (*writeHeaders_)[key] = std::move(value);
}

void RpcHeader::setReadRpcTransform(RpcTransform t) {
  // Repeats are ignored and first-seen order is kept.
  for (RpcTransform have : readTransforms_) {
    if (have == t) return;
  }
  readTransforms_.push_back(t);
}

HeaderMap RpcHeader::releaseWriteHeaders() {
  HeaderMap out;
  if (writeHeaders_) out.swap(*writeHeaders_);
  writeHeaders_.reset();
  return out;
}

}  // namespace tarn::transport
