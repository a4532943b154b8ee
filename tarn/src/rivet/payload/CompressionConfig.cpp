/*
 * Turns a codec configuration into the single compression algorithm value that payload metadata
 * carries. The config's union type picks the codec family, and byPreset then picks that family's
 * base, less or more variant. Values that neither switch knows end in a PROTOCOL_ERROR.
 */
#include <tarn/rivet/payload/CompressionConfig.h>

#include <cstdint>

#include <fmt/format.h>

#include <tarn/RpcAppError.h>

namespace tarn {

namespace {

// A preset that is absent or 0 gives the base algorithm; for zlib, 1 gives ZLIB_LESS, 2 gives
// ZLIB_MORE and 3 throws. The pointer is tested first because the switch reads through it.
template <class Preset>
CompressionAlgorithm byPreset(const Preset* preset, const char* enumName, CompressionAlgorithm base,
                              CompressionAlgorithm less, CompressionAlgorithm more) {
  if (!preset) return base;
  switch (std::int32_t(*preset)) {
    case 0: return base;
    case 1: return less;
    case 2: return more;
    default:
      throw RpcAppError(RpcAppError::PROTOCOL_ERROR,
                        fmt::format("Unknown {} enum value: {}", enumName, std::int32_t(*preset)));
  }
}

}  // namespace

CompressionAlgorithm compressionAlgorithmFromCodecConfig(const CodecConfig& config) {
  using A = CompressionAlgorithm;
  switch (config.getType()) {
    case CodecConfig::Type::__EMPTY__: return A::NONE;
    case CodecConfig::Type::zlibConfig:
      return byPreset(config.get_zlibConfig().get_levelPreset(), "ZlibCompressionLevelPreset", A::ZLIB, A::ZLIB_LESS,
                      A::ZLIB_MORE);
    case CodecConfig::Type::briskConfig:
      return byPreset(config.get_briskConfig().get_levelPreset(), "BriskCompressionLevelPreset", A::BRISK,
                      A::BRISK_LESS, A::BRISK_MORE);
    case CodecConfig::Type::customConfig: return A::CUSTOM;
    case CodecConfig::Type::lz4Config:
      return byPreset(config.get_lz4Config().get_levelPreset(), "Lz4CompressionLevelPreset", A::LZ4, A::LZ4_LESS,
                      A::LZ4_MORE);
  }
  // Reached only by a type that no case above names, since each case returns or throws.
  throw RpcAppError(RpcAppError::PROTOCOL_ERROR,
                    fmt::format("Unknown CodecConfig::Type enum value: {}", std::int32_t(config.getType())));
}

}  // namespace tarn
