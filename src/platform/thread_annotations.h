// Clang's thread-safety attributes, so that the compiler checks which lock
// guards what (-Wthread-safety). Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define GW_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so the argument is dropped before the compiler proper sees it.
#define GW_THREAD_ANNOTATION(x)
#endif

#define GW_CAPABILITY(name) GW_THREAD_ANNOTATION(capability(name))
#define GW_SCOPED_CAPABILITY GW_THREAD_ANNOTATION(scoped_lockable)
// Reading the field needs the lock at least shared; writing it needs the lock exclusively.
#define GW_GUARDED_BY(x) GW_THREAD_ANNOTATION(guarded_by(x))
#define GW_ACQUIRED_AFTER(...) GW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must already hold the lock, and still holds it afterwards.
#define GW_REQUIRES(...) GW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define GW_ACQUIRE(...) GW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define GW_ACQUIRE_SHARED(...) GW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define GW_RELEASE(...) GW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define GW_RELEASE_SHARED(...) GW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The caller must not hold the lock, typically because the function takes it itself.
#define GW_EXCLUDES(...) GW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define GW_RETURN_CAPABILITY(x) GW_THREAD_ANNOTATION(lock_returned(x))
// Turns the check off inside the function's body; its callers are still checked.
#define GW_NO_THREAD_SAFETY_ANALYSIS GW_THREAD_ANNOTATION(no_thread_safety_analysis)
