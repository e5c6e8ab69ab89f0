// SPDX-License-Identifier: GPL-2.0-or-later
// Annotations that let clang's -Wthread-safety check which lock guards which data: a
// lock type is a capability, data names the lock that guards it (GUARDED_BY), and a
// function names the locks its caller must hold (REQUIRES) or must not (EXCLUDES).
// Under other compilers they expand to nothing. The test command builds the daemon
// once with clang and -Werror=thread-safety.
#pragma once

#if defined(__clang__)
#define VORND_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORND_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VORND_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VORND_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VORND_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VORND_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VORND_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VORND_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORND_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VORND_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VORND_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS VORND_THREAD_ANNOTATION(no_thread_safety_analysis)
