// The forms in which the transport hands a stream's error to the stream's
// consumer: the serialized error itself, a stream payload whose metadata
// describes an exception, or a Compact StreamRpcError from an ERROR frame.
// The stream decoders of the generated client turn each into the error the
// caller sees.
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include <drosk/io/IoChunk.h>

#include <tarn/async/StreamPayloads.h>

namespace tarn::detail {

class EncodedError : public std::exception {
 public:
  explicit EncodedError(std::unique_ptr<drosk::IoChunk> buf) : encoded(std::move(buf)) {}
  EncodedError(const EncodedError& o) : encoded(o.encoded ? o.encoded->clone() : nullptr) {}
  EncodedError(EncodedError&&) noexcept = default;
  const char* what() const noexcept override { return "tarn::detail::EncodedError"; }

  std::unique_ptr<drosk::IoChunk> encoded;
};

class EncodedStreamError : public std::exception {
 public:
  explicit EncodedStreamError(StreamPayload&& payload) : encoded(std::move(payload)) {}
  EncodedStreamError(const EncodedStreamError& o)
      : encoded(o.encoded.payload ? o.encoded.payload->clone() : nullptr, o.encoded.metadata) {}
  EncodedStreamError(EncodedStreamError&&) noexcept = default;
  const char* what() const noexcept override { return "tarn::detail::EncodedStreamError"; }

  StreamPayload encoded;
};

class EncodedStreamRpcError : public std::exception {
 public:
  explicit EncodedStreamRpcError(std::unique_ptr<drosk::IoChunk> buf) : encoded(std::move(buf)) {}
  EncodedStreamRpcError(const EncodedStreamRpcError& o) : encoded(o.encoded ? o.encoded->clone() : nullptr) {}
  EncodedStreamRpcError(EncodedStreamRpcError&&) noexcept = default;
  const char* what() const noexcept override { return "tarn::detail::EncodedStreamRpcError"; }

  std::unique_ptr<drosk::IoChunk> encoded;
};

}  // namespace tarn::detail
