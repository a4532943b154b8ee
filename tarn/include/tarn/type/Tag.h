// Type tags: empty marker classes that select template instances. Each
// primitive tag has a native value type and a kind of type::TypeName.
#pragma once

#include <cstdint>
#include <string>

namespace tarn {
// The adapter of a wrapper class W over a generated struct or union: the
// C++ type is W itself, which has the representation of what it wraps and
// reads and writes as it, with no conversion either way.
template <class W>
struct WrappingAdapter {};
}  // namespace tarn

namespace tarn::type {

struct bool_t {};
struct byte_t {};
struct i16_t {};
struct i32_t {};
struct i64_t {};
struct float_t {};
struct double_t {};
struct string_t {};
struct binary_t {};
struct void_t {};
// A named exception type without a serializer of its own.
struct exception_c {};
// Generated structs and unions of native type T.
template <class T>
struct struct_t {};
template <class T>
struct union_t {};
// An adapted type: the C++ type is the adapter's, the identity the tag's.
template <class Adapter, class Tag>
struct adapted {};

template <class Tag>
struct NativeType;
template <> struct NativeType<bool_t> { using type = bool; };
template <> struct NativeType<byte_t> { using type = std::int8_t; };
template <> struct NativeType<i16_t> { using type = std::int16_t; };
template <> struct NativeType<i32_t> { using type = std::int32_t; };
template <> struct NativeType<i64_t> { using type = std::int64_t; };
template <> struct NativeType<float_t> { using type = float; };
template <> struct NativeType<double_t> { using type = double; };
template <> struct NativeType<string_t> { using type = std::string; };
template <> struct NativeType<binary_t> { using type = std::string; };
template <> struct NativeType<void_t> { using type = void; };
template <class T> struct NativeType<struct_t<T>> { using type = T; };
template <class T> struct NativeType<union_t<T>> { using type = T; };
template <class W, class Tag> struct NativeType<adapted<WrappingAdapter<W>, Tag>> { using type = W; };
template <class Tag>
using NativeTypeT = typename NativeType<Tag>::type;

}  // namespace tarn::type
