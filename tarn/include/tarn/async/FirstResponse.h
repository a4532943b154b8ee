// What a first response means: its payload metadata says whether the
// payload is a reply or an exception (and in which form), and an ERROR frame
// stands for an exception of its own. Both come out as the bytes the
// generated client reads (a serialized reply or a serialized RpcAppError,
// made by a handler) plus exception details in the response headers.
//
// A handler offers
//   std::unique_ptr<drosk::IoChunk> handleReply(std::unique_ptr<drosk::IoChunk> payload);
//   std::unique_ptr<drosk::IoChunk> handleException(const RpcAppError& error);
//
// Errors are values, never thrown. Any thread; nothing is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drosk/Demangle.h"
#include "drosk/ExceptionHolder.h"
#include "drosk/Try.h"
#include "drosk/io/IoChunk.h"
#include "tarn/GeneratedSupport.h"
#include "tarn/RpcAppError.h"
#include "tarn/async/ResponseErrorMapping.h"
#include "tarn/protocol/Base64Codec.h"
#include "tarn/protocol/BinaryProtocol.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/rivet/RivetException.h"
#include "tarn/rivet/payload/PayloadUnpack.h"
#include "tarn/rpc_metadata/RpcMetadata.h"
#include "tarn/type/AnyRep.h"

namespace tarn {

namespace detail {
inline std::string coalescedText(const drosk::IoChunk& chain) { return chain.to<std::string>(); }
}  // namespace detail

// Rewrites the payload as its metadata says and adds the exception headers
// to the metadata's otherMetadata. Empty on success.
template <class Handler>
drosk::exception_holder processFirstResponse(std::uint16_t protocolId, ResponseRpcMetadata& metadata,
                                             std::unique_ptr<drosk::IoChunk>& payload, Handler& handler) noexcept {
  try {
    const PayloadMetadata* payloadMetadata = metadata.get_payloadMetadata();
    if (!payloadMetadata) return {};
    if (payloadMetadata->getType() == PayloadMetadata::Type::responseMetadata) {
      payload = handler.handleReply(std::move(payload));
      return {};
    }
    if (payloadMetadata->getType() != PayloadMetadata::Type::exceptionMetadata) {
      return drosk::exception_holder(RpcAppError(RpcAppError::UNKNOWN, "Invalid payload metadata type"));
    }
    const PayloadExceptionMetadataBase& base = payloadMetadata->get_exceptionMetadata();
    const bool proxied = metadata.get_proxiedPayloadMetadata() != nullptr;
    if (!metadata.get_otherMetadata()) metadata.otherMetadata_ref() = drosk::ChunkedNodeMap<std::string, std::string>();
    auto& headers = *metadata.get_otherMetadata();
    auto put = [&](std::string_view plain, std::string_view proxiedKey, std::string value) {
      headers[std::string(proxied ? proxiedKey : plain)] = std::move(value);
    };
    const std::string what = base.get_what_utf8() ? *base.get_what_utf8() : std::string();
    auto nameAndWhat = [&] {
      if (base.get_name_utf8()) put(detail::kHeaderUex, detail::kHeaderProxiedUex, *base.get_name_utf8());
      if (base.get_what_utf8()) put(detail::kHeaderUexw, detail::kHeaderProxiedUexw, what);
    };
    const PayloadExceptionMetadata* kind = base.get_metadata();
    // Only an absent form is missing metadata; a present but empty one is
    // handled with the unknown forms below.
    if (!kind) {
      return drosk::exception_holder(RpcAppError(RpcAppError::UNKNOWN, "Missing payload exception metadata"));
    }
    switch (kind->getType()) {
      case PayloadExceptionMetadata::Type::declaredException: {
        nameAndWhat();
        if (const auto* c = kind->get_declaredException().get_errorClassification()) {
          headers[std::string(detail::kHeaderExMeta)] = detail::serializeErrorClassification(*c);
        }
        payload = handler.handleReply(std::move(payload));
        return {};
      }
      case PayloadExceptionMetadata::Type::DEPRECATED_proxyException:
        put(detail::kHeaderAnyex, detail::kHeaderProxiedAnyex,
            protocol::base64Encode(payload ? detail::coalescedText(*payload) : std::string()));
        payload = handler.handleException(RpcAppError(RpcAppError::UNKNOWN, what));
        return {};
      case PayloadExceptionMetadata::Type::anyException: {
        type::PartialAnyStruct any;
        try {
          if (!payload) throw std::runtime_error("Underflow");
          if (protocolId == 2) {
            CompactWireReader reader;
            reader.setInput(payload.get());
            any.readUncounted(reader);
          } else {
            BinaryWireReader reader;
            reader.setInput(payload.get());
            any.readUncounted(reader);
          }
        } catch (...) {
          return drosk::exception_holder(
              RpcAppError(RpcAppError::UNKNOWN, "anyException deserialization failure: " +
                                                    std::string(drosk::describeException(std::current_exception()))));
        }
        if (any.protocol == type::kNoProtocol) {
          any.protocol = protocolId == 2 ? type::Protocol::get<type::StandardProtocol::Compact>()
                                         : type::Protocol::get<type::StandardProtocol::Binary>();
        }
        const auto& name = any.type.toRecord().name;
        if (name.getType() == type::TypeName::Type::exceptionType &&
            name.getUri().getType() == type::TypeUri::Type::uri &&
            any.protocol == type::Protocol::get<type::StandardProtocol::Compact>()) {
          put(detail::kHeaderAnyexType, detail::kHeaderProxiedAnyexType, name.getUri().get_uri());
          put(detail::kHeaderAnyex, detail::kHeaderProxiedAnyex, protocol::base64Encode(detail::coalescedText(any.data)));
        }
        payload = handler.handleException(RpcAppError(RpcAppError::UNKNOWN, what));
        return {};
      }
      case PayloadExceptionMetadata::Type::appUnknownException:
        if (const auto* c = kind->get_appUnknownException().get_errorClassification()) {
          if (const auto* blame = c->get_blame(); blame && std::int32_t(*blame) == 2) {
            put(detail::kHeaderEx, detail::kHeaderProxiedEx, std::string(kAppClientErrorCode));
          }
        }
        [[fallthrough]];
      default:
        // An empty union is a form this client does not know (its reader
        // skipped it): an unknown application error with the server's name
        // and message, like an application exception the method does not
        // declare.
        nameAndWhat();
        payload = handler.handleException(RpcAppError(RpcAppError::UNKNOWN, what));
        return {};
    }
  } catch (...) {
    return drosk::exception_holder(std::current_exception());
  }
}

// The first response an ERROR frame stands for.
struct DecodedErrorResponse {
  ResponseRpcMetadata metadata;
  std::unique_ptr<drosk::IoChunk> payload;
};

template <class Handler>
drosk::Try<DecodedErrorResponse> decodeResponseError(rivet::RivetException&& ex, Handler& handler) noexcept {
  try {
    if (auto refused = checkErrorFrameCode(ex.getErrorCode())) {
      return drosk::Try<DecodedErrorResponse>(drosk::exception_holder(std::move(*refused)));
    }
    ResponseRpcError error;
    try {
      auto data = ex.moveErrorData();
      rivet::unpackCompact(error, data.get());
    } catch (...) {
      return drosk::Try<DecodedErrorResponse>(drosk::exception_holder(RpcAppError(
          RpcAppError::UNKNOWN,
          "Error parsing error frame: " + std::string(drosk::describeException(std::current_exception())))));
    }
    const ResponseRpcErrorCode* code = error.get_code();
    const auto mapping = mapResponseRpcErrorCode(code ? std::optional<std::int32_t>(std::int32_t(*code)) : std::nullopt);
    DecodedErrorResponse out;
    if (mapping.exHeader) {
      drosk::ChunkedNodeMap<std::string, std::string> headers;
      headers.emplace(std::string(detail::kHeaderEx), std::string(*mapping.exHeader));
      out.metadata.otherMetadata_ref() = std::move(headers);
    }
    if (const std::int64_t* load = error.get_load()) out.metadata.load_ref() = *load;
    out.payload = handler.handleException(
        RpcAppError(mapping.exceptionType, error.get_what_utf8() ? *error.get_what_utf8() : std::string()));
    return drosk::Try<DecodedErrorResponse>(std::move(out));
  } catch (...) {
    return drosk::Try<DecodedErrorResponse>(drosk::exception_holder(std::current_exception()));
  }
}

}  // namespace tarn
