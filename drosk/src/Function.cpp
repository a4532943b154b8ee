/*
 * Raises the fatal diagnostic for an invalid drosk::Function manager operation.
 */
#include "drosk/Function.h"

#include <cstdlib>

#include "drosk/Diagnostics.h"

namespace drosk::detail::function {

void invalidOp() noexcept { DROSK_SAFE_FATAL("invalid drosk::Function manager operation"); }

}  // namespace drosk::detail::function
