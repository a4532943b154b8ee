// Allocation of coroutine frames, exported for code that places its frames
// through the library: frames come from the global operator new and go back
// through the sized global operator delete, so the size given to the free
// must be the size that was allocated.
#pragma once

#include <cstddef>

extern "C" {
// A frame of `size` bytes; throws std::bad_alloc when memory is exhausted.
void* drosk_coro_frame_alloc(std::size_t size);
// Frees a frame from drosk_coro_frame_alloc of that size; null does nothing.
void drosk_coro_frame_free(void* p, std::size_t size) noexcept;
}
