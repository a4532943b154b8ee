// The value model's types in the type system: their type tags, the
// universal names they are registered under, and their registration with
// the conformance registry and the type registry.
//
// The five registrations run once each while the library loads (from the
// type registry's unit, so every program that reaches a registry has them);
// each initialiser may be called again and then does nothing.
#pragma once

#include <tarn/idl/MaskedProtocolData.h>
#include <tarn/idl/ProtocolMask.h>
#include <tarn/idl/detail/ProtocolValue.h>
#include <tarn/type/Tag.h>

// The universal-name domain of the framework's own types.
#define TARN_FRAMEWORK_DOMAIN "qlix.dev"

namespace tarn::type {

using ValueTag = adapted<WrappingAdapter<protocol::detail::ValueWrapper>, union_t<protocol::detail::detail::Value>>;
using ObjectTag =
    adapted<WrappingAdapter<protocol::detail::ObjectWrapper>, struct_t<protocol::detail::detail::Object>>;
using MaskedDataTag = union_t<protocol::MaskedData>;
using EncodedValueTag = struct_t<protocol::EncodedValue>;
using MaskedProtocolDataTag = struct_t<protocol::MaskedProtocolData>;

namespace detail {
template <class Tag>
struct TagUniversalName;
#define TARN_VALUE_MODEL_NAME(Tag, name)                                                 \
  template <>                                                                            \
  struct TagUniversalName<Tag> {                                                         \
    static constexpr const char* kName = TARN_FRAMEWORK_DOMAIN "/tarn/protocol/" name; \
  }
TARN_VALUE_MODEL_NAME(ValueTag, "Value");
TARN_VALUE_MODEL_NAME(ObjectTag, "Object");
TARN_VALUE_MODEL_NAME(MaskedDataTag, "MaskedData");
TARN_VALUE_MODEL_NAME(EncodedValueTag, "EncodedValue");
TARN_VALUE_MODEL_NAME(MaskedProtocolDataTag, "MaskedProtocolData");
#undef TARN_VALUE_MODEL_NAME

// All five, Object and Value first; true when every one registered.
bool registerValueModelTypes() noexcept;
}  // namespace detail

}  // namespace tarn::type

namespace tarn::conformance::detail {
template <class T>
struct GeneratedUniversalName;
#define TARN_VALUE_MODEL_NAME(T, Tag)                                                        \
  template <>                                                                                \
  struct GeneratedUniversalName<T> {                                                         \
    static constexpr const char* kName = ::tarn::type::detail::TagUniversalName<Tag>::kName; \
  }
TARN_VALUE_MODEL_NAME(protocol::detail::ValueWrapper, type::ValueTag);
TARN_VALUE_MODEL_NAME(protocol::detail::ObjectWrapper, type::ObjectTag);
TARN_VALUE_MODEL_NAME(protocol::MaskedData, type::MaskedDataTag);
TARN_VALUE_MODEL_NAME(protocol::EncodedValue, type::EncodedValueTag);
TARN_VALUE_MODEL_NAME(protocol::MaskedProtocolData, type::MaskedProtocolDataTag);
#undef TARN_VALUE_MODEL_NAME
}  // namespace tarn::conformance::detail

// The once-per-process initialisers: each registers its type with the
// conformance registry and its standard serializers with the type
// registry; a failure is logged and leaves the type unregistered. A second
// call does nothing and returns whether the first succeeded.
namespace tarn::protocol::detail::detail {
bool __tarngen_static_init_Object() noexcept;
bool __tarngen_static_init_Value() noexcept;
}  // namespace tarn::protocol::detail::detail
namespace tarn::protocol {
bool __tarngen_static_init_MaskedData() noexcept;
bool __tarngen_static_init_EncodedValue() noexcept;
bool __tarngen_static_init_MaskedProtocolData() noexcept;
}  // namespace tarn::protocol
