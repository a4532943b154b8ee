// The default of the transport-metadata hook lives with the record it
// returns.
#include <tarn/PluggableFunctions.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

namespace tarn::detail {

std::optional<TransportMetadataPush> TARN__PLUGGABLE_FUNC_DEFAULT_getTransportMetadataPush(drosk::IoTransport*) {
  return std::nullopt;
}

constinit ReplaceableHook<std::optional<TransportMetadataPush>(drosk::IoTransport*)> getTransportMetadataPush(
    &TARN__PLUGGABLE_FUNC_DEFAULT_getTransportMetadataPush);

}  // namespace tarn::detail
