// A string field that holds either a borrowed view of text owned elsewhere
// (text that outlives the record, such as a method name kept for the life of
// the process) or an owned string. Comparison and writing use the text in
// either form; reading always leaves it owned.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tarn/GeneratedSupport.h>

namespace tarn {

class ConvertibleManagedStringView {
 public:
  ConvertibleManagedStringView() = default;
  // Owned text.
  ConvertibleManagedStringView(std::string s) : value_(std::move(s)) {}
  ConvertibleManagedStringView(const char* s) : value_(std::string(s)) {}
  explicit ConvertibleManagedStringView(std::string_view s) : value_(std::string(s)) {}

  // A view onto `s`, which must outlive this value and every copy of it.
  static ConvertibleManagedStringView borrow(std::string_view s) {
    ConvertibleManagedStringView v;
    v.value_ = s;
    return v;
  }

  bool isOwned() const noexcept { return value_.index() == 0; }
  std::string_view view() const noexcept {
    if (auto* s = std::get_if<std::string>(&value_)) return *s;
    return std::get<std::string_view>(value_);
  }
  operator std::string_view() const noexcept { return view(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }

  // Owned text from now on; a view is copied once.
  std::string& owned() {
    if (!isOwned()) value_ = std::string(std::get<std::string_view>(value_));
    return std::get<std::string>(value_);
  }
  // The text as a string, taking it out of an owned value.
  std::string str() && {
    if (isOwned()) return std::move(std::get<std::string>(value_));
    return std::string(view());
  }
  std::string str() const& { return std::string(view()); }

  friend bool operator==(const ConvertibleManagedStringView& a, const ConvertibleManagedStringView& b) noexcept {
    return a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const ConvertibleManagedStringView& a,
                                          const ConvertibleManagedStringView& b) noexcept {
    const int c = a.view().compare(b.view());
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  friend void swap(ConvertibleManagedStringView& a, ConvertibleManagedStringView& b) noexcept {
    a.value_.swap(b.value_);
  }

 private:
  std::variant<std::string, std::string_view> value_;
};

namespace detail::pm {

// Read into owned storage (the reader checks the length against the input
// first), written from the text in either form.
template <class TC>
struct ManagedViewMethods {
  static constexpr FieldTypeCode kWireType = FieldTypeCode::String;
  template <class Reader>
  static void read(Reader& in, ConvertibleManagedStringView& v) {
    StringMethods<TC>::read(in, v.owned());
  }
  template <class Reader, class State>
  static void readWithContext(Reader& in, ConvertibleManagedStringView& v, State&) {
    read(in, v);
  }
  template <class Writer>
  static std::uint32_t write(Writer& out, const ConvertibleManagedStringView& v) {
    return StringMethods<TC>::write(out, v.view());
  }
  template <bool ZC, class Writer>
  static std::uint32_t serializedSize(const Writer& out, const ConvertibleManagedStringView& v) {
    return StringMethods<TC>::template serializedSize<ZC>(out, v.view());
  }
};
template <>
struct protocol_methods<type_class::string, ConvertibleManagedStringView> : ManagedViewMethods<type_class::string> {};
template <>
struct protocol_methods<type_class::binary, ConvertibleManagedStringView> : ManagedViewMethods<type_class::binary> {};

}  // namespace detail::pm
}  // namespace tarn
