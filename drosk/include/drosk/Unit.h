// The empty value: the value type of results that carry no value.
#pragma once

namespace drosk {

struct Unit {
  constexpr bool operator==(const Unit&) const noexcept { return true; }
};
inline constexpr Unit unit{};

}  // namespace drosk
