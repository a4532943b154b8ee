// BRISK_TEST_SANITIZED is defined in a build with a sanitizer whose runtime
// owns the allocator and operator new (address, thread or memory), which
// tests that replace or count those leave alone.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BRISK_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRISK_TEST_SANITIZED 1
#endif
