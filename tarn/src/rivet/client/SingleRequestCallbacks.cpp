// The single-request callbacks: from the connection's write and response
// reports to the caller's one onResponse or onResponseError.
#include "tarn/rivet/client/SingleRequestCallbacks.h"

#include <stdexcept>
#include <utility>

#include "drosk/fibers/FiberScheduler.h"
#include "tarn/Flags.h"
#include "tarn/PluggableFunctions.h"
#include "tarn/RequestMetadata.h"
#include "tarn/RpcAppError.h"
#include "tarn/rivet/FdSocket.h"
#include "tarn/async/FirstResponse.h"
#include "tarn/rivet/payload/PayloadSerializer.h"
#include "tarn/rivet/payload/PayloadUnpack.h"
#include "tarn/transport/EnvelopeCodec.h"

namespace tarn::rivet {

namespace {

drosk::exception_holder detached() {
  return drosk::exception_holder(std::logic_error("Request callback detached"));
}

// Keeps the low 32 bits, so a size of 4294967301 would be recorded as 5.
std::uint32_t u32(std::uint64_t v) { return std::uint32_t(v); }

// A request whose callback could not be made is not sent: what it holds
// goes back, then the caller's callback hears why, once. Called while the
// failure is being handled.
void notSent(RequestHoldings& holdings, RequestClientCallback::Ptr& callback) noexcept {
  // The exception is captured first because std::current_exception() yields it only while a catch
  // block is running; both callers call from inside one. A null callback still gets its holdings
  // given back, with nobody told.
  auto failed = drosk::exception_holder(std::current_exception());
  holdings.giveBack();
  if (callback) callback.release()->onResponseError(std::move(failed));
}

// A reply stays as it is; an exception becomes the serialized RpcAppError
// and turns the message into an exception.
struct ReplyHandler {
  std::uint16_t protocolId;
  // Stays 2 unless handleException runs, so onResponsePayload must read it after
  // processFirstResponse has had the handler.
  std::int32_t messageType = 2;
  std::unique_ptr<drosk::IoChunk> handleReply(std::unique_ptr<drosk::IoChunk> payload) { return payload; }
  std::unique_ptr<drosk::IoChunk> handleException(const RpcAppError& error) {
    messageType = 3;
    // serializeError produces an enveloped message. The envelope is removed here because deliver
    // builds the reply state with fromUnenveloped, for exceptions and plain replies alike.
    auto unwrapped = EnvelopeCodec::unwrapEnvelope(serializeError(protocolId, error, "", 0));
    if (!unwrapped) throw std::invalid_argument("Invalid protocol from client");
    return std::move(unwrapped->second);
  }
};

}  // namespace

// ---- fire and forget ---------------------------------------------------------

SingleRequestNoResponseCallback::~SingleRequestNoResponseCallback() {
  // Covers destruction before onWrite. Once onWrite has moved clientCallback_ out this finds null,
  // so the caller hears one outcome and not two.
  if (auto cb = std::move(clientCallback_)) cb.release()->onResponseError(detached());
}

// There is no reply to wait for, so a successful write is itself the result and is reported as an
// empty ClientReplyState. The callback leaves the member before it is called, which leaves nothing
// for the destructor to report.
void SingleRequestNoResponseCallback::onWrite(drosk::Try<drosk::Unit>&& written) noexcept {
  auto cb = std::move(clientCallback_);
  if (!cb) return;
  if (written.hasException()) cb.release()->onResponseError(std::move(written).exception());
  else cb.release()->onResponse(ClientReplyState());
}

// Waiting in place needs a fiber to suspend. A callback that is sync, or options that force sync,
// therefore count only when a scheduler exists on this thread and one of its fibers is running;
// otherwise the send takes the asynchronous path.
bool sendsSynchronously(const RequestClientCallback& callback, const RpcOptions& options) {
  if (!callback.isSync() && !options.getForceSyncOnFiber()) return false;
  auto* manager = drosk::fibers::FiberScheduler::getCurrentFiberScheduler();
  return manager && manager->currentFiber() != nullptr;
}

void sendSingleRequestNoResponse(RivetClient& client, Payload&& payload, RequestClientCallback::Ptr callback,
                                 const RpcOptions& options, RequestHoldings holdings) {
  // Binding and taking the descriptors out of the payload come before any step that can fail, so
  // that notSent has them in the holdings to give back.
  holdings.bind(client.holdingsConnection());
  holdings.holdFds(std::move(payload.fds()));
  if (callback && sendsSynchronously(*callback, options)) {
    // The callback never goes to the client on this path: the result comes back as a Try and is
    // reported here, before returning.
    auto written = client.sendRequestFnfSync(std::move(payload), std::move(holdings));
    if (written.hasException()) callback.release()->onResponseError(std::move(written).exception());
    else callback.release()->onResponse(ClientReplyState());
    return;
  }
  std::unique_ptr<SingleRequestNoResponseCallback> cb;
  // The try covers just the steps before the request is handed over. make_unique takes callback by
  // reference and allocates before constructing, so when the allocation fails callback still owns
  // the caller's object and notSent can report to it.
  try {
    client.sendSteps().step();
    cb = std::make_unique<SingleRequestNoResponseCallback>(std::move(callback));
  } catch (...) {
    notSent(holdings, callback);
    return;
  }
  client.sendRequestFnf(std::move(payload), std::move(cb), std::move(holdings));
}

// ---- request and response --------------------------------------------------------

SingleRequestSingleResponseCallback::SingleRequestSingleResponseCallback(
    RequestClientCallback::Ptr cb, std::uint16_t protocolId, std::string methodName,
    std::uint64_t requestSerializedSize, const Payload& request, RivetClient& client, std::uint8_t requestChecksum)
    : clientCallback_(std::move(cb)),
      protocolId_(protocolId),
      methodName_(std::move(methodName)),
      requestSerializedSize_(requestSerializedSize),
      requestDataSize_(request.metadataAndDataSize() - request.metadataSize()),
      requestTotalSize_(request.metadataAndDataSize()),
      requestChecksum_(requestChecksum),
      start_(std::chrono::steady_clock::now()),
      binaryMetadata_(client.encodeMetadataUsingBinary()),
      client_(client) {
  clientGuard_.emplace(&client);
}

SingleRequestSingleResponseCallback::~SingleRequestSingleResponseCallback() {
  // Released explicitly so that the guard is gone before the detached error is reported; left to
  // member destruction, it would outlast that call.
  clientGuard_.reset();
  if (auto cb = std::move(clientCallback_)) cb.release()->onResponseError(detached());
}

// Splits the elapsed time in two. Started at 10 ms, written at 12 ms and answered at 30 ms gives a
// write latency of 2 ms and a response latency of 18 ms.
void SingleRequestSingleResponseCallback::onWriteSuccess() noexcept { writeSuccess_ = std::chrono::steady_clock::now(); }

// Shares clientCallback_ with deliver and the destructor. Whichever moves it out first reports the
// outcome, and a later call finds null and does nothing.
void SingleRequestSingleResponseCallback::fail(drosk::exception_holder ex) {
  if (auto cb = std::move(clientCallback_)) cb.release()->onResponseError(std::move(ex));
}

// Records the sizes and latencies, then takes one of two routes: an error is decoded, a payload is
// unpacked and checked. Each step that fails calls fail and returns, and what passes them all ends
// in deliver.
void SingleRequestSingleResponseCallback::onResponsePayload(drosk::IoTransport* transport,
                                                            drosk::Try<Payload>&& response) noexcept {
  const auto now = std::chrono::steady_clock::now();
  figures_.requestSerialized = u32(requestSerializedSize_);
  figures_.requestData = u32(requestDataSize_);
  figures_.requestMetadataAndData = u32(requestTotalSize_);
  figures_.writeLatency = writeSuccess_ - start_;
  figures_.responseLatency = now - writeSuccess_;
  ReplyHandler handler{protocolId_};
  // An exception here is not always a failed exchange. One that is no RivetException goes to the
  // caller unchanged, while a RivetException may carry an encoded error, which decodeResponseError
  // turns into metadata and payload delivered as message type 3.
  if (response.hasException()) {
    auto ex = std::move(response).exception();
    auto* rivet = ex.get_exception<RivetException>();
    if (!rivet) {
      fail(std::move(ex));
      return;
    }
    auto decoded = decodeResponseError(std::move(*rivet), handler);
    if (decoded.hasException()) {
      fail(std::move(decoded).exception());
      return;
    }
    // No bundle was unpacked on this route, so the announcement in the metadata is checked against
    // an empty one.
    auto fds = checkAnnouncedFds(transport, drosk::FdBundle(), decoded->metadata.fdMetadata_ref().get());
    if (fds.hasException()) {
      fail(std::move(fds).exception());
      return;
    }
    deliver(std::move(decoded->metadata), std::move(decoded->payload), 3, std::move(*fds));
    return;
  }
  // Both sizes are read before unpackPayload is given the response by rvalue.
  figures_.responseData = u32(response->dataSize());
  figures_.responseMetadataAndData = u32(response->metadataAndDataSize());
  auto unpacked = client_.unpackPayload<FirstResponsePayload>(std::move(*response), binaryMetadata_);
  if (unpacked.hasException()) {
    fail(std::move(unpacked).exception());
    return;
  }
  // The connection took the announced bundle off the socket when the
  // metadata arrived: a refused reply closes its own bundle, and the next
  // reply has the next one.
  auto fds = checkAnnouncedFds(transport, std::move(unpacked->fds), unpacked->metadata.fdMetadata_ref().get());
  if (fds.hasException()) {
    fail(std::move(fds).exception());
    return;
  }
  // Checked on the payload as unpacked, together with its compression setting, before
  // processFirstResponse gets to work on the data.
  if (auto mismatch = verifyReplyChecksum(requestChecksum_, unpacked->metadata.get_checksum(),
                                          unpacked->metadata.get_compression(), unpacked->payload.get())) {
    fail(std::move(mismatch));
    return;
  }
  // Moved into a local that processFirstResponse can replace, for instance with the serialized
  // exception from the handler; deliver then gets whatever it holds.
  auto data = std::move(unpacked->payload);
  if (auto error = processFirstResponse(protocolId_, unpacked->metadata, data, handler)) {
    fail(std::move(error));
    return;
  }
  deliver(std::move(unpacked->metadata), std::move(data), handler.messageType, std::move(*fds));
}

void SingleRequestSingleResponseCallback::deliver(ResponseRpcMetadata&& metadata, std::unique_ptr<drosk::IoChunk> data,
                                                  std::int32_t messageType, drosk::FdBundle fds) {
  // Measured over the whole chain before data is moved into the reply state; a reply without data
  // counts as 0.
  figures_.responseSerialized = data ? u32(data->computeChainDataLength()) : 0;
  auto header = std::make_unique<transport::RpcHeader>(0);
  header->setClientType(kRivetClientType);
  header->fds() = std::move(fds);
  if (TARN_FLAG_WRAPPER__rivet_client_enable_bidirectional_propagation().get()) {
    bool ingested = false;
    if (HeaderMap* other = metadata.get_otherMetadata()) {
      ingested = tarn::detail::ingestFrameworkMetadataOnResponseHeader(*other);
    }
    // frameworkMetadata is the fallback, used when otherMetadata is absent or nothing was ingested
    // from it, so one response is not ingested from both.
    if (!ingested) {
      if (auto* framework = metadata.get_frameworkMetadata()) {
        tarn::detail::ingestFrameworkMetadataOnResponse(std::move(*framework));
      }
    }
  }
  // Filling the header can throw, and the caller has not been told anything yet, so the exception
  // becomes its one onResponseError.
  try {
    tarn::detail::fillRpcHeaderFromResponseRpcMetadata(metadata, *header);
  } catch (...) {
    fail(drosk::exception_holder(std::current_exception()));
    return;
  }
  auto state = ClientReplyState::fromUnenveloped(protocolId_, messageType, std::move(data), std::move(header));
  if (auto cb = std::move(clientCallback_)) cb.release()->onResponse(std::move(state));
}

void sendSingleRequestSingleResponse(RivetClient& client, RequestRpcMetadata& metadata,
                                     std::chrono::milliseconds timeout, std::uint64_t requestSerializedSize,
                                     Payload&& payload, RequestClientCallback::Ptr callback,
                                     const RpcOptions& options, RequestHoldings holdings) {
  holdings.bind(client.holdingsConnection());
  holdings.holdFds(std::move(payload.fds()));
  const ProtocolId* protocol = metadata.get_protocol();
  const auto* name = metadata.get_name();
  if (!protocol || !name) {
    // The request is not sent: the holdings give back as the throw leaves.
    tarn::detail::throw_on_bad_optional_field_access();
  }
  // Decided while callback is still here, since both paths below move it away. A null callback
  // takes the asynchronous path.
  const bool sync = callback && sendsSynchronously(*callback, options);
  std::string methodName;
  try {
    client.sendSteps().step();
    // The name is copied because the callback keeps its own string. The copy may throw, so it sits
    // inside the try, where callback has not been moved and notSent can still report.
    methodName = std::string(name->view());
  } catch (...) {
    notSent(holdings, callback);
    return;
  }
  if (sync) {
    // The callback lives on the fiber's stack for the whole exchange.
    SingleRequestSingleResponseCallback cb(std::move(callback), std::uint16_t(*protocol), std::move(methodName),
                                           requestSerializedSize, payload, client, options.getChecksum());
    // The constructor has already read the sizes from payload, so it can be moved now. The client
    // gets a plain pointer to cb, which stays valid because this frame waits for the call to
    // return.
    auto response = client.sendRequestResponseSync(std::move(payload), timeout, &cb, std::move(holdings));
    // The result goes through the same handler as an asynchronous response, so checks and
    // reporting are the same on both paths.
    cb.onResponsePayload(client.transport(), std::move(response));
    return;
  }
  std::unique_ptr<SingleRequestSingleResponseCallback> cb;
  // As with fire and forget, a failed allocation leaves callback unmoved for notSent. The payload
  // is passed for its sizes and is moved to the client after the try.
  try {
    client.sendSteps().step();
    cb = std::make_unique<SingleRequestSingleResponseCallback>(std::move(callback), std::uint16_t(*protocol),
                                                               std::move(methodName), requestSerializedSize, payload,
                                                               client, options.getChecksum());
  } catch (...) {
    notSent(holdings, callback);
    return;
  }
  client.sendRequestResponse(std::move(payload), timeout, std::move(cb), std::move(holdings));
}

}  // namespace tarn::rivet
