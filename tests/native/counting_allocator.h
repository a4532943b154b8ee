// Counts every call of the process's C allocator (operator new reaches it
// too) while counting_allocator::counting is set. It replaces malloc and its
// kin for the whole program, so it belongs in one source of a test binary of
// its own. Counting is on only inside a measured stretch, and the tests are
// single-threaded while it is.
//
// Under a sanitizer whose runtime owns the allocator (address, thread or
// memory) nothing is replaced and QLIX_TEST_ALLOCATOR_OWNED is defined: the
// tests that count skip there.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QLIX_TEST_ALLOCATOR_OWNED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QLIX_TEST_ALLOCATOR_OWNED 1
#endif
#endif

namespace counting_allocator {
inline bool counting = false;
inline std::size_t calls = 0;
}  // namespace counting_allocator

#ifndef QLIX_TEST_ALLOCATOR_OWNED
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
void* malloc(std::size_t n) {
  if (counting_allocator::counting) ++counting_allocator::calls;
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  if (counting_allocator::counting) ++counting_allocator::calls;
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  if (counting_allocator::counting) ++counting_allocator::calls;
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
  if (counting_allocator::counting) ++counting_allocator::calls;
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  if (counting_allocator::counting) ++counting_allocator::calls;
  *out = __libc_memalign(a, n);
  return *out == nullptr ? 12 : 0;
}
void free(void* p) { __libc_free(p); }
}
#endif
