/*
 * Sets up the shared state of generated clients, decides which requests get a checksum, and turns
 * stream errors into application exceptions. A client hands its callback and context stack to
 * prepareRequestClientCallback(), which joins them into one self-deleting object for the channel.
 */
#include <tarn/async/GeneratedClient.h>

#include <random>

#include <drosk/concurrency/Random.h>

#include <tarn/rivet/payload/PayloadUnpack.h>
#include <tarn/rpc_metadata/RpcMetadata.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn {

GeneratedClientBase::GeneratedClientBase(std::shared_ptr<RequestChannel> channel, Options options)
    : RpcClientBase(options.includeGlobalLegacyClientHandlers ? RpcClientBase::kIncludeGlobalEventHandlers : 0),
      channel_(std::move(channel)),
      interceptors_(runtime::getGlobalClientInterceptors()),
      requestBufferAllocator_(std::move(options.requestBufferAllocator)) {}

std::pair<RequestClientCallback::Ptr, ContextStack*> GeneratedClientBase::prepareRequestClientCallback(
    std::unique_ptr<RequestCallback> callback, ContextStack::UniquePtr& ctx) {
  const std::uint16_t protocolId = channel_->getProtocolId();
  // Without a callback, ctx keeps ownership of the stack and the caller gets a plain pointer to
  // it.
  if (!callback) return {RequestClientCallback::Ptr(), ctx.get()};
  // Taken before ctx is moved into the callback. The pointer is good only while the callback's
  // context still owns the stack.
  ContextStack* stack = ctx.get();
  callback->setContext(RequestCallback::Context{false, protocolId, std::move(ctx)});
  // Nobody holds a deleting owner after the release below, so the callback must free itself once
  // it has completed.
  callback->setDeleteSelf(true);
  return {RequestClientCallback::Ptr(callback.release()), stack};
}

namespace detail {

// Forced checksums ignore the rate. Otherwise 0 turns sampling off, 1 selects every request, and 4
// selects about one in four, since the draw from 0 to 3 must hit 0.
bool shouldChecksumRequest(std::uint8_t checksumChoice, std::uint64_t rate) {
  if (checksumChoice == std::uint8_t(RpcOptions::ChecksumAlgorithm::FORCED_CRC32C)) return true;
  if (rate == 0) return false;
  // One engine per thread, seeded once, so sampling needs no lock.
  thread_local std::mt19937_64 engine(drosk::Random::secureRandom<std::uint64_t>());
  return std::uniform_int_distribution<std::uint64_t>(0, rate - 1)(engine) == 0;
}

void throwProtocolNotFound() { throw RpcAppError(RpcAppError::UNKNOWN, "Could not find Protocol"); }

}  // namespace detail

namespace detail::ap {

drosk::exception_holder malformedStreamError(std::string_view what) {
  return drosk::exception_holder(RpcAppError(RpcAppError::PROTOCOL_ERROR, std::string(what)));
}

const drosk::IoChunk* orEmpty(const drosk::IoChunk* chain) noexcept {
  // Shared by all callers and never freed; callers may only read it and must not take ownership.
  static const drosk::IoChunk* const kEmpty = drosk::IoChunk::create(0).release();
  return chain ? chain : kEmpty;
}
DROSK_MAKE_AT_LOAD(orEmpty(nullptr));

drosk::exception_holder decodeStreamRpcError(const drosk::IoChunk* buffer) {
  StreamRpcError error;
  rivet::unpackCompact(error, orEmpty(buffer));
  // An absent code, or one not listed below, keeps UNKNOWN; a missing text becomes an empty
  // string.
  std::int32_t type = RpcAppError::UNKNOWN;
  if (const StreamRpcErrorCode* code = error.get_code()) {
    switch (*code) {
      case StreamRpcErrorCode::CREDIT_TIMEOUT:
      case StreamRpcErrorCode::CHUNK_TIMEOUT:
        type = RpcAppError::TIMEOUT;
        break;
      case StreamRpcErrorCode::SERVER_CLOSING_CONNECTION:
        type = RpcAppError::INTERRUPTION;
        break;
      default:
        break;
    }
  }
  return drosk::exception_holder(RpcAppError(type, error.get_what_utf8() ? *error.get_what_utf8() : std::string()));
}

}  // namespace detail::ap

}  // namespace tarn
