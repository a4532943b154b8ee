#include "drosk/compression/Zlib.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "drosk/io/Cursor.h"

namespace drosk::compression {

namespace {
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;

int convertLevel(int level) {
  switch (level) {
    case kBestLevel: return 9;
    case kDefaultLevel: return 6;
    case kFastestLevel: return 1;
    default: break;
  }
  if (level < 0 || level > 9) throw std::invalid_argument("ZlibStreamCodec: invalid level: " + std::to_string(level));
  return level;
}

int translateFlush(StreamCodec::FlushOp op) {
  switch (op) {
    case StreamCodec::FlushOp::Continue: return Z_NO_FLUSH;
    case StreamCodec::FlushOp::Flush: return Z_SYNC_FLUSH;
    case StreamCodec::FlushOp::Finish: return Z_FINISH;
  }
  throw std::invalid_argument("ZlibStreamCodec: Invalid flush");
}

int checked(int rc) {
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
    throw std::runtime_error("ZlibStreamCodec: error: " + std::to_string(rc));
  return rc;
}

uInt clampSize(std::size_t n) { return n > UINT_MAX ? UINT_MAX : uInt(n); }

// Runs one step of a zlib stream over the ranges and advances them.
template <class Step>
int runStep(z_stream& z, ByteRange& input, MutableByteRange& output, Step&& step) {
  const uInt in = clampSize(input.size()), out = clampSize(output.size());
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = in;
  z.next_out = output.data();
  z.avail_out = out;
  const int rc = checked(step());
  input.advance(in - z.avail_in);
  output.advance(out - z.avail_out);
  return rc;
}
}  // namespace

struct ZlibStreamCodec::Streams {
  z_stream deflater{};
  z_stream inflater{};
  bool deflaterReady = false;
  bool inflaterReady = false;
  ~Streams() {
    if (deflaterReady) deflateEnd(&deflater);
    if (inflaterReady) inflateEnd(&inflater);
  }
};

ZlibStreamCodec::ZlibStreamCodec(CodecType type, int level)
    : StreamCodec(type), level_(convertLevel(level)), streams_(std::make_unique<Streams>()) {
  if (type != CodecType::Zlib && type != CodecType::Gzip)
    throw std::invalid_argument("ZlibStreamCodec: invalid type: " + std::to_string(static_cast<int>(type)));
}

ZlibStreamCodec::~ZlibStreamCodec() = default;

int ZlibStreamCodec::windowBits() const noexcept {
  return type() == CodecType::Gzip ? kWindowBits + 16 : kWindowBits;
}

bool ZlibStreamCodec::canUncompress(const IoChunk* data, std::optional<std::uint64_t>) const {
  if (type() == CodecType::Gzip) return detail::dataStartsWithLE(data, 0x8B1F, 2);
  io::Cursor c(data);
  std::uint8_t header[2];
  if (c.pullAtMost(header, 2) != 2) return false;
  return (header[0] & 0x0F) == Z_DEFLATED && (header[0] * 256u + header[1]) % 31 == 0;
}

std::vector<std::string> ZlibStreamCodec::validPrefixes() const {
  if (type() == CodecType::Gzip) return {std::string("\x1f\x8b", 2)};
  // A 32 KiB window and no preset dictionary, at each of the four levels.
  return {std::string("\x78\x01", 2), std::string("\x78\x5e", 2), std::string("\x78\x9c", 2),
          std::string("\x78\xda", 2)};
}

std::uint64_t ZlibStreamCodec::doMaxCompressedLength(std::uint64_t n) const {
  return deflateBound(nullptr, uLong(n)) + (type() == CodecType::Gzip ? 12 : 0);
}

void ZlibStreamCodec::doResetStream() { resetNeeded_ = true; }

bool ZlibStreamCodec::doCompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) {
  const int flush = translateFlush(op);
  z_stream& z = streams_->deflater;
  if (resetNeeded_) {
    if (!streams_->deflaterReady) {
      checked(deflateInit2(&z, level_, Z_DEFLATED, windowBits(), kMemLevel, Z_DEFAULT_STRATEGY));
      streams_->deflaterReady = true;
    } else {
      checked(deflateReset(&z));
    }
    resetNeeded_ = false;
  }
  const int rc = runStep(z, input, output, [&] { return deflate(&z, flush); });
  switch (op) {
    case FlushOp::Finish: return rc == Z_STREAM_END;
    case FlushOp::Flush: return input.empty() && z.avail_out > 0;
    case FlushOp::Continue: break;
  }
  return false;
}

bool ZlibStreamCodec::doUncompressStream(ByteRange& input, MutableByteRange& output, FlushOp op) {
  const int flush = translateFlush(op);
  z_stream& z = streams_->inflater;
  if (resetNeeded_) {
    if (!streams_->inflaterReady) {
      checked(inflateInit2(&z, windowBits()));
      streams_->inflaterReady = true;
    } else {
      checked(inflateReset(&z));
    }
    resetNeeded_ = false;
  }
  return runStep(z, input, output, [&] { return inflate(&z, flush); }) == Z_STREAM_END;
}

}  // namespace drosk::compression
