// What one request holds of its connection between its start and the moment
// its frame reaches the socket: the descriptor bundle it carries with the
// socket's number for it, and the creation of the interaction it opens.
//
// The request owns one RequestHoldings (from the channel's packing, through
// the connection's send, inside its RequestContext). When its frame goes
// into a transport write, the write loop passes each thing on: the bundle
// travels with the bytes, the creation counts as told to the server. Every
// other end (a refusal, a failure to build the frame, a throw from a
// caller's allocator or serializer, the connection's end while the frame
// waits, the destruction of the request) drops the object, and dropping
// gives back what was not passed on, once: the number goes back to the
// socket (so the next bundle keeps the socket's sequence) and the bundle
// closes; the creation goes back to its owner (so the next request of the
// interaction carries it).
//
// The SETUP frame is not among them: the connection keeps it until the
// write loop puts it in front of the first bytes written.
//
// Threading: the connection's loop thread, as the request.
#pragma once

#include <cstdint>

#include "drosk/io/async/FdBundle.h"
#include "drosk/io/async/IoTransport.h"

namespace tarn::rivet {

class RequestHoldings {
 public:
  // The connection a bundle's number was taken from: asked for its transport
  // when the number goes back (none once it has closed: nothing to give).
  class Connection {
   public:
    virtual drosk::IoTransport* transport() const noexcept = 0;

   protected:
    ~Connection() = default;
  };
  // Whoever keeps interactions not yet created on the server (the channel).
  class Creations {
   public:
    // The request that carried the creation will not be written.
    virtual void creationReturned(std::int64_t interactionId) noexcept = 0;
    // The request that carried it has been handed to the transport.
    virtual void creationSent(std::int64_t interactionId) noexcept = 0;

   protected:
    ~Creations() = default;
  };

  RequestHoldings() noexcept = default;
  explicit RequestHoldings(const Connection& connection) noexcept : connection_(&connection) {}
  RequestHoldings(RequestHoldings&& other) noexcept;
  RequestHoldings& operator=(RequestHoldings&& other) noexcept;
  RequestHoldings(const RequestHoldings&) = delete;
  RequestHoldings& operator=(const RequestHoldings&) = delete;
  ~RequestHoldings() { giveBack(); }

  // The connection the numbers belong to (kept when already set).
  void bind(const Connection& connection) noexcept {
    if (!connection_) connection_ = &connection;
  }
  // Takes the bundle (numbered or not); an empty one changes nothing.
  void holdFds(drosk::FdBundle&& fds) noexcept;
  void holdCreation(Creations& owner, std::int64_t interactionId) noexcept;

  drosk::FdBundle& fds() noexcept { return fds_; }
  bool holdsCreation() const noexcept { return creations_ != nullptr; }

  // The frame has gone into a transport write: the bundle goes with it,
  // the creation is sent. Nothing is given back afterwards.
  drosk::FdBundle passOnFds() noexcept;
  void passOnCreation() noexcept;

  // Gives back whatever is still held (once: a second call finds nothing).
  void giveBack() noexcept;

 private:
  const Connection* connection_ = nullptr;
  drosk::FdBundle fds_;
  Creations* creations_ = nullptr;
  std::int64_t interactionId_ = 0;
};

}  // namespace tarn::rivet
