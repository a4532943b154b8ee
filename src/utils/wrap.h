// Paragraph wrapping with optimal-fit line breaks.
//
// Used for the data notice of the bare help; works on any text whose columns
// are one per Unicode scalar value (wide and combining characters are not
// measured specially).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qlix_lib::utils {

// Splits `text` into lines of at most `width` columns where it can, choosing
// the breaks with the least total cost:
//   - every line costs 1000;
//   - every line but the last adds the square of the columns it leaves free;
//   - a line wider than `width` adds 2500 per column of overflow;
//   - a last line made of one word narrower than a quarter of `width` adds 25;
//   - a line that ends in a hyphen adds 25.
// Lines break at runs of spaces (which are dropped at the break) and after a
// hyphen inside a word ("post-war" may become "post-" and "war"); a word
// wider than `width` is cut into pieces of `width` columns. Spaces inside a
// line are kept as written, leading spaces of a paragraph stay as indentation.
// Each line feed of `text` ends a paragraph, and paragraphs are wrapped on
// their own; an empty paragraph gives one empty line, so "" gives {""}.
// A `width` of 0 is treated as 1. Equal-cost choices go to the longer first
// line. Time is quadratic in the number of words of a paragraph at worst.
std::vector<std::string> wrap_optimal_fit(std::string_view text, size_t width);

}  // namespace qlix_lib::utils
