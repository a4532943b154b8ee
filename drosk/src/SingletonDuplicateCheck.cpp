// The unique-instance check that per-thread singletons and thread-local
// families run at start-up. Kept with the base utilities: the code that runs
// it sits below the singletons.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "drosk/Demangle.h"
#include "drosk/Exception.h"
#include "drosk/SingletonDiagnostics.h"

namespace drosk::detail {

namespace {

// Tries the cheap pointer comparisons first. The strcmp is needed because one type can have
// separate type_info objects in different shared libraries.
bool sameType(const std::type_info* a, const std::type_info* b) noexcept {
  return a == b || a->name() == b->name() || std::strcmp(a->name(), b->name()) == 0;
}

// Order matters: <int, char> and <char, int> differ. Comparing the counts first keeps the loop
// inside both arrays.
bool sameList(const std::type_info* const* a, std::uint32_t na, const std::type_info* const* b,
              std::uint32_t nb) noexcept {
  if (na != nb) return false;
  for (std::uint32_t i = 0; i < na; ++i)
    if (!sameType(a[i], b[i])) return false;
  return true;
}

std::string joinTypes(const std::type_info* const* types, std::uint32_t n) {
  std::string out;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += SingletonDuplicateCheck::innerName(*types[i]);
  }
  return out;
}

[[noreturn]] void mismatched() noexcept {
  terminate_raising_<std::logic_error>("mismatched unique instance");
}

}  // namespace

// Returns the text between the first '<' and the final character, so "Tag<int>" gives "int". A
// name without '<' comes back whole, and the size test keeps the length subtraction from wrapping.
std::string SingletonDuplicateCheck::innerName(const std::type_info& t) {
  const std::string full = demangle(t.name()).toStdString();
  const auto open = full.find('<');
  if (open == std::string::npos || full.size() < open + 2) return full;
  std::string inner = full.substr(open + 1, full.size() - open - 2);
  while (!inner.empty() && inner.back() == ' ') inner.pop_back();
  return inner;
}

// The types array holds keyCount key types followed directly by mappedCount trailing ones, hence
// the offset for the second list.
std::string SingletonDuplicateCheck::render(const Value& v) {
  return innerName(*v.templateKey) + "<" + joinTypes(v.types, v.keyCount) + ", " +
         joinTypes(v.types + v.keyCount, v.mappedCount) + ">";
}

// The first caller finds an empty templateKey and records its own value; later callers are
// compared with that record. A different template or key list ends in mismatched(), and differing
// trailing types are printed before the abort.
void SingletonDuplicateCheck::enforce(Arg& arg) noexcept {
  Value* global = arg.global();
  if (!global->templateKey) {
    *global = arg.local;
    return;
  }
  const Value& mine = arg.local;
  if (!sameType(global->templateKey, mine.templateKey) ||
      !sameList(global->types, global->keyCount, mine.types, mine.keyCount))
    mismatched();
  if (sameList(global->types + global->keyCount, global->mappedCount, mine.types + mine.keyCount,
               mine.mappedCount))
    return;
  // Building the text can allocate and throw; swallowing that here lets the abort below still run.
  try {
    // Runs from static initialisers, possibly before the standard streams
    // of this library are set up.
    const std::ios_base::Init streams;
    std::cerr << "Overloaded unique instance over <" << joinTypes(mine.types, mine.keyCount)
              << ", ...> with differing trailing arguments:\n  " << render(*global) << "\n  "
              << render(mine) << "\n";
  } catch (...) {
  }
  std::abort();
}

}  // namespace drosk::detail
