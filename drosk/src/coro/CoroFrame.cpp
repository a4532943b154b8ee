#include "drosk/coro/CoroFrame.h"

#include <new>

#ifndef __cpp_sized_deallocation
// The C++ runtime defines the sized form whether or not the compiler
// declares it by default.
void operator delete(void* p, std::size_t size) noexcept;
#endif

extern "C" __attribute__((visibility("default"))) void* drosk_coro_frame_alloc(std::size_t size) {
  return ::operator new(size);
}

extern "C" __attribute__((visibility("default"))) void drosk_coro_frame_free(void* p, std::size_t size) noexcept {
  ::operator delete(p, size);
}
