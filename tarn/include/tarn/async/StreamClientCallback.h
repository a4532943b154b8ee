// The client side of a stream as the transport sees it. The transport layer
// adds the item, header and end operations; a send path that never reaches
// the transport only needs to fail the first response.
#pragma once

#include <drosk/ExceptionHolder.h>

namespace tarn {

class StreamClientCallback {
 public:
  virtual ~StreamClientCallback() = default;
  // The stream could not start; the callback is finished with it.
  virtual void onFirstResponseError(drosk::exception_holder ew) = 0;
};

}  // namespace tarn
