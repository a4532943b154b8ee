// The pluggable functions of the RPC runtime and their defaults. Each hook
// is called like a function: tarn::detail::createFlagsBackend(), ...
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <drosk/container/Chunked.h>
#include <drosk/io/IoChunk.h>
#include <drosk/json/dynamic.h>

#include <tarn/Flags.h>
#include <tarn/RpcOptions.h>
#include <tarn/server/LoggingEvent.h>
#include <tarn/util/TypeErasedValue.h>

namespace drosk {
class IoTransport;
}  // namespace drosk

namespace tarn {

// What a transport pushes to the peer as metadata (a metadata record, see
// <tarn/rpc_metadata/RpcMetadata.h>, whose library holds the default of
// getTransportMetadataPush); no hook of this runtime produces one.
class TransportMetadataPush;

// What the client tells the peer about its host.
struct ClientHostMetadata {
  std::optional<std::string> hostname;
  std::optional<std::map<std::string, std::string>> otherMetadata;
};

using InterceptorFrameworkMetadataStorage = util::TypeErasedValue<688, 16>;

namespace detail {

std::unique_ptr<FlagsBackend> TARN__PLUGGABLE_FUNC_DEFAULT_createFlagsBackend();
std::unique_ptr<LoggingEventRegistry> TARN__PLUGGABLE_FUNC_DEFAULT_makeLoggingEventRegistry();
std::unique_ptr<drosk::IoChunk> TARN__PLUGGABLE_FUNC_DEFAULT_makeFrameworkMetadata(const RpcOptions&,
                                                                                   drosk::dynamic&);
InterceptorFrameworkMetadataStorage TARN__PLUGGABLE_FUNC_DEFAULT_initializeInterceptorFrameworkMetadataStorage();
void TARN__PLUGGABLE_FUNC_DEFAULT_postProcessFrameworkMetadata(InterceptorFrameworkMetadataStorage&,
                                                               const RpcOptions&);
std::unique_ptr<drosk::IoChunk> TARN__PLUGGABLE_FUNC_DEFAULT_serializeFrameworkMetadata(
    InterceptorFrameworkMetadataStorage&&);
bool TARN__PLUGGABLE_FUNC_DEFAULT_ingestFrameworkMetadataOnResponseHeader(HeaderMap&);
void TARN__PLUGGABLE_FUNC_DEFAULT_ingestFrameworkMetadataOnResponse(std::unique_ptr<drosk::IoChunk>&&);
ClientHostMetadata TARN__PLUGGABLE_FUNC_DEFAULT_getClientHostMetadata();
void TARN__PLUGGABLE_FUNC_DEFAULT_hookForClientTransport(drosk::IoTransport*);
std::optional<TransportMetadataPush> TARN__PLUGGABLE_FUNC_DEFAULT_getTransportMetadataPush(drosk::IoTransport*);

extern ReplaceableHook<std::unique_ptr<FlagsBackend>()> createFlagsBackend;
extern ReplaceableHook<std::unique_ptr<LoggingEventRegistry>()> makeLoggingEventRegistry;
extern ReplaceableHook<std::unique_ptr<drosk::IoChunk>(const RpcOptions&, drosk::dynamic&)> makeFrameworkMetadata;
extern ReplaceableHook<InterceptorFrameworkMetadataStorage()> initializeInterceptorFrameworkMetadataStorage;
extern ReplaceableHook<void(InterceptorFrameworkMetadataStorage&, const RpcOptions&)> postProcessFrameworkMetadata;
extern ReplaceableHook<std::unique_ptr<drosk::IoChunk>(InterceptorFrameworkMetadataStorage&&)>
    serializeFrameworkMetadata;
extern ReplaceableHook<bool(HeaderMap&)> ingestFrameworkMetadataOnResponseHeader;
extern ReplaceableHook<void(std::unique_ptr<drosk::IoChunk>&&)> ingestFrameworkMetadataOnResponse;
extern ReplaceableHook<ClientHostMetadata()> getClientHostMetadata;
extern ReplaceableHook<void(drosk::IoTransport*)> hookForClientTransport;
extern ReplaceableHook<std::optional<TransportMetadataPush>(drosk::IoTransport*)> getTransportMetadataPush;

// The host metadata as the default hook builds it, with the host-name call
// given: the name is set only when the call succeeds.
ClientHostMetadata clientHostMetadataFrom(int (*hostnameCall)(char*, std::size_t));

}  // namespace detail
}  // namespace tarn
