/*
 * Turns errors, JSON values, counts and long text into the forms the group's commands print; the
 * helpers share no state and only print_pretty writes to a stream.
 */
#include "commands/perf/shared.h"

#include <ostream>

#include "commands/perf/perf.h"
#include "utils/text.h"

namespace qlix_lib::commands::perf {

Error from_perf_error(const core::perf::PerfError& e) { return Error::from(e); }

void print_pretty(std::ostream& out, const nlohmann::ordered_json& value) {
  out << value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

std::string format_count(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  // A digit count divisible by three needs a full first group, or the text would begin with a
  // comma; 1234567 has a lead of 1 and gives "1,234,567".
  const size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits, i, 3);
  }
  return out;
}

std::string truncate_str(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  const size_t keep = max < 3 ? 0 : max - 3;
  // The first `keep` characters: stop before the lead byte of character keep + 1.
  size_t chars = 0;
  size_t end = 0;
  while (end < text.size()) {
    const auto c = static_cast<unsigned char>(text[end]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted.
    const bool lead = (c & 0xC0) != 0x80;
    if (lead) {
      if (chars == keep) break;
      ++chars;
    }
    ++end;
  }
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace qlix_lib::commands::perf
