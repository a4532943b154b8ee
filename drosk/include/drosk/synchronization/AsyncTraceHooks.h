// Tracing hooks that futures, executors and the blocking waits report to.
// Without a tracer attached they do nothing.
#pragma once

#include <chrono>

namespace drosk {
class Executor;
}

namespace drosk::async_trace_hooks {

// A wait that blocked its thread for the given time.
inline void logBlockingOperation(std::chrono::milliseconds) noexcept {}

// A future moved from one executor to another (the old one may be null).
inline void logBareFutureVia(Executor* /*oldExecutor*/, Executor* /*newExecutor*/) noexcept {}
inline void logFutureVia(Executor* /*oldExecutor*/, Executor* /*newExecutor*/) noexcept {}
// A semi-future dropped its deferred work; the flag says whether it had any.
inline void logBareFutureDiscard(bool /*hadDeferredExecutor*/) noexcept {}

// The process-wide executors, set and read.
inline void logSetGlobalCPUExecutor(Executor*) noexcept {}
inline void logSetGlobalCPUExecutorToImmutable() noexcept {}
inline void logGetGlobalCPUExecutor(Executor*) noexcept {}
inline void logGetImmutableCPUExecutor(Executor*) noexcept {}
inline void logSetGlobalIOExecutor(Executor*) noexcept {}
inline void logGetGlobalIOExecutor(Executor*) noexcept {}
inline void logGetImmutableIOExecutor(Executor*) noexcept {}

}  // namespace drosk::async_trace_hooks
