#include "core/tools/version.h"

#include <limits>

namespace qlix_lib::core::tools::version {

std::vector<std::uint64_t> numeric_reading(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint64_t value = 0;
    size_t digits = 0;
    bool overflow = false;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') {
      const auto d = static_cast<std::uint64_t>(part[digits] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      value = value * 10 + d;
      ++digits;
    }
    if (digits > 0 && !overflow) out.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto x = numeric_reading(a);
  const auto y = numeric_reading(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (x[i] != y[i]) return x[i] <=> y[i];
  }
  return x.size() <=> y.size();
}

bool version_gte(std::string_view a, std::string_view b) {
  return compare_versions(a, b) != std::strong_ordering::less;
}

}  // namespace qlix_lib::core::tools::version
