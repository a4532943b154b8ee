/*
 * Compresses and decompresses BRISK frames, one streaming step at a time. A caller's level passes
 * through one of two converters into Options, which owns the library's parameter set and moves
 * into the codec. The codec fetches a context on the first step in either direction, keeps it
 * between steps, and drops it at the end of a frame, on reset or on destruction. Library results
 * pass through briskThrowIfError, which turns error codes into exceptions.
 */
#include "drosk/compression/Brisk.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "drosk/io/Cursor.h"

namespace drosk::compression {

namespace b = ::brisk;

namespace {

// The library returns sizes and errors through the same integer, so a result must be checked
// before it is used as a size.
std::size_t briskThrowIfError(std::size_t code) {
  if (b::BRISK_isError(code)) throw std::runtime_error(std::string("BRISK returned an error: ") + b::BRISK_getErrorName(code));
  return code;
}

[[noreturn]] void invalidLevel(int level) {
  throw std::invalid_argument("BRISK: invalid level: " + std::to_string(level));
}

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;

// Advances the ranges past what the step consumed and wrote, also when the
// step throws.
struct AdvanceOnExit {
  ByteRange& input;
  MutableByteRange& output;
  b::InBuffer& in;
  b::OutBuffer& out;
  // Must be declared after in and out, so that it runs while they still exist. Before the first
  // library call both positions are 0 and nothing moves.
  ~AdvanceOnExit() {
    input.advance(in.pos);
    output.advance(out.pos);
  }
};

}  // namespace

// The named levels are mapped before the range check, so their own values need not be valid
// library levels.
int briskConvertLevel(int level) {
  switch (level) {
    case kBestLevel: return 19;
    case kDefaultLevel: return 1;
    case kFastestLevel: return 1;
    default: break;
  }
  if (level < 1 || level > b::BRISK_maxCLevel()) invalidLevel(level);
  return level;
}

namespace brisk {

// Fast levels are the library's negative ones: a caller's 3 becomes -3, while 0 is refused.
int briskFastConvertLevel(int level) {
  switch (level) {
    case kBestLevel: return -1;
    case kDefaultLevel: return -1;
    case kFastestLevel: return -5;
    default: break;
  }
  if (level <= 0) invalidLevel(level);
  return -level;
}

Options::Options(int lvl) : level(lvl) {
  params = b::BRISK_createCompressorParams();
  if (params == nullptr) throw std::bad_alloc();
  try {
    briskThrowIfError(b::BRISK_CompressorParams_init(params, lvl));
  } catch (...) {
    // The destructor does not run when a constructor throws, so the parameter set is freed here.
    freeCompressorParams();
    throw;
  }
}

Options::Options(Options&& other) noexcept
    : params(std::exchange(other.params, nullptr)), maxWindowSize(other.maxWindowSize), level(other.level) {}

Options& Options::operator=(Options&& other) noexcept {
  // Without this test, self-assignment would free the parameters and leave none.
  if (this != &other) {
    freeCompressorParams();
    params = std::exchange(other.params, nullptr);
    maxWindowSize = other.maxWindowSize;
    level = other.level;
  }
  return *this;
}

Options::~Options() { freeCompressorParams(); }

void Options::freeCompressorParams() noexcept {
  if (params != nullptr) b::BRISK_freeCompressorParams(params);
  params = nullptr;
}

void Options::set(b::BRISK_cParameter param, unsigned value) {
  briskThrowIfError(b::BRISK_CompressorParams_setParameter(params, param, int(value)));
  // level follows the parameter because the codec derives its type from it. A negative level
  // arrives wrapped: with 32-bit integers, 4294967291 turns back into -5.
  if (param == b::BRISK_cParameter::compression_level) level = int(value);
}

std::unique_ptr<Codec> getCodec(Options options) { return std::make_unique<BriskFramedCodec>(std::move(options)); }
std::unique_ptr<StreamCodec> getStreamCodec(Options options) {
  return std::make_unique<BriskFramedCodec>(std::move(options));
}

}  // namespace brisk

// The CodecType argument is ignored here and in the next three functions, as the sign of the
// converted level decides: kBestLevel gives 19 and so Brisk, or -1 and so BriskFast in the fast
// variants.
std::unique_ptr<Codec> getBriskCodec(int level, CodecType) {
  return brisk::getCodec(brisk::Options(briskConvertLevel(level)));
}
std::unique_ptr<StreamCodec> getBriskStreamCodec(int level, CodecType) {
  return brisk::getStreamCodec(brisk::Options(briskConvertLevel(level)));
}
std::unique_ptr<Codec> getBriskFastCodec(int level, CodecType) {
  return brisk::getCodec(brisk::Options(brisk::briskFastConvertLevel(level)));
}
std::unique_ptr<StreamCodec> getBriskFastStreamCodec(int level, CodecType) {
  return brisk::getStreamCodec(brisk::Options(brisk::briskFastConvertLevel(level)));
}

// The base is initialised first, so level is read before options is moved from.
BriskFramedCodec::BriskFramedCodec(brisk::Options options)
    : StreamCodec(options.level <= 0 ? CodecType::BriskFast : CodecType::Brisk),
      options_(std::move(options)),
      encoder_(contexts::getNULL_BRISK_Compressor()),
      decoder_(contexts::getNULL_BRISK_Decompressor()) {}

// The decoder's context goes back first, then the encoder's; the parameter
// set is freed last.
BriskFramedCodec::~BriskFramedCodec() {
  decoder_.reset();
  encoder_.reset();
}

// The bytes of kFrameMagic, lowest first, as they stand in the data.
std::vector<std::string> BriskFramedCodec::validPrefixes() const { return {std::string("\x28\xB5\x2F\xFD", 4)}; }

bool BriskFramedCodec::canUncompress(const IoChunk* data, std::optional<std::uint64_t>) const {
  return detail::dataStartsWithLE(data, kFrameMagic, 4);
}

std::uint64_t BriskFramedCodec::doMaxCompressedLength(std::uint64_t n) const {
  return b::BRISK_compressBound(std::size_t(n));
}

// The content size the first element's frame header declares; the caller's
// length when the header declares none (or is not complete there). A
// declared size that contradicts the caller's is refused.
std::optional<std::uint64_t> BriskFramedCodec::doGetUncompressedLength(const IoChunk* data,
                                                                      std::optional<std::uint64_t> given) const {
  // Looks only at the first element, so a header split across elements may yield no size.
  const std::uint64_t declared = b::BRISK_declaredContentSize(data->data(), data->length());
  if (declared == b::content_size_unknown || declared == b::content_size_error) return given;
  if (given && *given != declared) throw std::runtime_error("BRISK: invalid uncompressed length");
  return declared;
}

void BriskFramedCodec::doResetStream() {
  encoder_.reset();
  decoder_.reset();
}

bool BriskFramedCodec::doCompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) {
  if (!encoder_) {
    // The context reaches encoder_ only once fully set up. If a call here throws, the next step
    // starts over with a new one.
    auto ctx = contexts::getBRISK_Compressor();
    briskThrowIfError(b::BRISK_Compressor_setParametersUsingCompressorParams(ctx.get(), options_.params));
    const auto expected = expectedLength();
    briskThrowIfError(b::BRISK_Compressor_setPledgedSrcSize(ctx.get(), expected ? *expected : b::content_size_unknown));
    encoder_ = std::move(ctx);
  }
  b::InBuffer in{input.data(), input.size(), 0};
  b::OutBuffer out{output.data(), output.size(), 0};
  AdvanceOnExit advance{input, output, in, out};
  // The value is cast straight to the library's directive below, so it is checked first.
  if (static_cast<std::uint32_t>(op) > 2) throw std::invalid_argument("BriskFramedCodec: Invalid flush");
  // left is what the library still has to write out; zero means that the flush or the frame is
  // complete.
  const std::size_t left =
      briskThrowIfError(b::BRISK_streamCompressStep(encoder_.get(), &out, &in, b::StreamDirective(int(op))));
  switch (op) {
    // Continue has no end to report; the base class judges it by how far the ranges moved.
    case FlushOp::Continue: return false;
    case FlushOp::Flush: return left == 0;
    case FlushOp::Finish:
      if (left != 0) return false;
      encoder_.reset();
      decoder_.reset();
      return true;
  }
  return false;
}

bool BriskFramedCodec::doUncompressStream(ByteRange& input, MutableByteRange& output, FlushOp) {
  if (!decoder_) {
    auto ctx = contexts::getBRISK_Decompressor();
    // Zero leaves the context's own window limit in place.
    if (options_.maxWindowSize != 0)
      briskThrowIfError(b::BRISK_Decompressor_setMaxWindowSize(ctx.get(), options_.maxWindowSize));
    decoder_ = std::move(ctx);
  }
  b::InBuffer in{input.data(), input.size(), 0};
  b::OutBuffer out{output.data(), output.size(), 0};
  AdvanceOnExit advance{input, output, in, out};
  const std::size_t rc = briskThrowIfError(b::BRISK_decompressStream(decoder_.get(), &out, &in));
  // Zero marks the end of a frame. Bytes behind it stay in input for the caller to judge.
  if (rc != 0) return false;
  encoder_.reset();
  decoder_.reset();
  return true;
}

}  // namespace drosk::compression
