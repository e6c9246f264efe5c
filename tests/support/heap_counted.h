// VRJ_HEAP_COUNTED: 1 where the tests may count the heap through mallinfo2;
// the sanitizers' allocators keep their own books, so the counts say nothing.
#ifndef VRJ_TESTS_SUPPORT_HEAP_COUNTED_H
#define VRJ_TESTS_SUPPORT_HEAP_COUNTED_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VRJ_HEAP_COUNTED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VRJ_HEAP_COUNTED 0
#endif
#endif
#ifndef VRJ_HEAP_COUNTED
#define VRJ_HEAP_COUNTED 1
#endif

#endif
