/*
 * Keeps one process-wide reader in an atomic pointer and passes each lookup to it, turning a
 * missing reader or an empty answer into nullopt.
 */
#include "utils/test_seams.h"

#include <atomic>

namespace qlix_lib::utils::test_seams {

namespace {
std::atomic<Reader> installed{nullptr};
}  // namespace

void install(Reader reader) { installed.store(reader); }

std::optional<std::string> value(Seam seam) {
  // Loaded once, so a concurrent install(nullptr) cannot slip in between the null check and the
  // call.
  const Reader reader = installed.load();
  if (reader == nullptr) return std::nullopt;
  std::optional<std::string> v = reader(seam);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace qlix_lib::utils::test_seams
