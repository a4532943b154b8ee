// The forms in which the transport hands a stream's error to the stream's
// consumer: the serialized error itself, a stream payload whose metadata
// describes an exception, or a Compact StreamRpcError from an ERROR frame.
// The stream decoders of the generated client turn each into the error the
// caller sees.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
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

// A stream item whose metadata says it is an exception, kept whole for the
// element decoder. what() is the exception's what_utf8, or empty.
class EncodedStreamError : public std::exception {
 public:
  explicit EncodedStreamError(StreamPayload&& payload);
  EncodedStreamError(const EncodedStreamError& other);
  EncodedStreamError(EncodedStreamError&&) noexcept = default;
  EncodedStreamError& operator=(const EncodedStreamError&) = delete;
  const char* what() const noexcept override { return what_.c_str(); }

  StreamPayload encoded;

 private:
  std::string what_;
};

// The encoded StreamRpcError an ERROR frame carried as its data; its
// what() is the standard exception's.
class EncodedStreamRpcError : public std::exception {
 public:
  explicit EncodedStreamRpcError(std::unique_ptr<drosk::IoChunk> data) : encoded(std::move(data)) {}
  EncodedStreamRpcError(const EncodedStreamRpcError& other)
      : std::exception(other), encoded(other.encoded ? other.encoded->clone() : nullptr) {}
  EncodedStreamRpcError(EncodedStreamRpcError&&) noexcept = default;
  EncodedStreamRpcError& operator=(const EncodedStreamRpcError&) = delete;

  std::unique_ptr<drosk::IoChunk> encoded;
};

}  // namespace tarn::detail
