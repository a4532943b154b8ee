// Tracing hooks the blocking waits report to. Without a tracer attached
// they do nothing.
#pragma once

#include <chrono>

namespace drosk::async_trace_hooks {

// A wait that blocked its thread for the given time.
inline void logBlockingOperation(std::chrono::milliseconds) noexcept {}

}  // namespace drosk::async_trace_hooks
