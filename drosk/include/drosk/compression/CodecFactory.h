// Codecs by type. Types 0 to 12 are valid; which of them have codecs is
// fixed by a table (the identity codec, zlib and gzip here). An invalid
// type throws std::invalid_argument "Compression type N invalid", a valid
// one without a codec "Compression type N not supported".
#pragma once

#include <memory>
#include <vector>

#include "drosk/compression/Codec.h"

namespace drosk::compression {

bool hasCodec(CodecType type);
bool hasStreamCodec(CodecType type);
std::unique_ptr<Codec> getCodec(CodecType type, int level = kDefaultLevel);
std::unique_ptr<StreamCodec> getStreamCodec(CodecType type, int level = kDefaultLevel);

// Uncompresses with whichever codec recognises the data: the extra ones
// first, then every standard codec not already among them (nor the
// fallback's type); the fallback, when given, takes what none recognises.
std::unique_ptr<Codec> getAutoUncompressionCodec(std::vector<std::unique_ptr<Codec>> extraCodecs = {},
                                                 std::unique_ptr<Codec> fallbackCodec = nullptr);

}  // namespace drosk::compression
