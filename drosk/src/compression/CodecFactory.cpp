/*
 * Turns a codec type number into a codec object through one constant table of maker functions.
 * Lookups go through getFactory, which rejects numbers outside the table; the getters then refuse
 * an empty slot, while hasCodec and hasStreamCodec report it as false. Level and type are both
 * passed to the maker, so one maker can serve two types. The auto-detecting codec is assembled
 * from the same table plus what the caller supplies.
 */
#include "drosk/compression/CodecFactory.h"

#include <stdexcept>
#include <string>

#include "drosk/compression/Brisk.h"
#include "drosk/compression/Zlib.h"

namespace drosk::compression {

namespace {

using CodecMaker = std::unique_ptr<Codec> (*)(int, CodecType);
using StreamCodecMaker = std::unique_ptr<StreamCodec> (*)(int, CodecType);

struct Factory {
  CodecMaker codec;
  StreamCodecMaker stream;
};

std::unique_ptr<Codec> makeZlib(int level, CodecType type) {
  return zlib::getCodec(type == CodecType::Gzip ? zlib::defaultGzipOptions() : zlib::defaultZlibOptions(), level);
}
std::unique_ptr<StreamCodec> makeZlibStream(int level, CodecType type) {
  return zlib::getStreamCodec(type == CodecType::Gzip ? zlib::defaultGzipOptions() : zlib::defaultZlibOptions(),
                              level);
}

// Indexed by type.
constexpr Factory codecFactories[13] = {
    {nullptr, nullptr},
    {&NoCompressionCodec::create, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {&makeZlib, &makeZlibStream},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {&getBriskCodec, &getBriskStreamCodec},
    {&makeZlib, &makeZlibStream},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {&getBriskFastCodec, &getBriskFastStreamCodec},
};

const Factory& getFactory(CodecType type) {
  const auto index = static_cast<std::uint32_t>(type);
  // The unsigned conversion turns a negative type into a huge index, so one comparison rejects
  // both ends. A type of -1 is reported as 18446744073709551615, because the message widens it
  // with its sign.
  if (index >= 13)
    throw std::invalid_argument("Compression type " +
                                std::to_string(std::uint64_t(std::int64_t(static_cast<std::int32_t>(type)))) +
                                " invalid");
  return codecFactories[index];
}

[[noreturn]] void notSupported(CodecType type) {
  throw std::invalid_argument("Compression type " + std::to_string(static_cast<std::int32_t>(type)) +
                              " not supported");
}

}  // namespace

bool hasCodec(CodecType type) { return getFactory(type).codec != nullptr; }
// Type 1 gives false here though hasCodec gives true; a type outside the table throws.
bool hasStreamCodec(CodecType type) { return getFactory(type).stream != nullptr; }

std::unique_ptr<Codec> getCodec(CodecType type, int level) {
  const auto& f = getFactory(type);
  if (!f.codec) notSupported(type);
  return f.codec(level, type);
}

std::unique_ptr<StreamCodec> getStreamCodec(CodecType type, int level) {
  const auto& f = getFactory(type);
  if (!f.stream) notSupported(type);
  return f.stream(level, type);
}

std::unique_ptr<Codec> getAutoUncompressionCodec(std::vector<std::unique_ptr<Codec>> extraCodecs,
                                                 std::unique_ptr<Codec> fallbackCodec) {
  // A type already covered by an extra or by the fallback is not added again, and empty slots are
  // skipped: 10, 6 and 11 have no maker, so at most 8, 4 and 9 are appended. Entries of
  // extraCodecs are dereferenced and must not be null.
  for (int t : {10, 8, 4, 9, 6, 11}) {
    const auto type = CodecType(t);
    bool present = fallbackCodec && fallbackCodec->type() == type;
    for (const auto& c : extraCodecs) present = present || c->type() == type;
    if (present || !hasCodec(type)) continue;
    extraCodecs.push_back(getCodec(type, kDefaultLevel));
  }
  return std::make_unique<AutoDetectCodec>(std::move(extraCodecs), std::move(fallbackCodec));
}

}  // namespace drosk::compression
