// A request channel over a connection of its own: the connection's state,
// its event loop and its timeouts, beside the defaults it puts into every
// request header.
#pragma once

#include <cstdint>
#include <utility>

#include <drosk/Function.h>
#include <drosk/io/async/IoLoop.h>
#include <drosk/io/async/IoTransport.h>

#include <tarn/async/HeaderChannel.h>
#include <tarn/async/RequestChannel.h>

namespace tarn {

class ClientChannel : public RequestChannel, public HeaderChannel {
 public:
  // The connection's transport; null once it has closed.
  virtual drosk::IoTransport* getTransport() = 0;
  // The connection is open and takes requests.
  virtual bool good() const = 0;
  // Requests and streams in flight, and the most the channel admits.
  virtual std::pair<std::uint32_t, std::uint32_t> getSaturationStatus() const = 0;
  // Moving the channel between event loops, while nothing is in flight.
  virtual void attachIoLoop(drosk::IoLoop* loop) = 0;
  virtual void detachIoLoop() = 0;
  virtual bool isDetachable() const = 0;
  // The default request timeout in milliseconds; 0: none.
  virtual std::uint32_t getTimeout() const = 0;
  virtual void setTimeout(std::uint32_t ms) = 0;
  virtual void closeNow() = 0;
  virtual std::uint32_t getClientType() const = 0;
  // Called whenever the channel becomes detachable. A channel that never
  // detaches ignores it.
  virtual void setOnDetachable(drosk::Function<void()> callback) { (void)callback; }
  virtual void unsetOnDetachable() { setOnDetachable(nullptr); }

 protected:
  ~ClientChannel() override = default;
};

}  // namespace tarn
