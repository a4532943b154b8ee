// Name lookups of the type system's enumerations and union discriminators,
// whose values are dense: findName indexes a table by value, findValue
// looks an exact name up through the shared enum cache.
#pragma once

#include <cstddef>
#include <string_view>

#include <tarn/conformance/AnyRegistry.h>
#include <tarn/detail/Enum.h>
#include <tarn/idl/ProtocolRep.h>
#include <tarn/idl/TypeRep.h>
#include <tarn/type_system/TypeId.h>

namespace tarn::type::detail {

// Maps enumerators to names and back for enumerations whose values run without gaps from First. A
// single table serves both directions: findName subtracts First to get an index, and findValue
// adds it back when building the value list for the cache. The RpcEnumTraits specialisations at
// the end bind each enumeration to its table. Because the table is passed as a reference to an
// array of exactly N names, a wrong count does not compile, but a wrong order does.
template <class E, int First, std::size_t N, const std::string_view (&Names)[N]>
struct DenseEnumTraits {
  static constexpr std::size_t size = N;

  static bool findName(E v, std::string_view* out) noexcept {
    const long i = long(v) - First;
    // With First 1 and N 4, value 3 gives index 2, while 0 gives -1 and 5 gives 4, both refused
    // with `out` untouched.
    if (i < 0 || i >= long(N)) return false;
    *out = Names[i];
    return true;
  }
  static bool findValue(std::string_view name, E* out) {
    (void)kFindMadeAtLoad;
    // The array is never freed, so the pointer kept in kMeta stays valid. These three statics
    // build on one another and must stay in this order.
    static const E* const kValues = [] {
      auto* values = new E[N];
      for (std::size_t i = 0; i < N; ++i) values[i] = E(First + int(i));
      return values;
    }();
    static const typename tarn::detail::st::enum_find<E>::metadata kMeta{N, kValues, Names};
    static tarn::detail::st::enum_find<E> kFind(kMeta);
    const auto v = kFind.find_value(name);
    // A null `out` reports false even for a known name; the load-time call passes null just to get
    // the statics built.
    if (!v || out == nullptr) return false;
    *out = *v;
    return true;
  }
  // Made at load, before any thread exists (drosk/system/MakeAtLoad.h).
  static inline const bool kFindMadeAtLoad = (findValue(std::string_view(), nullptr), true);
};

// Position is value here, starting at 0: Binary is 1 and Compact is 2.
inline constexpr std::string_view kStandardProtocolNames[] = {"Custom", "Binary", "Compact", "Json", "SimpleJson"};
inline constexpr std::string_view kVoidNames[] = {"Unused"};
inline constexpr std::string_view kTypeNameNames[] = {
    "boolType", "byteType",   "i16Type",       "i32Type",  "i64Type", "floatType", "doubleType", "stringType", "binaryType",
    "enumType", "structType", "unionType",     "exceptionType", "listType", "setType", "mapType", "typedefType"};
inline constexpr std::string_view kTypeUriNames[] = {"uri", "typeHashPrefixSha2_256", "scopedName", "definitionKey"};
inline constexpr std::string_view kProtocolUnionNames[] = {"standard", "custom", "id", "compressed"};
// Not interchangeable with kTypeNameNames: listType is 12 here but 14 there.
inline constexpr std::string_view kTypeIdNames[] = {"boolType",   "byteType",  "i16Type",        "i32Type",
                                                    "i64Type",    "floatType", "doubleType",     "stringType",
                                                    "binaryType", "anyType",   "userDefinedType", "listType",
                                                    "setType",    "mapType"};

}  // namespace tarn::type::detail

namespace tarn {

template <>
struct RpcEnumTraits<type::StandardProtocol>
    : type::detail::DenseEnumTraits<type::StandardProtocol, 0, 5, type::detail::kStandardProtocolNames> {};
template <>
struct RpcEnumTraits<type::Void> : type::detail::DenseEnumTraits<type::Void, 0, 1, type::detail::kVoidNames> {};
// Union discriminators start at 1, so 0 has no name.
template <>
struct RpcEnumTraits<type::TypeName::Type>
    : type::detail::DenseEnumTraits<type::TypeName::Type, 1, 17, type::detail::kTypeNameNames> {};
template <>
struct RpcEnumTraits<type::TypeUri::Type>
    : type::detail::DenseEnumTraits<type::TypeUri::Type, 1, 4, type::detail::kTypeUriNames> {};
template <>
struct RpcEnumTraits<type::ProtocolUnion::Type>
    : type::detail::DenseEnumTraits<type::ProtocolUnion::Type, 1, 4, type::detail::kProtocolUnionNames> {};
template <>
struct RpcEnumTraits<type_system::TypeIdUnion::Type>
    : type::detail::DenseEnumTraits<type_system::TypeIdUnion::Type, 1, 14, type::detail::kTypeIdNames> {};

}  // namespace tarn
