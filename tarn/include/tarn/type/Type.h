// type::Type: a run-time type descriptor. It holds one TypeStruct: the
// kind of type and, for containers, the parameter descriptors. The default
// Type stands for no type (the void type).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tarn/idl/TypeRep.h>
#include <tarn/type/Tag.h>

namespace tarn::type {

namespace detail {
template <class Tag>
struct TagKind;  // the TypeName kind of a tag
template <> struct TagKind<bool_t> { static constexpr auto value = TypeName::Type::boolType; };
template <> struct TagKind<byte_t> { static constexpr auto value = TypeName::Type::byteType; };
template <> struct TagKind<i16_t> { static constexpr auto value = TypeName::Type::i16Type; };
template <> struct TagKind<i32_t> { static constexpr auto value = TypeName::Type::i32Type; };
template <> struct TagKind<i64_t> { static constexpr auto value = TypeName::Type::i64Type; };
template <> struct TagKind<float_t> { static constexpr auto value = TypeName::Type::floatType; };
template <> struct TagKind<double_t> { static constexpr auto value = TypeName::Type::doubleType; };
template <> struct TagKind<string_t> { static constexpr auto value = TypeName::Type::stringType; };
template <> struct TagKind<binary_t> { static constexpr auto value = TypeName::Type::binaryType; };
template <> struct TagKind<exception_c> { static constexpr auto value = TypeName::Type::exceptionType; };
template <class T> struct TagKind<struct_t<T>> { static constexpr auto value = TypeName::Type::structType; };
template <class T> struct TagKind<union_t<T>> { static constexpr auto value = TypeName::Type::unionType; };
template <class A, class Tag> struct TagKind<adapted<A, Tag>> : TagKind<Tag> {};

// The universal name a named tag's type is registered under: a
// specialisation per generated type gives `static constexpr const char* kName`.
template <class Tag>
struct TagUniversalName;
}  // namespace detail

class Type {
 public:
  Type() = default;
  explicit Type(TypeStruct data) noexcept : data_(std::move(data)) {}
  Type(void_t) noexcept {}  // NOLINT: the void descriptor
  template <class Tag>
    requires(!TypeName::isNamed(detail::TagKind<Tag>::value))
  explicit Type(Tag) {
    data_.name.setVoid(detail::TagKind<Tag>::value);
  }
  template <class Tag>
    requires(TypeName::isNamed(detail::TagKind<Tag>::value) && requires { detail::TagUniversalName<Tag>::kName; })
  explicit Type(Tag) : data_(makeNamed<Tag>(detail::TagUniversalName<Tag>::kName)) {}

  // One process-wide descriptor per tag, built on first use, never destroyed.
  template <class Tag>
  static const Type& get() {
    (void)kMadeAtLoad<Tag>;
    static const Type* const kInstance = new Type(Tag{});
    return *kInstance;
  }
  // Made at load, before any thread exists (drosk/system/MakeAtLoad.h).
  template <class Tag>
  static inline const bool kMadeAtLoad = (get<Tag>(), true);

  // The descriptor of a named tag's kind holding `name` as its uri. Throws
  // std::invalid_argument for a malformed universal name.
  template <class Tag>
  static TypeStruct makeNamed(std::string_view name) {
    checkName(name);
    TypeUri uri;
    uri.set_uri(std::string(name));
    TypeStruct s;
    s.name.setNamed(detail::TagKind<Tag>::value, std::move(uri));
    return s;
  }
  static void checkName(std::string_view name);

  const TypeStruct& toRecord() const noexcept { return data_; }
  TypeStruct& toRecord() noexcept { return data_; }

  // Whether every named kind at any depth is given by a universal name.
  static bool isFull(const TypeName& name, bool validateUri);
  static bool isFull(const TypeStruct& type, bool ensureParams, bool validateUri);
  bool isFull() const { return isFull(data_, false, false); }

  // "map<i32, struct<Point>>". Throws std::runtime_error "Invalid type." for
  // an empty name or TypeUri, std::out_of_range "vector" for missing
  // container parameters.
  std::string debugString() const;

  std::uint64_t hash() const noexcept;

  friend bool operator==(const Type& a, const Type& b) noexcept { return a.data_ == b.data_; }
  friend bool operator<(const Type& a, const Type& b) noexcept { return a.data_ < b.data_; }

  template <class Writer>
  std::uint32_t write(Writer& out) const {
    return data_.write(out);
  }
  template <class Reader>
  void readUncounted(Reader& in) {
    data_.readUncounted(in);
  }

 private:
  TypeStruct data_;
};

std::uint64_t hashTypeUri(const TypeUri& uri) noexcept;
std::uint64_t hashTypeStruct(const TypeStruct& type) noexcept;

}  // namespace tarn::type

template <>
struct std::hash<tarn::type::Type> {
  std::size_t operator()(const tarn::type::Type& t) const noexcept { return t.hash(); }
};
