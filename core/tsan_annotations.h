// Whether ThreadSanitizer is built in, and its interface for locks made of
// other locks: TOVRIN_TSAN_ANNOTATIONS is defined in a sanitizer build.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TOVRIN_TSAN_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOVRIN_TSAN_ANNOTATIONS 1
#endif
#endif

#if defined(TOVRIN_TSAN_ANNOTATIONS)
#include <sanitizer/tsan_interface.h>
#endif
