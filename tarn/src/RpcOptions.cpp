/*
 * Implements the lazily created header maps of RpcOptions and the copying of its descriptors to
 * send.
 */
#include <tarn/RpcOptions.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn {

const HeaderMap& RpcOptions::getWriteHeaders() const {
  if (writeHeaders_) return *writeHeaders_;
  // Allocated once and never freed, so the returned reference stays usable during static
  // destruction.
  static const HeaderMap* const kEmpty = new HeaderMap();
  return *kEmpty;
}
DROSK_MAKE_AT_LOAD(RpcOptions().getWriteHeaders());

void RpcOptions::setReadHeaders(HeaderMap&& headers) {
  if (!readHeaders_) {
    readHeaders_.emplace(std::move(headers));
    return;
  }
  // Passing the stored map back in must stop here, or clear() would wipe the very headers being
  // set.
  if (&headers == &*readHeaders_) return;
  readHeaders_->clear();
  readHeaders_->swap(headers);
}

RpcOptions& RpcOptions::setWriteHeader(const std::string& key, std::string value) {
  if (!writeHeaders_) writeHeaders_.emplace();
  (*writeHeaders_)[key] = std::move(value);
  return *this;
}

drosk::FdBundle RpcOptions::copyFdBundleToSend() const {
  if (fdsToSend_.empty()) return {};
  return drosk::FdBundle(drosk::FdBundle::ToSendFds(fdsToSend_));
}

}  // namespace tarn
