// Helpers of the `perf` group's subcommands only.
#pragma once

#include <iosfwd>

#include <nlohmann/json.hpp>

#include "core/perf/error.h"
#include "utils/error.h"

namespace qlix_lib::commands::perf {

// A performance error as a command error (its cause kept).
Error from_perf_error(const core::perf::PerfError& e);

// Pretty JSON (two-space indent) and a line break; non-finite numbers as null.
void print_pretty(std::ostream& out, const nlohmann::ordered_json& value);

}  // namespace qlix_lib::commands::perf
