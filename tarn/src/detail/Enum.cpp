/*
 * Looks up RpcTransform values by name and provides shared empty annotation and schema objects,
 * which are allocated once and never freed, so references to them stay valid through exit.
 */
#include <tarn/detail/Enum.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn {

const std::int8_t RpcEnumTraits<RpcTransform>::dense[] = {0, 1, -1, -1, -1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

bool RpcEnumTraits<RpcTransform>::findValue(std::string_view name, RpcTransform* out) {
  const auto v = detail::st::enum_find_instance<RpcEnumTraits<RpcTransform>, RpcTransform>().find_value(name);
  // Written only on a match, so an unknown name leaves the caller's value as it was.
  if (v) *out = *v;
  return v.has_value();
}

namespace detail {

const AnnotationMap& empty_annotations() {
  static const AnnotationMap* const empty = new AnnotationMap();
  return *empty;
}
DROSK_MAKE_AT_LOAD(empty_annotations());
const std::vector<std::string_view>& empty_schema_bundle() {
  static const std::vector<std::string_view>* const empty = new std::vector<std::string_view>();
  return *empty;
}
DROSK_MAKE_AT_LOAD(empty_schema_bundle());

}  // namespace detail

}  // namespace tarn
