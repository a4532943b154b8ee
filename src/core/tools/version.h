// Ordering of version texts such as "1.10.2" and "1.9".
//
// A text reads as the list of the leading-digit prefixes of its
// dot-separated parts (parts without one, or too large for 64 bits, are
// dropped); lists compare element by element, a longer list winning a tie
// (so 1.0 < 1.0.0). The numbers are read from the text before the first
// "-"; a text with a "-" is a pre-release of those numbers and orders
// before them (1.0.0-beta.3 < 1.0.0-rc1 < 1.0.0), pre-release labels
// comparing word by word, digit runs as numbers. Never fails.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qlix_lib::core::tools::version {

std::vector<std::uint64_t> numeric_reading(std::string_view text);
// Greater means `a` is the newer version.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);
bool version_gte(std::string_view a, std::string_view b);

}  // namespace qlix_lib::core::tools::version
