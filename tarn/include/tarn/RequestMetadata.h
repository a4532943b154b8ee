// Assembly of the metadata in front of every request, and the copy of a
// response's metadata into the request's header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <drosk/io/IoChunk.h>

#include <tarn/RpcOptions.h>
#include <tarn/async/RequestChannel.h>
#include <tarn/rivet/payload/CompressionConfig.h>
#include <tarn/rpc_metadata/RpcMetadata.h>
#include <tarn/transport/RpcHeader.h>

namespace tarn {

namespace detail {

// Nothing, an id, or the creation of an interaction with its first request.
using InteractionHandle = std::variant<std::monostate, InteractionCreate, std::int64_t>;

RequestRpcMetadata makeRequestRpcMetadata(const RpcOptions& rpcOptions, RpcKind kind, MethodMetadata&& methodMetadata,
                                          std::optional<std::int64_t> clientTimeout,
                                          InteractionHandle interactionHandle, bool serverBriskSupported,
                                          std::int64_t payloadSize, transport::RpcHeader& header,
                                          std::unique_ptr<drosk::IoChunk> frameworkMetadata,
                                          bool hasCustomCompressor);

void fillRpcHeaderFromResponseRpcMetadata(ResponseRpcMetadata& responseMetadata, transport::RpcHeader& header);

}  // namespace detail
}  // namespace tarn
