// The agent server's own tool modules describe their request records with
// the shared tools' field tables. This alias keeps `tools::fields` meaning
// the same inside qlix_lib::mcp as outside it.
#pragma once

#include "tools/fields.h"

namespace qlix_lib::mcp::tools {
namespace fields = ::qlix_lib::tools::fields;
}  // namespace qlix_lib::mcp::tools
