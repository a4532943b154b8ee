#include "TessarineNative/service/RivetDeviceClient.h"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include "TessarineNative/service/DeviceServiceWire.h"
#include "drosk/SocketAddress.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoSocket.h"
#include "tarn/RpcAppError.h"
#include "tarn/rivet/client/RivetClient.h"
#include "tarn/rivet/payload/PayloadUnpack.h"
#include "tarn/transport/RpcTransportError.h"

namespace tessarine {

using tarn::rivet::Payload;
using tarn::rivet::RivetClient;
using tarn::rivet::StreamId;

struct RivetDeviceClient::Core {
  Core(drosk::IoLoop& l, RivetDeviceClientOptions o) : loop(l), options(std::move(o)) {}

  // Queues fn on the loop unless the client has gone.
  template <class Fn>
  bool post(Fn&& fn) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    loop.runInIoLoopThreadAlwaysEnqueue(std::forward<Fn>(fn));
    return true;
  }

  drosk::IoLoop& loop;
  const RivetDeviceClientOptions options;
  RivetClient* connection = nullptr;  // loop thread only; null once the client has gone
  std::mutex mutex;
  bool closed = false;  // under mutex: the client's destructor has run
};

namespace {

constexpr std::uint64_t kCreditByteTrigger = 16384;

tarn::RequestRpcMetadata requestMetadata(const char* method, tarn::RpcKind kind) {
  tarn::RequestRpcMetadata metadata;
  metadata.protocol_ref() = tarn::ProtocolId::COMPACT;
  metadata.name_ref() = method;
  metadata.kind_ref() = kind;
  return metadata;
}

// The error a payload's metadata announces, if any.
std::exception_ptr announcedError(const tarn::PayloadMetadata* payloadMetadata) {
  if (!payloadMetadata || payloadMetadata->getType() != tarn::PayloadMetadata::Type::exceptionMetadata) return nullptr;
  const auto& exception = payloadMetadata->get_exceptionMetadata();
  const std::string* what = exception.get_what_utf8();
  return std::make_exception_ptr(tarn::RpcAppError(tarn::RpcAppError::UNKNOWN, what ? *what : std::string()));
}

std::exception_ptr connectionGone() {
  return std::make_exception_ptr(
      tarn::transport::RpcTransportError(tarn::transport::RpcTransportError::NOT_OPEN, "Device service client closed"));
}

class HeartbeatCallback final : public RivetClient::RequestResponseCallback {
 public:
  HeartbeatCallback(drosk::IoLoop& loop, DeviceServiceClient::HeartbeatDone done)
      : loop_(loop), done_(std::move(done)) {}

  void onWriteSuccess() noexcept override {}

  void onResponsePayload(drosk::IoTransport*, drosk::Try<Payload>&& response) noexcept override {
    std::exception_ptr error;
    if (response.hasException()) {
      error = response.exception().to_exception_ptr();
    } else {
      try {
        auto unpacked = tarn::rivet::unpackPayload<tarn::ResponseRpcMetadata>(std::move(*response), false);
        error = announcedError(unpacked.metadata.get_payloadMetadata());
        if (!error) readEmptyResult(kCompactProtocol, unpacked.data.get());
      } catch (...) {
        error = std::current_exception();
      }
    }
    // Never from inside the connection's own call stack.
    loop_.runInIoLoopThreadAlwaysEnqueue([done = std::move(done_), error] { done(error); });
  }

 private:
  drosk::IoLoop& loop_;
  DeviceServiceClient::HeartbeatDone done_;
};

// What a subscription shares between its cancel function and its stream.
struct SubscriptionToken {
  std::atomic<bool> cancelled{false};
  // Loop thread only.
  bool open = false;
  StreamId id{0};
};

// Decodes one item's data and hands it on; throws on a malformed item.
using ItemHandler = std::function<void(const drosk::IoChunk* data)>;

class StreamCallback final : public RivetClient::ServerCallback {
 public:
  StreamCallback(RivetClient& connection, StreamId id, std::int32_t batch, std::shared_ptr<SubscriptionToken> token,
                 ItemHandler onItem)
      : ServerCallback(id, Kind::STREAM),
        connection_(connection),
        batch_(batch),
        token_(std::move(token)),
        onItem_(std::move(onItem)) {
    token_->open = true;
    token_->id = id;
  }
  ~StreamCallback() override { token_->open = false; }

  void onInitialError(drosk::exception_holder) override { connection_.freeStream(streamId()); }
  void onConnectionClosed(drosk::exception_holder) override {}

  void handleFrame(tarn::rivet::FrameType type, std::unique_ptr<drosk::IoChunk> frame) override {
    using tarn::rivet::FrameType;
    if (type == FrameType::ERROR || type == FrameType::CANCEL) {
      end(false);
      return;
    }
    if (type != FrameType::PAYLOAD) return;  // REQUEST_N and EXT mean nothing to a response stream
    tarn::rivet::PayloadFrame payloadFrame(std::move(frame));
    const tarn::rivet::Flags flags = payloadFrame.flags();
    std::optional<Payload> payload = connection_.bufferOrGetFullPayload(std::move(payloadFrame));
    if (!payload) return;  // more fragments to come, or the connection is closing
    if (!handlePayload(std::move(*payload), flags)) {
      end(true);
      return;
    }
    if (flags.complete()) end(false);
  }

 private:
  // False when the stream must end.
  bool handlePayload(Payload&& payload, tarn::rivet::Flags flags) {
    try {
      if (!firstResponse_) {
        firstResponse_ = true;
        connection_.markFirstResponseReceived(streamId());
        auto unpacked = tarn::rivet::unpackPayload<tarn::ResponseRpcMetadata>(std::move(payload), false);
        if (announcedError(unpacked.metadata.get_payloadMetadata())) return false;
        readEmptyResult(kCompactProtocol, unpacked.data.get());
        return true;
      }
      if (!flags.next()) return true;  // the bare end of the stream
      const std::size_t size = payload.dataSize();
      auto unpacked = tarn::rivet::unpackPayload<tarn::StreamPayloadMetadata>(std::move(payload), false);
      if (announcedError(unpacked.metadata.get_payloadMetadata())) return false;
      if (token_->cancelled.load()) return true;
      onItem_(unpacked.data.get());
      ++consumed_;
      consumedBytes_ += size;
    } catch (const std::exception&) {
      return false;
    }
    if (consumed_ >= std::max(1, batch_ / 2) || consumedBytes_ >= kCreditByteTrigger) {
      const std::int32_t grant = consumed_;
      consumed_ = 0;
      consumedBytes_ = 0;
      return connection_.sendRequestN(streamId(), grant);
    }
    return true;
  }

  // Frees this stream (cancelling it on the wire first when asked).
  void end(bool cancel) {
    if (cancel) {
      connection_.cancelStream(streamId(), true);
    } else {
      connection_.freeStream(streamId());
    }
  }

  RivetClient& connection_;
  const std::int32_t batch_;
  std::shared_ptr<SubscriptionToken> token_;
  ItemHandler onItem_;
  bool firstResponse_ = false;
  std::int32_t consumed_ = 0;
  std::uint64_t consumedBytes_ = 0;
};

DeviceServiceClient::Cancel openStream(const std::shared_ptr<RivetDeviceClient::Core>& core, const char* method,
                                       std::unique_ptr<drosk::IoChunk> arguments, ItemHandler onItem) {
  auto token = std::make_shared<SubscriptionToken>();
  core->post([core, token, method, arguments = std::move(arguments), onItem = std::move(onItem)]() mutable {
    RivetClient* connection = core->connection;
    if (!connection || token->cancelled.load()) return;
    if (connection->canHandleRequest(std::numeric_limits<std::uint32_t>::max())) return;
    auto metadata = requestMetadata(method, tarn::RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE);
    auto payload = Payload::makeFromMetadataAndData(tarn::rivet::packCompact(metadata), std::move(arguments));
    const StreamId id = connection->makeStreamId();
    const std::int32_t batch = std::max(1, core->options.streamBatch);
    try {
      connection->sendRequestStreamChannel(
          id, std::move(payload), core->options.firstResponseTimeout, batch,
          std::make_unique<StreamCallback>(*connection, id, batch, token, std::move(onItem)), false);
    } catch (const std::exception&) {
      // A refused stream ends quietly, like any failed one.
    }
  });
  std::weak_ptr<RivetDeviceClient::Core> weak = core;
  return [weak, token] {
    if (token->cancelled.exchange(true)) return;
    auto alive = weak.lock();
    if (!alive) return;
    alive->post([alive, token] {
      if (token->open && alive->connection) alive->connection->cancelStream(token->id, true);
    });
  };
}

std::string localHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

}  // namespace

RivetDeviceClient::RivetDeviceClient(drosk::IoLoop& loop, std::uint16_t port, RivetDeviceClientOptions options)
    : core_(std::make_shared<Core>(loop, std::move(options))) {
  drosk::SocketAddress address;
  address.setFromIpPort("127.0.0.1", port);
  auto socket = drosk::IoSocket::newSocket(&loop, address, core_->options.connectTimeoutMs);
  tarn::RequestSetupMetadata setup;
  setup.minVersion_ref() = 8;
  setup.maxVersion_ref() = 10;
  tarn::ClientMetadata client;
  client.agent_ref() = core_->options.agent;
  client.hostname_ref() = localHostName();
  setup.clientMetadata_ref() = std::move(client);
  core_->connection = new RivetClient(loop, RivetClient::TransportPtr(socket.release()), std::move(setup));
}

RivetDeviceClient::~RivetDeviceClient() {
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
  }
  // Calls in flight fail and open streams end; their callbacks come back
  // through later turns of the loop.
  if (RivetClient* connection = std::exchange(core_->connection, nullptr)) {
    // A request in flight guards the connection against destruction until it
    // has failed; closing first fails it.
    connection->closeNow(tarn::transport::RpcTransportError(tarn::transport::RpcTransportError::NOT_OPEN,
                                                            "Device service client closed"));
    connection->destroy();
  }
}

void RivetDeviceClient::heartbeat(HeartbeatDone done) {
  auto core = core_;
  core->post([core, done = std::move(done)]() mutable {
    RivetClient* connection = core->connection;
    if (!connection) {
      done(connectionGone());
      return;
    }
    if (drosk::exception_holder refused = connection->canHandleRequest(std::numeric_limits<std::uint32_t>::max())) {
      done(refused.to_exception_ptr());
      return;
    }
    auto metadata = requestMetadata("heartbeat", tarn::RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE);
    connection->sendRequestResponse(
        Payload::makeFromMetadataAndData(tarn::rivet::packCompact(metadata), encodeHeartbeatArguments(kCompactProtocol)),
        core->options.heartbeatTimeout, std::make_unique<HeartbeatCallback>(core->loop, std::move(done)));
  });
}

DeviceServiceClient::Cancel RivetDeviceClient::subscribeToTrace(std::string traceConfig,
                                                                std::function<void(std::string chunk)> sink) {
  return openStream(core_, "subscribeToTrace", encodeTraceArguments(kCompactProtocol, traceConfig),
                    [sink = std::move(sink)](const drosk::IoChunk* data) {
                      sink(decodeTraceElement(kCompactProtocol, data));
                    });
}

DeviceServiceClient::Cancel RivetDeviceClient::subscribeToVideo(VideoSubscribeArguments arguments,
                                                                std::function<void(VideoInputPacket packet)> sink) {
  return openStream(core_, "subscribeToVideo",
                    encodeVideoArguments(kCompactProtocol, arguments.width, arguments.height, arguments.bitRate),
                    [sink = std::move(sink)](const drosk::IoChunk* data) {
                      VideoPacket packet = decodeVideoElement(kCompactProtocol, data);
                      sink({packet.timestampInNanoseconds(), packet.takeData()});
                    });
}

ServiceConnector rivetServiceConnector(RivetDeviceClientOptions options) {
  return [options](drosk::IoLoop& loop, std::uint16_t port) -> std::unique_ptr<DeviceServiceClient> {
    return std::make_unique<RivetDeviceClient>(loop, port, options);
  };
}

}  // namespace tessarine
