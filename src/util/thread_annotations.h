// Clang's thread-safety annotations: which mutex guards which member, and
// which functions need it held. Clang checks them at compile time with
// -Wthread-safety (the VALIDATOR_THREAD_SAFETY build); other compilers see
// nothing. Use them with util::Mutex (util/mutex.h): std::mutex of libstdc++
// carries no annotations.
//
//   GUARDED_BY(mu)      a member read or written only with `mu` held
//   PT_GUARDED_BY(mu)   the object a pointer member points to, likewise
//   REQUIRES(mu)        a function called with `mu` held (it stays held)
//   EXCLUDES(mu)        a function called without `mu` held (it takes it)
//   ACQUIRE(mu)/RELEASE(mu)  a function that takes / gives back `mu`
//   CAPABILITY(name)    a class that is a lock
//   SCOPED_CAPABILITY   a class whose objects hold a lock for their lifetime
//   NO_THREAD_SAFETY_ANALYSIS  a function the analysis cannot follow (say why)
#pragma once

#if defined(__clang__)
#define VALIDATOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VALIDATOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VALIDATOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VALIDATOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VALIDATOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VALIDATOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VALIDATOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VALIDATOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VALIDATOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VALIDATOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VALIDATOR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VALIDATOR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VALIDATOR_THREAD_ANNOTATION(no_thread_safety_analysis)
