#include "tarn/rivet/client/RequestHoldings.h"

#include <utility>

#include "tarn/rivet/FdSocket.h"

namespace tarn::rivet {

RequestHoldings::RequestHoldings(RequestHoldings&& other) noexcept
    : connection_(other.connection_),
      fds_(std::move(other.fds_)),
      creations_(std::exchange(other.creations_, nullptr)),
      interactionId_(std::exchange(other.interactionId_, 0)) {}

RequestHoldings& RequestHoldings::operator=(RequestHoldings&& other) noexcept {
  if (this == &other) return *this;
  giveBack();
  connection_ = other.connection_;
  fds_ = std::move(other.fds_);
  creations_ = std::exchange(other.creations_, nullptr);
  interactionId_ = std::exchange(other.interactionId_, 0);
  return *this;
}

void RequestHoldings::holdFds(drosk::FdBundle&& fds) noexcept {
  if (fds.empty()) return;
  if (!fds_.empty() && connection_) returnUnsentFdSeqNum(connection_->transport(), fds_);
  fds_ = std::move(fds);
}

void RequestHoldings::holdCreation(Creations& owner, std::int64_t interactionId) noexcept {
  if (creations_) creations_->creationReturned(interactionId_);
  creations_ = &owner;
  interactionId_ = interactionId;
}

drosk::FdBundle RequestHoldings::passOnFds() noexcept { return std::move(fds_); }

void RequestHoldings::passOnCreation() noexcept {
  if (auto* owner = std::exchange(creations_, nullptr)) owner->creationSent(interactionId_);
}

void RequestHoldings::giveBack() noexcept {
  if (!fds_.empty()) {
    // A bundle numbered for a socket that has gone needs no number back.
    if (connection_) returnUnsentFdSeqNum(connection_->transport(), fds_);
    drosk::FdBundle closed = std::move(fds_);
  }
  if (auto* owner = std::exchange(creations_, nullptr)) owner->creationReturned(interactionId_);
}

}  // namespace tarn::rivet
