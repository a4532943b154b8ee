// Counts one request or frame in flight on a connection for as long as it
// lives (the client's own requests apart from the connection's internal
// frames); the last one out tells the connection, which may have become
// detachable. Made and destroyed on the connection's loop thread.
#pragma once

#include "tarn/rivet/client/RivetClient.h"

namespace tarn::rivet {

class RivetClient::RequestCountGuard {
 public:
  RequestCountGuard(RivetClient& c, RequestType type);
  RequestCountGuard(RequestCountGuard&& o) noexcept;
  RequestCountGuard& operator=(RequestCountGuard&&) = delete;
  ~RequestCountGuard();

 private:
  RivetClient* client_;
  RequestType type_;
};

}  // namespace tarn::rivet
