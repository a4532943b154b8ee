// The records in which a first response, a stream item and a stream header
// travel between the transport and the client, and the stream bridge over
// them.
#pragma once

#include <memory>

#include <drosk/io/IoChunk.h>
#include <drosk/io/async/FdBundle.h>

#include <tarn/async/ClientChunkStream.h>
#include <tarn/async/HeldStreamBytes.h>
#include <tarn/async/StreamReceiveBridge.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

namespace tarn {

struct FirstResponsePayload {
  FirstResponsePayload(std::unique_ptr<drosk::IoChunk> p, ResponseRpcMetadata md)
      : payload(std::move(p)), metadata(std::move(md)) {}
  std::unique_ptr<drosk::IoChunk> payload;
  ResponseRpcMetadata metadata;
  drosk::FdBundle fds;
  bool isEnveloped = false;
};

struct StreamPayload {
  StreamPayload(std::unique_ptr<drosk::IoChunk> p, StreamPayloadMetadata md, bool flag = false)
      : payload(std::move(p)), metadata(std::move(md)), isOrderedHeader(flag) {}
  std::unique_ptr<drosk::IoChunk> payload;
  StreamPayloadMetadata metadata;
  bool isOrderedHeader;
  drosk::FdBundle fds;
  HeldStreamBytes held;
};

struct HeadersPayload {
  explicit HeadersPayload(HeadersPayloadContent c) : payload(std::move(c)) {}
  HeadersPayloadContent payload;
  HeadersPayloadMetadata metadata;
  HeldStreamBytes held;
};

// A stream header as a stream item: no data, its headers and compression
// in the item's metadata.
StreamPayload headersToStreamPayload(HeadersPayload&& headers);

struct RpcStreamPayloads {
  using First = FirstResponsePayload;
  using Stream = StreamPayload;
  using Headers = HeadersPayload;
  static Stream headersToStream(Headers&& h) { return headersToStreamPayload(std::move(h)); }
};

namespace detail {
using StreamReceiveBridge = StreamReceiveBridgeT<RpcStreamPayloads>;
}  // namespace detail

template <class T>
using ClientChunkStream = ClientChunkStreamT<T, RpcStreamPayloads>;

}  // namespace tarn
