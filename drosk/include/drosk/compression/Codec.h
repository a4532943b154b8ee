// Compression codecs over IoChunk chains.
//
// A Codec compresses and uncompresses whole chains (or byte strings); a
// StreamCodec does it step by step from an input range into an output range,
// and its chain forms drive those steps across the chain's elements,
// producing the output in one buffer when its size is known and at most
// 64 MiB, else in 4 MiB steps.
//
// Uncompressed output is bounded by the codec's uncompressed limit
// (`setUncompressedLimit`, 64 MiB unless set): compressed data often comes
// from a peer, and neither a size it claims nor the data itself makes the
// codec allocate or produce more than the limit; going past it throws
// std::runtime_error "Codec: uncompressed output exceeds the limit".
//
// Failures are exceptions with fixed texts; output built before a failure is
// released. A codec object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drosk/Optional.h"
#include "drosk/Range.h"
#include "drosk/io/IoChunk.h"

namespace drosk::compression {

enum class CodecType : std::int32_t {
  Unlisted = 0,
  NoCompression = 1,
  Zlib = 4,
  Brisk = 8,
  Gzip = 9,
  BriskFast = 12,
};

inline constexpr int kFastestLevel = -1;
inline constexpr int kDefaultLevel = -2;
inline constexpr int kBestLevel = -3;

inline constexpr std::uint64_t kDefaultUncompressedLimit = std::uint64_t{64} << 20;

// Thrown when an uncompression would produce more than the codec's
// uncompressedLimit() (what() "Codec: uncompressed output exceeds the limit").
class UncompressedLimitError : public std::runtime_error {
 public:
  UncompressedLimitError() : std::runtime_error("Codec: uncompressed output exceeds the limit") {}
};

class Codec {
 public:
  virtual ~Codec() = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  CodecType type() const noexcept { return type_; }

  // std::invalid_argument "Codec: data must not be nullptr" for a null chain;
  // std::runtime_error "Codec: uncompressed length too large" beyond
  // maxUncompressedLength().
  std::unique_ptr<IoChunk> compress(const IoChunk* data);
  std::string compress(StringPiece data);
  // `uncompressedLength`, when given, must match the result. Empty input
  // gives empty output (and requires no length or 0).
  std::unique_ptr<IoChunk> uncompress(const IoChunk* data,
                                      std::optional<std::uint64_t> uncompressedLength = std::nullopt);
  std::string uncompress(StringPiece data, std::optional<std::uint64_t> uncompressedLength = std::nullopt);

  // Byte strings with which this codec's output may begin.
  virtual std::vector<std::string> validPrefixes() const { return {}; }
  // Whether the data looks like this codec's output (its leading bytes).
  virtual bool canUncompress(const IoChunk* data,
                             std::optional<std::uint64_t> uncompressedLength = std::nullopt) const;
  // The same over the caller's bytes (not copied).
  bool canUncompress(StringPiece data, std::optional<std::uint64_t> uncompressedLength = std::nullopt) const;
  // The uncompressed length as known from the data or the caller.
  std::optional<std::uint64_t> getUncompressedLength(const IoChunk* data,
                                                     std::optional<std::uint64_t> uncompressedLength) const;
  std::optional<std::uint64_t> getUncompressedLength(
      StringPiece data, std::optional<std::uint64_t> uncompressedLength = std::nullopt) const;

  std::uint64_t maxUncompressedLength() const { return doMaxUncompressedLength(); }
  bool needsUncompressedLength() const { return doNeedsUncompressedLength(); }
  std::uint64_t maxCompressedLength(std::uint64_t uncompressedLength) const {
    return doMaxCompressedLength(uncompressedLength);
  }

  // The most bytes one uncompression may produce.
  void setUncompressedLimit(std::uint64_t limit) noexcept { uncompressedLimit_ = limit; }
  std::uint64_t uncompressedLimit() const noexcept { return uncompressedLimit_; }

 protected:
  // Only the type is kept; the level and the name are the concrete codec's.
  explicit Codec(CodecType type, std::optional<int> /*level*/ = std::nullopt, StringPiece /*name*/ = {}) noexcept
      : type_(type) {}

  virtual std::uint64_t doMaxUncompressedLength() const { return UINT64_MAX; }
  virtual bool doNeedsUncompressedLength() const { return false; }
  virtual std::unique_ptr<IoChunk> doCompress(const IoChunk* data) = 0;
  virtual std::unique_ptr<IoChunk> doUncompress(const IoChunk* data,
                                                std::optional<std::uint64_t> uncompressedLength) = 0;
  virtual std::string doCompressString(ByteRange data);
  virtual std::string doUncompressString(ByteRange data, std::optional<std::uint64_t> uncompressedLength);
  virtual std::uint64_t doMaxCompressedLength(std::uint64_t uncompressedLength) const = 0;
  virtual std::optional<std::uint64_t> doGetUncompressedLength(
      const IoChunk* data, std::optional<std::uint64_t> uncompressedLength) const;

  [[noreturn]] static void throwOverLimit();

 private:
  void checkUncompressArguments(bool empty, std::optional<std::uint64_t> uncompressedLength) const;

  CodecType type_;
  std::uint64_t uncompressedLimit_ = kDefaultUncompressedLimit;
};

class StreamCodec : public Codec {
 public:
  enum class FlushOp : std::uint32_t { Continue = 0, Flush = 1, Finish = 2 };
  enum class State : std::uint32_t { Idle = 0, Compressing = 1, Flushing = 2, Finishing = 3, Uncompressing = 4, Ended = 5 };

  bool needsDataLength() const { return doNeedsDataLength(); }
  // Starts a new stream, expecting `uncompressedLength` bytes when given.
  void resetStream(std::optional<std::uint64_t> uncompressedLength = std::nullopt);
  // Both advance `input` past what was consumed and `output` past what was
  // written; true when the requested step is complete (for Finish and for
  // uncompression: the stream has ended). Two calls in a row that move
  // nothing throw std::runtime_error.
  bool compressStream(ByteRange& input, MutableByteRange& output, FlushOp op = FlushOp::Continue);
  bool uncompressStream(ByteRange& input, MutableByteRange& output, FlushOp op = FlushOp::Continue);

 protected:
  using Codec::Codec;

  virtual bool doNeedsDataLength() const { return false; }
  virtual void doResetStream() = 0;
  virtual bool doCompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) = 0;
  virtual bool doUncompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) = 0;

  std::unique_ptr<IoChunk> doCompress(const IoChunk* data) override;
  std::unique_ptr<IoChunk> doUncompress(const IoChunk* data,
                                        std::optional<std::uint64_t> uncompressedLength) override;

  std::optional<std::uint64_t> expectedLength() const noexcept {
    return uncompressedLength_ ? std::optional<std::uint64_t>(*uncompressedLength_) : std::nullopt;
  }

 private:
  void requireState(State required) const;
  void noteProgress(bool moved, const char* message);

  State state_ = State::Idle;
  Optional<std::uint64_t> uncompressedLength_;
  bool progressMade_ = true;
};

// Compressed and uncompressed forms are the same bytes; chains are shared,
// not copied.
class NoCompressionCodec final : public Codec {
 public:
  // Levels: 0 or one of the level constants, else std::invalid_argument.
  explicit NoCompressionCodec(int level = kDefaultLevel, CodecType type = CodecType::NoCompression);
  // The factory of the codec table; the codec keeps the given type.
  static std::unique_ptr<Codec> create(int level, CodecType type);

 private:
  std::unique_ptr<IoChunk> doCompress(const IoChunk* data) override;
  std::unique_ptr<IoChunk> doUncompress(const IoChunk* data,
                                        std::optional<std::uint64_t> uncompressedLength) override;
  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override { return n; }
};

// Uncompresses with the first candidate that recognises the data, or with
// the terminal codec when none does or the chosen one fails. Compression is
// not available. The candidates' prefixes are its own (each once); it needs
// the uncompressed length when any of its codecs does, and its maximum is
// the largest of theirs.
class AutoDetectCodec final : public Codec {
 public:
  AutoDetectCodec(std::vector<std::unique_ptr<Codec>> candidates, std::unique_ptr<Codec> terminal = nullptr);

  std::vector<std::string> validPrefixes() const override;
  using Codec::canUncompress;
  bool canUncompress(const IoChunk* data,
                     std::optional<std::uint64_t> uncompressedLength = std::nullopt) const override;

 private:
  std::unique_ptr<IoChunk> doCompress(const IoChunk* data) override;
  std::unique_ptr<IoChunk> doUncompress(const IoChunk* data,
                                        std::optional<std::uint64_t> uncompressedLength) override;
  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override;
  // Whether any candidate (or the terminal codec) needs the length, and the
  // largest maximum among them: fixed at construction.
  bool doNeedsUncompressedLength() const override { return needsUncompressedLength_; }
  std::uint64_t doMaxUncompressedLength() const override { return maxUncompressedLength_; }
  std::unique_ptr<IoChunk> uncompressWith(Codec& codec, const IoChunk* data,
                                          std::optional<std::uint64_t> uncompressedLength);

  std::vector<std::unique_ptr<Codec>> candidates_;
  std::unique_ptr<Codec> terminal_;
  bool needsUncompressedLength_ = false;
  std::uint64_t maxUncompressedLength_ = 0;
};

namespace detail {
// Whether the chain begins with the low n (≤ 4) bytes of `prefix`, read as a
// little-endian 16-bit (n ≤ 2) or 32-bit value; too few bytes never match.
bool dataStartsWithLE(const IoChunk* data, std::uint32_t prefix, std::size_t n);
}  // namespace detail

}  // namespace drosk::compression
