// The JSON reader on arbitrary bytes under several option sets: it either
// fails with its own errors or gives a value that prints and reads back
// equal (NaN aside), within the depth limit both ways. Distinct keys of one
// object can print alike (an integer key and a double key beyond 2^53 whose
// shortest text is that integer's): such a text holds a repeated key and
// cannot read back equal, so it is only printed.
#include "drosk/json/json.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace {

// Whether the value can read back equal from its printed text under `w`:
// not when it holds a NaN (never equal to itself), or an object two of
// whose keys print alike. Keys are values too and are looked into.
bool readsBack(const drosk::dynamic& d, const drosk::json::serialization_opts& w) {
  switch (d.type()) {
    case drosk::dynamic::DOUBLE: return !std::isnan(d.getDouble());
    case drosk::dynamic::ARRAY:
      for (const auto& e : d) if (!readsBack(e, w)) return false;
      return true;
    case drosk::dynamic::OBJECT: {
      std::set<std::string> seen;
      for (auto it = d.items_begin(); it != d.items_end(); ++it) {
        if (!seen.insert(drosk::json::serialize(it->first, w)).second) return false;
        if (!readsBack(it->first, w) || !readsBack(it->second, w)) return false;
      }
      return true;
    }
    default: return true;
  }
}

// Equal, except that a double beyond 2^53 printed in integral form reads
// back as the nearest 64-bit integer to its shortest text: such a pair is the
// same number when the integer converts back to that double. Objects are
// matched key by key under the same rule.
bool sameValue(const drosk::dynamic& a, const drosk::dynamic& b) {
  if (a.isDouble() && b.isInt()) {
    const double x = a.getDouble();
    return a == b || (std::fabs(x) >= 9007199254740992.0 && static_cast<double>(b.getInt()) == x);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case drosk::dynamic::ARRAY: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameValue(a.at(i), b.at(i))) return false;
      return true;
    }
    case drosk::dynamic::OBJECT: {
      if (a.size() != b.size()) return false;
      for (auto it = a.items_begin(); it != a.items_end(); ++it) {
        bool found = false;
        for (auto jt = b.items_begin(); jt != b.items_end() && !found; ++jt)
          found = sameValue(it->first, jt->first) && sameValue(it->second, jt->second);
        if (!found) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const drosk::StringPiece text(reinterpret_cast<const char*>(data + 1), size - 1);
  drosk::json::serialization_opts o;
  o.json5 = mode & 1;
  o.trailing_commas = mode & 2;
  o.big_ints_as_double = mode & 4;
  o.numbers_as_text = mode & 8;
  o.permit_non_string_keys = mode & 16;
  o.reject_duplicate_keys = mode & 32;
  o.depth_limit = (mode & 64) ? 8 : 100;
  drosk::dynamic d;
  try {
    d = drosk::parseJson(text, o);
  } catch (const std::exception&) {
    return 0;
  }
  drosk::json::serialization_opts w;
  w.permit_non_string_keys = true;
  w.permit_nan_inf = true;
  w.depth_limit = o.depth_limit + 1;
  const std::string printed = drosk::json::serialize(d, w);
  if (!readsBack(d, w)) return 0;
  drosk::json::serialization_opts r;
  r.permit_non_string_keys = true;
  // Integral doubles up to 1e21 print without a fraction; reading them back
  // beyond the int64 range needs doubles.
  r.big_ints_as_double = true;
  r.depth_limit = o.depth_limit + 1;
  if (!sameValue(d, drosk::parseJson(printed, r))) std::abort();
  try {
    (void)drosk::json::stripComments(text);
  } catch (const std::logic_error&) {
  }
  return 0;
}
