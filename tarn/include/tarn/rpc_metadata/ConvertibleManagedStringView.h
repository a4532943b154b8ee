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
#include <tarn/ManagedStringView.h>

namespace tarn {

// A ManagedStringView that a generated record holds as a string field; one
// made from a ManagedStringView keeps its form (a view stays a view).
class ConvertibleManagedStringView : public ManagedStringView {
 public:
  ConvertibleManagedStringView() = default;
  // Owned text.
  ConvertibleManagedStringView(std::string s) : ManagedStringView(std::move(s)) {}
  ConvertibleManagedStringView(const char* s) : ManagedStringView(s) {}
  explicit ConvertibleManagedStringView(std::string_view s) : ManagedStringView(s) {}
  explicit ConvertibleManagedStringView(ManagedStringView&& s) noexcept : ManagedStringView(std::move(s)) {}

  // A view onto `s`, which must outlive this value and every copy of it.
  static ConvertibleManagedStringView borrow(std::string_view s) {
    return ConvertibleManagedStringView(ManagedStringView::borrow(s));
  }

  friend bool operator==(const ConvertibleManagedStringView& a, const ConvertibleManagedStringView& b) noexcept {
    return a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const ConvertibleManagedStringView& a,
                                          const ConvertibleManagedStringView& b) noexcept {
    return static_cast<const ManagedStringView&>(a) <=> static_cast<const ManagedStringView&>(b);
  }
  friend void swap(ConvertibleManagedStringView& a, ConvertibleManagedStringView& b) noexcept {
    swap(static_cast<ManagedStringView&>(a), static_cast<ManagedStringView&>(b));
  }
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
