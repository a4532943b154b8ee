/*
 * Gives RequestChannel its default behavior, so that a concrete channel implements only what it
 * supports. Each of the four basic send kinds has a const and an rvalue overload whose defaults
 * forward to each other, and a channel must override at least one of the two. Bidirectional
 * streams and interactions have defaults that end the process. createInteraction() draws an id and
 * passes it to registerInteraction(), which a channel with interactions overrides.
 */
#include <tarn/async/RequestChannel.h>

#include <exception>
#include <stdexcept>

#include <tarn/Flags.h>

namespace tarn {

namespace {
[[noreturn]] void fatal(const char* message) {
  // Throwing first and terminating inside the handler makes the message available to the terminate
  // handler as the current exception.
  try {
    throw std::runtime_error(message);
  } catch (...) {
    std::terminate();
  }
}
std::atomic<std::int64_t> gInteractionCounter{0};
}  // namespace

// The flag is read once here, so a later change affects only channels created afterwards.
RequestChannel::RequestChannel()
    : checksumSamplingRate_(std::uint64_t(TARN_FLAG_WRAPPER__tarn_client_checksum_sampling_rate().get())) {}

// Serves channels that implement the rvalue overload. If a channel overrides neither, the two
// defaults call each other without end.
void RequestChannel::sendRequestResponse(const RpcOptions& options, MethodMetadata&& method,
                                         SerializedRequest&& request, HeaderPtr header,
                                         RequestClientCallback::Ptr callback, FrameworkMetadataPtr frameworkMetadata) {
  // The rvalue overload may consume its options, so it gets a copy and the caller's object stays
  // intact for further requests.
  RpcOptions copy(options);
  sendRequestResponse(std::move(copy), std::move(method), std::move(request), std::move(header), std::move(callback),
                      std::move(frameworkMetadata));
}

void RequestChannel::sendRequestResponse(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request,
                                         HeaderPtr header, RequestClientCallback::Ptr callback,
                                         FrameworkMetadataPtr frameworkMetadata) {
  // No copy is needed in this direction, as the const overload only reads the options. They must
  // outlive this call only, so an override that keeps working later has to copy what it needs.
  sendRequestResponse(static_cast<const RpcOptions&>(options), std::move(method), std::move(request), std::move(header),
                      std::move(callback), std::move(frameworkMetadata));
}

void RequestChannel::sendRequestNoResponse(const RpcOptions& options, MethodMetadata&& method,
                                           SerializedRequest&& request, HeaderPtr header,
                                           RequestClientCallback::Ptr callback,
                                           FrameworkMetadataPtr frameworkMetadata) {
  RpcOptions copy(options);
  sendRequestNoResponse(std::move(copy), std::move(method), std::move(request), std::move(header), std::move(callback),
                        std::move(frameworkMetadata));
}

// The counterpart for channels that implement only the const overload; the owning arguments are
// moved on, so they end up with the override.
void RequestChannel::sendRequestNoResponse(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request,
                                           HeaderPtr header, RequestClientCallback::Ptr callback,
                                           FrameworkMetadataPtr frameworkMetadata) {
  sendRequestNoResponse(static_cast<const RpcOptions&>(options), std::move(method), std::move(request),
                        std::move(header), std::move(callback), std::move(frameworkMetadata));
}

void RequestChannel::sendRequestStream(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                                       HeaderPtr header, StreamClientCallback* callback,
                                       FrameworkMetadataPtr frameworkMetadata) {
  // As with the single-response calls, the copy costs one RpcOptions per request; overriding the
  // rvalue overload and calling it directly avoids that.
  RpcOptions copy(options);
  sendRequestStream(std::move(copy), std::move(method), std::move(request), std::move(header), callback,
                    std::move(frameworkMetadata));
}

// The stream callback is a raw pointer and is passed on untouched; nothing at this level completes
// or frees it.
void RequestChannel::sendRequestStream(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request,
                                       HeaderPtr header, StreamClientCallback* callback,
                                       FrameworkMetadataPtr frameworkMetadata) {
  sendRequestStream(static_cast<const RpcOptions&>(options), std::move(method), std::move(request), std::move(header),
                    callback, std::move(frameworkMetadata));
}

void RequestChannel::sendRequestSink(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                                     HeaderPtr header, SinkClientCallback* callback,
                                     FrameworkMetadataPtr frameworkMetadata) {
  // The copy is a local, which is destroyed when the rvalue overload returns unless that overload
  // moved it elsewhere.
  RpcOptions copy(options);
  sendRequestSink(std::move(copy), std::move(method), std::move(request), std::move(header), callback,
                  std::move(frameworkMetadata));
}

void RequestChannel::sendRequestSink(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request,
                                     HeaderPtr header, SinkClientCallback* callback,
                                     FrameworkMetadataPtr frameworkMetadata) {
  sendRequestSink(static_cast<const RpcOptions&>(options), std::move(method), std::move(request), std::move(header),
                  callback, std::move(frameworkMetadata));
}

// Unlike the sends above, this has a single overload, so a channel without an override stops with
// a message instead of recursing.
void RequestChannel::sendRequestBiDi(RpcOptions&&, MethodMetadata&&, SerializedRequest&&, HeaderPtr,
                                     BiDiClientCallback*, FrameworkMetadataPtr) {
  fatal("This channel doesn't support bidirectional streams");
}

void RequestChannel::terminateInteraction(InteractionId) { fatal("This channel doesn't support interactions"); }

InteractionId RequestChannel::createInteraction(ManagedStringView name) {
  // fetch_add() returns the old value, so adding 1 makes the first id 1 and leaves 0 unused. The
  // counter is shared by all channels in the process. Relaxed order is enough because only the
  // uniqueness of the number matters.
  const std::int64_t id = gInteractionCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return registerInteraction(std::move(name), id);
}

// Reached through createInteraction() when the channel has no override; the id drawn before is
// then of no use, as the process ends.
InteractionId RequestChannel::registerInteraction(ManagedStringView, std::int64_t) {
  fatal("This channel doesn't support interactions");
}

}  // namespace tarn
