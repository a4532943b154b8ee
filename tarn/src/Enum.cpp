/*
 * Defines the value, name and index tables of the RpcTransform enum and its lookup by name.
 */
#include <tarn/detail/Enum.h>

namespace tarn {

const RpcTransform RpcEnumTraits<RpcTransform>::values[] = {
    RpcTransform::NONE,       RpcTransform::ZLIB,       RpcTransform::BRISK,     RpcTransform::LZ4,
    RpcTransform::CUSTOM,     RpcTransform::ZLIB_LESS,  RpcTransform::BRISK_LESS, RpcTransform::LZ4_LESS,
    RpcTransform::ZLIB_MORE,  RpcTransform::BRISK_MORE, RpcTransform::LZ4_MORE,
};
const std::string_view RpcEnumTraits<RpcTransform>::names[] = {
    "NONE", "ZLIB", "BRISK", "LZ4", "CUSTOM", "ZLIB_LESS", "BRISK_LESS", "LZ4_LESS", "ZLIB_MORE", "BRISK_MORE", "LZ4_MORE",
};
// Slots hold positions in the two arrays above, with -1 for none: slot 5 holds 2, the position of
// BRISK. Reordering those arrays means rewriting this one.
const std::int8_t RpcEnumTraits<RpcTransform>::dense[] = {0, 1, -1, -1, -1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

bool RpcEnumTraits<RpcTransform>::findValue(std::string_view name, RpcTransform* out) {
  static const detail::st::enum_find<RpcTransform>::metadata meta{size, values, names};
  static detail::st::enum_find<RpcTransform> finder(meta);
  const auto v = finder.find_value(name);
  // On an unknown name *out keeps its old value.
  if (v) *out = *v;
  return v.has_value();
}

}  // namespace tarn
