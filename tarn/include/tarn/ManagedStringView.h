// Text held either as a borrowed view of characters owned elsewhere (text
// that outlives every user of the value, such as a name kept for the life of
// the process) or as an owned string. Either form reads the same; moving
// keeps the form, and str() hands out an owned copy or the owned string
// itself.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarn {

class ManagedStringView {
 public:
  ManagedStringView() = default;
  // Owned text.
  ManagedStringView(std::string s) : value_(std::move(s)) {}
  ManagedStringView(const char* s) : value_(std::string(s)) {}
  explicit ManagedStringView(std::string_view s) : value_(std::string(s)) {}

  // A view onto `s`, which must outlive this value and every copy of it.
  static ManagedStringView borrow(std::string_view s) {
    ManagedStringView v;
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

  friend bool operator==(const ManagedStringView& a, const ManagedStringView& b) noexcept {
    return a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const ManagedStringView& a, const ManagedStringView& b) noexcept {
    const int c = a.view().compare(b.view());
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  friend void swap(ManagedStringView& a, ManagedStringView& b) noexcept { a.value_.swap(b.value_); }

 private:
  std::variant<std::string, std::string_view> value_;
};

}  // namespace tarn
