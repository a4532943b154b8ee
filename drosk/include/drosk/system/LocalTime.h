// The local broken-down time of a moment, for the log lines' headers and
// the shutdown log.
//
// The C library converts under a process-wide lock of its own (the time
// zone's), which a fork does not reset: a child forked while another thread
// converts a time would wait on it at its first conversion. Every
// conversion of this library goes through here, under a short fork-aware
// lock (drosk/synchronization/ForkAwareMutex.h) that the forking thread
// takes across the fork, so no thread of the process is inside the C
// library's conversion when the process is copied.
#pragma once

#include <ctime>

namespace drosk {

// What localtime_r gives for the moment, or all zeros when it fails.
std::tm localTime(std::time_t seconds) noexcept;

}  // namespace drosk
