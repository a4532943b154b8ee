// Every generated RPC metadata record and union, for the tools and fuzz
// targets that dispatch on a record by name or number.
#pragma once

// Expands X once per record with the bare type name and nothing between the calls, so X must bring
// its own commas or semicolons. A user can take the type from the name and its text from #name.
// The names are unqualified and must be visible where the list is expanded. Numbers counted from
// the list follow its order: from zero, InteractionCreate is 0 and Checksum 1, and a record put in
// the middle shifts those after it.
#define TARN_METADATA_RECORDS(X)                                                                           \
  X(InteractionCreate) X(Checksum) X(LoggingContext) X(FdMetadata) X(QuotaReportConfig) X(ClientMetadata) \
  X(QueueMetadata) X(ZlibCompressionCodecConfig) X(BriskCompressionCodecConfig)                           \
  X(Lz4CompressionCodecConfig) X(CustomCompressionCodecConfig) X(CodecConfig) X(CompressionConfig)         \
  X(RequestRpcMetadata) X(ErrorClassification) X(PayloadDeclaredExceptionMetadata)                          \
  X(PayloadProxyExceptionMetadata) X(PayloadAppUnknownExceptionMetadata) X(PayloadAnyExceptionMetadata)    \
  X(PayloadExceptionMetadata) X(PayloadExceptionMetadataBase) X(PayloadResponseMetadata)                   \
  X(ProxiedPayloadMetadata) X(PayloadMetadata) X(ResponseRpcMetadata) X(CustomCompressionSetupRequest)     \
  X(CustomCompressionSetupResponse) X(CompressionSetupRequest) X(CompressionSetupResponse)                 \
  X(SecurityPolicy) X(SetupResponse) X(RequestSetupMetadata) X(NegotiationParameters) X(ResponseRpcError)  \
  X(StreamPayloadMetadata) X(HeadersPayloadContent) X(HeadersPayloadMetadata) X(StreamRpcError)            \
  X(StreamHeadersPush) X(DrainCompletePush) X(TransportMetadataPush) X(InteractionTerminate)               \
  X(ServerPushMetadata) X(ClientPushMetadata)
