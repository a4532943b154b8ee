// The conformance serializers of generated structures and unions, the
// reference they receive values through, and the registration of a
// generated type with the conformance registry and the type registry.
#pragma once

#include <any>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <fmt/format.h>

#include <drosk/io/Cursor.h>
#include <drosk/io/IoChunkQueue.h>

#include <tarn/Log.h>
#include <tarn/conformance/AnyRegistry.h>
#include <tarn/op/BuiltinSerializer.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

namespace tarn::conformance {

struct TypeDetails {
  bool isConst;
  bool isRvalue;
  const std::type_info& typeInfo;
};

// A reference to a value of any type; null `value` is the empty reference.
struct any_ref {
  const TypeDetails* details = nullptr;
  void* value = nullptr;

  template <class T>
  static any_ref of(T& v) {
    static const TypeDetails kDetails{std::is_const_v<T>, false, typeid(std::remove_const_t<T>)};
    return {&kDetails, const_cast<std::remove_const_t<T>*>(&v)};
  }
  template <class T>
    requires(!std::is_lvalue_reference_v<T>)
  static any_ref ofRvalue(T&& v) {
    static const TypeDetails kDetails{false, true, typeid(T)};
    return {&kDetails, &v};
  }
};

template <StandardProtocol P>
const Protocol& getStandardProtocol();
// Made at load, before any thread exists (drosk/system/MakeAtLoad.h).
template <StandardProtocol P>
inline const bool kStandardProtocolMadeAtLoad = (getStandardProtocol<P>(), true);
template <StandardProtocol P>
const Protocol& getStandardProtocol() {
  (void)kStandardProtocolMadeAtLoad<P>;
  static const Protocol* const kValue = new Protocol{P, {}};
  return *kValue;
}

// Finds the T behind a reference (or inside a std::any) and calls the typed
// operations of D.
template <class T, class D>
class BaseTypedAnySerializer : public AnySerializer {
 public:
  void encode(any_ref ref, drosk::io::QueueAppender&& out) const final {
    if (ref.value == nullptr || ref.details == nullptr) throw std::bad_any_cast();
    const std::type_info& t = ref.details->typeInfo;
    if (t == typeid(T)) return D::encodeTyped(*static_cast<const T*>(ref.value), std::move(out));
    if (t == typeid(std::any)) {
      if (const T* held = std::any_cast<T>(static_cast<const std::any*>(ref.value)))
        return D::encodeTyped(*held, std::move(out));
    }
    throw std::bad_any_cast();
  }
  void decode(const std::type_info& type, drosk::io::Cursor& in, any_ref ref) const final {
    checkType(type, typeid(T));
    if (ref.value == nullptr || ref.details == nullptr || ref.details->isConst) throw std::bad_any_cast();
    const std::type_info& t = ref.details->typeInfo;
    if (t == typeid(T)) return D::decodeTyped(in, *static_cast<T*>(ref.value));
    if (t == typeid(std::any)) {
      auto* any = static_cast<std::any*>(ref.value);
      if (T* held = std::any_cast<T>(any)) return D::decodeTyped(in, *held);
      if (!ref.details->isRvalue) return D::decodeTyped(in, any->template emplace<T>());
    }
    throw std::bad_any_cast();
  }
};

template <class T, class Reader, class Writer>
class BaseAnyStructSerializer : public BaseTypedAnySerializer<T, BaseAnyStructSerializer<T, Reader, Writer>> {
 public:
  static void encodeTyped(const T& value, drosk::io::QueueAppender&& out) {
    op::ProtocolSerializer<type::struct_t<T>, Reader, Writer>::encode(value, std::move(out));
  }
  static void decodeTyped(drosk::io::Cursor& in, T& value) {
    op::ProtocolSerializer<type::struct_t<T>, Reader, Writer>::decode(in, value);
  }
};

template <class T, StandardProtocol P>
class AnyStandardSerializer final
    : public BaseAnyStructSerializer<T, typename op::ProtocolClasses<P>::Reader, typename op::ProtocolClasses<P>::Writer> {
 public:
  const Protocol& getProtocol() const override { return getStandardProtocol<P>(); }
};

template <class T, StandardProtocol P>
const AnySerializer& getAnyStandardSerializer();
// Made at load, before any thread exists (drosk/system/MakeAtLoad.h).
template <class T, StandardProtocol P>
inline const bool kAnyStandardSerializerMadeAtLoad = (getAnyStandardSerializer<T, P>(), true);
template <class T, StandardProtocol P>
const AnySerializer& getAnyStandardSerializer() {
  (void)kAnyStandardSerializerMadeAtLoad<T, P>;
  static const AnyStandardSerializer<T, P> kSerializer;
  return kSerializer;
}

namespace detail {
// The single universal name of a generated type: a specialisation per type
// gives `static constexpr const char* kName`.
template <class T>
struct GeneratedUniversalName;

template <class T>
const TarnTypeInfo& getGeneratedTarnTypeInfo();
// Made at load, before any thread exists (drosk/system/MakeAtLoad.h).
template <class T>
inline const bool kGeneratedTarnTypeInfoMadeAtLoad = (getGeneratedTarnTypeInfo<T>(), true);
template <class T>
const TarnTypeInfo& getGeneratedTarnTypeInfo() {
  (void)kGeneratedTarnTypeInfoMadeAtLoad<T>;
  static const TarnTypeInfo kInfo = createTarnTypeInfo({GeneratedUniversalName<T>::kName}, type::kTypeHashBytesUnset);
  return kInfo;
}
}  // namespace detail

// Registers T under `info` with one serializer per protocol; false when the
// type or any serializer was refused (every serializer is still attempted).
template <class T, StandardProtocol... Ps>
bool registerType(AnyRegistry& registry, TarnTypeInfo info) {
  AnyRegistry::TypeEntry* entry = registry.registerTypeImpl(typeid(T), std::move(info));
  if (entry == nullptr) return false;
  bool ok = true;
  ((ok = registry.registerSerializerImpl(&getAnyStandardSerializer<T, Ps>(), entry) && ok), ...);
  return ok;
}

#define TARN_CONFORMANCE_PROTOCOLS TARN_STANDARD_PROTOCOLS

namespace detail {

// Registers generated type T (type-registry tag Tag) with the conformance
// registry and then its standard serializers with the type registry. A
// refused conformance registration logs the registry's state at ERROR and
// throws std::runtime_error "Could not register: <uri>".
template <class T, class Tag>
void registerGeneratedStruct() {
  const TarnTypeInfo& info = getGeneratedTarnTypeInfo<T>();
  AnyRegistry& registry = getGeneratedAnyRegistry();
  if (!registerType<T, TARN_CONFORMANCE_PROTOCOLS>(registry, info)) {
    log::error(fmt::format("tarn/conformance/AnyRegistry: Could not register: {}. Registry state: {}", info.uri,
                           registry.debugString()));
    throw std::runtime_error("Could not register: " + info.uri);
  }
  op::registerBuiltinSerializers<Tag, TARN_STANDARD_PROTOCOLS>(type::detail::getGeneratedTypeRegistry(), false);
}

// The form static initialisers use: a failure is logged at ERROR (by the
// registration and by this guard) and the type stays unregistered; nothing
// is thrown while the library loads.
template <class T, class Tag>
bool registerGeneratedStructAtLoad() noexcept {
  return type::detail::registerAtLoad(GeneratedUniversalName<T>::kName, [] { registerGeneratedStruct<T, Tag>(); });
}

}  // namespace detail
}  // namespace tarn::conformance
