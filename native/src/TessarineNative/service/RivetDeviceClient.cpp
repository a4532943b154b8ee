#include "TessarineNative/service/RivetDeviceClient.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "drosk/SocketAddress.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoSocket.h"
#include "tarn/async/StreamRequestCancel.h"
#include "tarn/rivet/client/RivetClientChannel.h"
#include "tarn/transport/RpcTransportError.h"

namespace tessarine {

namespace {

// What a subscription shares between its cancel function and its consumer.
// The flag is set and read under the mutex, so that nothing reaches the
// caller once its cancel function has returned; the mutex is recursive
// because a caller's callback may cancel from inside.
template <class T>
struct StreamToken {
  using Subscription = typename tarn::ClientChunkStream<T>::Subscription;

  ~StreamToken() {
    // Only the consumer's end or the last cancel function lets go of the
    // token; either way nothing is left to stop.
    if (subscription) subscription->detach();
  }

  std::recursive_mutex mutex;
  bool cancelled = false;                     // under mutex
  std::optional<Subscription> subscription;  // under mutex
  // Ends the request while the service has not answered it yet.
  const std::shared_ptr<tarn::StreamRequestCancel> request = tarn::StreamRequestCancel::make();
};

// The error a stream ended with, reported once unless the subscription was
// cancelled meanwhile.
template <class T>
void reportFailure(StreamToken<T>& token, const DeviceServiceClient::StreamFailed& failed,
                   const drosk::exception_holder& error) {
  std::lock_guard lock(token.mutex);
  if (!failed || token.cancelled) return;
  failed(error.to_exception_ptr());
}

template <class T>
bool isCancelled(StreamToken<T>& token) {
  std::lock_guard lock(token.mutex);
  return token.cancelled;
}

// Consumes the stream the future yields on the loop; items reach the sink
// until the stream ends, fails (reported to `failed`) or is cancelled. On
// the loop's thread.
template <class T, class Sink>
void consume(drosk::IoLoop& loop, const std::shared_ptr<StreamToken<T>>& token,
             drosk::BareFuture<tarn::ClientChunkStream<T>> future, Sink sink, DeviceServiceClient::StreamFailed failed) {
  std::move(future).via(&loop).thenTryInline(
      [&loop, token, sink = std::move(sink), failed = std::move(failed)](
          drosk::Executor::KeepAlive, drosk::Try<tarn::ClientChunkStream<T>>&& first) mutable {
        if (first.hasException()) {
          reportFailure(*token, failed, first.exception());
          return;
        }
        if (!first.hasValue()) return;
        std::lock_guard lock(token->mutex);
        if (token->cancelled) return;  // dropping the stream cancels it
        std::weak_ptr<StreamToken<T>> weak = token;
        token->subscription.emplace(std::move(first).value().subscribeWithTryCallback(
            &loop, [weak, sink = std::move(sink), failed = std::move(failed)](drosk::Try<T>&& item) mutable {
              auto alive = weak.lock();
              if (!alive || isCancelled(*alive)) return;
              if (item.hasException()) {
                // The consumer has ended (a malformed item has cancelled
                // the stream already).
                reportFailure(*alive, failed, item.exception());
                return;
              }
              if (!item.hasValue()) return;
              sink(std::move(item).value());
            }));
      });
}

template <class T>
DeviceServiceClient::Cancel cancelFunction(std::shared_ptr<StreamToken<T>> token) {
  return [token = std::move(token)] {
    {
      std::lock_guard lock(token->mutex);
      if (token->cancelled) return;
      token->cancelled = true;
      if (token->subscription) token->subscription->cancel();
    }
    // A request the service has not answered leaves the connection now,
    // not when (if ever) its first response comes.
    token->request->cancel();
  };
}

}  // namespace

std::shared_ptr<tarn::RivetClientChannel> connectRivetChannel(drosk::IoLoop& loop, std::uint16_t port,
                                                              const RivetDeviceClientOptions& options) {
  drosk::SocketAddress address;
  address.setFromIpPort("127.0.0.1", port);
  auto socket = drosk::IoSocket::newSocket(&loop, address, options.connectTimeoutMs);
  // Empty setup metadata: the channel fills in the versions, the host's
  // name and metadata, and its own agent text.
  auto* channel = new tarn::RivetClientChannel(loop, tarn::rivet::RivetClient::TransportPtr(socket.release()),
                                               tarn::RequestSetupMetadata());
  // The last reference may go on any thread (a reply callback, a consumer):
  // the channel is destroyed on its own.
  return std::shared_ptr<tarn::RivetClientChannel>(channel, [&loop](tarn::RivetClientChannel* c) {
    if (loop.isInIoLoopThread()) {
      c->destroy();
    } else {
      loop.runInIoLoopThreadAlwaysEnqueue([c] { c->destroy(); });
    }
  });
}

RivetDeviceClient::RivetDeviceClient(drosk::IoLoop& loop, std::uint16_t port, RivetDeviceClientOptions options)
    : loop_(loop),
      options_(std::move(options)),
      channel_(connectRivetChannel(loop, port, options_)),
      client_(std::make_shared<TessarineClient>(channel_)) {}

RivetDeviceClient::~RivetDeviceClient() {
  // Calls in flight hold the channel; closing it fails them and ends the
  // open streams, whose callbacks come back through later turns of the loop.
  channel_->closeNow(tarn::transport::RpcTransportError(tarn::transport::RpcTransportError::NOT_OPEN,
                                                       "Device service client closed"));
}

// The futures of a call are made, continued and dropped on the loop's
// thread only: a continuation that finishes on the loop while its future is
// dropped elsewhere would race inside the future's core.
template <class Fn>
void RivetDeviceClient::onLoop(Fn&& fn) {
  if (loop_.isInIoLoopThread()) {
    fn();
  } else {
    loop_.runInIoLoopThreadAlwaysEnqueue(std::forward<Fn>(fn));
  }
}

void RivetDeviceClient::heartbeat(HeartbeatDone done) {
  onLoop([&loop = loop_, client = client_, timeout = options_.heartbeatTimeout, done = std::move(done)]() mutable {
    auto report = [&loop](HeartbeatDone callback, std::exception_ptr error) {
      // Never from inside the caller's or the connection's own call stack.
      loop.runInIoLoopThreadAlwaysEnqueue([callback = std::move(callback), error] { callback(error); });
    };
    drosk::BareFuture<drosk::Unit> reply;
    try {
      tarn::RpcOptions options;
      options.setTimeout(std::uint32_t(timeout.count()));
      reply = client->bare_future_heartbeat(options);
    } catch (...) {
      report(std::move(done), std::current_exception());
      return;
    }
    std::move(reply).via(&loop).thenTryInline(
        [report, done = std::move(done)](drosk::Executor::KeepAlive, drosk::Try<drosk::Unit>&& result) mutable {
          report(std::move(done), result.hasException() ? result.exception().to_exception_ptr() : nullptr);
        });
  });
}

DeviceServiceClient::Cancel RivetDeviceClient::subscribeToTrace(std::string traceConfig,
                                                                std::function<void(std::string chunk)> sink,
                                                                StreamFailed failed) {
  auto token = std::make_shared<StreamToken<std::string>>();
  onLoop([&loop = loop_, client = client_, batch = options_.streamBatch, token, traceConfig = std::move(traceConfig),
          sink = std::move(sink), failed = std::move(failed)]() mutable {
    if (isCancelled(*token)) return;
    tarn::RpcOptions options;
    options.setChunkBufferSize(std::max(1, batch));
    options.setStreamRequestCancel(token->request);
    consume(loop, token, client->bare_future_subscribeToTrace(options, traceConfig), std::move(sink),
            std::move(failed));
  });
  return cancelFunction(token);
}

DeviceServiceClient::Cancel RivetDeviceClient::subscribeToVideo(VideoSubscribeArguments arguments,
                                                                std::function<void(VideoInputPacket packet)> sink,
                                                                StreamFailed failed) {
  auto token = std::make_shared<StreamToken<TessarineTarn::VideoPacket>>();
  onLoop([&loop = loop_, client = client_, batch = options_.streamBatch, token, arguments, sink = std::move(sink),
          failed = std::move(failed)]() mutable {
    if (isCancelled(*token)) return;
    tarn::RpcOptions options;
    options.setChunkBufferSize(std::max(1, batch));
    options.setStreamRequestCancel(token->request);
    consume(loop, token,
            client->bare_future_subscribeToVideo(options, arguments.width, arguments.height, arguments.bitRate),
            [sink = std::move(sink)](TessarineTarn::VideoPacket packet) {
              const std::int64_t timestamp = packet.get_timestampInNanoseconds();
              sink({timestamp, std::move(packet).get_data()});
            },
            std::move(failed));
  });
  return cancelFunction(token);
}

ServiceConnector rivetServiceConnector(RivetDeviceClientOptions options) {
  return [options](drosk::IoLoop& loop, std::uint16_t port) -> std::unique_ptr<DeviceServiceClient> {
    return std::make_unique<RivetDeviceClient>(loop, port, options);
  };
}

}  // namespace tessarine
