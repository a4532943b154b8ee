// A way to cancel a stream request before its first response, when the
// caller holds neither a stream nor a subscription to cancel yet. The
// caller puts the handle in the request's RpcOptions; the connection binds
// it to the stream it opens and lets go of it when the stream ends.
//
// cancel() may be called from any thread, any number of times. On the
// connection's loop it ends a stream that still waits for its first
// response: the stream leaves the connection's stream table, the peer is
// sent a CANCEL for it, and the request's first-response callback hears an
// INTERRUPTED transport error, once; a first response arriving later is a
// frame for an id nobody holds. A request whose handle was cancelled before
// it was sent fails the same way and sends nothing. Once the first response
// has been handed on the stream is the caller's to end (its subscription,
// or dropping it) and cancel() does nothing more.
#pragma once

#include <memory>

#include <drosk/synchronization/ForkAwareMutex.h>

namespace drosk {
class IoLoop;
}

namespace tarn {

class StreamRequestCancel : public std::enable_shared_from_this<StreamRequestCancel> {
 public:
  // The connection's side: the stream the handle is bound to.
  class Target {
   public:
    // Ends the stream when it still waits for its first response. On the
    // connection's loop.
    virtual void cancelBeforeFirstResponse() = 0;

   protected:
    ~Target() = default;
  };

  static std::shared_ptr<StreamRequestCancel> make() { return std::make_shared<StreamRequestCancel>(); }

  void cancel();
  bool cancelled() const;

  // On the connection's loop: binds the stream (false when the handle was
  // cancelled already: the request is not to be sent), and lets go of it
  // (only when it is `target`).
  bool bind(drosk::IoLoop& loop, Target& target);
  void unbind(Target& target) noexcept;

 private:
  void runOnLoop();

  mutable drosk::ShortForkAwareMutex mutex_;
  bool cancelled_ = false;
  drosk::IoLoop* loop_ = nullptr;  // while bound
  Target* target_ = nullptr;
};

}  // namespace tarn
