// The compression algorithm a request's codec configuration names. Both the
// request metadata and the connection's payload serializer read it, so it
// sits with the payload codecs below the client layer.
#pragma once

#include <tarn/rpc_metadata/RpcMetadata.h>

namespace tarn {

// The compression algorithm a codec configuration asks for. An unknown
// preset or member throws RpcAppError type 7.
CompressionAlgorithm compressionAlgorithmFromCodecConfig(const CodecConfig& config);

}  // namespace tarn
