// Clang thread-safety attributes. Under clang with -Wthread-safety the
// compiler checks that every field marked VEKDOR_GUARDED_BY is touched only
// with its lock held; elsewhere the macros expand to nothing.
#pragma once

#if defined(__clang__)
#define VEKDOR_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VEKDOR_THREAD_ATTRIBUTE(x)
#endif

#define VEKDOR_CAPABILITY(x) VEKDOR_THREAD_ATTRIBUTE(capability(x))
#define VEKDOR_SCOPED_CAPABILITY VEKDOR_THREAD_ATTRIBUTE(scoped_lockable)
#define VEKDOR_GUARDED_BY(x) VEKDOR_THREAD_ATTRIBUTE(guarded_by(x))
#define VEKDOR_PT_GUARDED_BY(x) VEKDOR_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define VEKDOR_REQUIRES(...) VEKDOR_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define VEKDOR_EXCLUDES(...) VEKDOR_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define VEKDOR_ACQUIRE(...) VEKDOR_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define VEKDOR_RELEASE(...) VEKDOR_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define VEKDOR_NO_THREAD_SAFETY_ANALYSIS VEKDOR_THREAD_ATTRIBUTE(no_thread_safety_analysis)
