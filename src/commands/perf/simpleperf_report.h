// The fixed-width text reports of the simpleperf subcommands.
#pragma once

#include <string>

#include "core/simpleperf.h"

namespace qlix_lib::commands::perf {

std::string classify_report(const core::simpleperf::ClassifyResult& r);
// The first 20 hotspots only (JSON carries them all).
std::string record_report(const core::simpleperf::RecordResult& r);
std::string kernel_overhead_report(const core::simpleperf::KernelOverheadResult& r);

}  // namespace qlix_lib::commands::perf
