// Mutexes and condition variables on POSIX threads; apart from the inert
// locks of threads.cpp so that the system calls stay here.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "kest/kest-memory.h"
#include "kest/kest-threads.h"
#include "kest/foundation/threads-internal.h"

struct KestRMutex {
  pthread_mutex_t lock;
};

struct KestCMutex {
  pthread_mutex_t lock;
};

struct KestCondVar {
  pthread_cond_t cond;
  // The clock that timed waits measure their deadline by; fixed when the
  // condition variable is made, so a later check for the monotonic clock
  // cannot put the deadline on another clock than the one the wait uses.
  clockid_t clock;
};

namespace {

bool have_monotonic_clock = false;

bool out_of_resources(int result) { return result == EAGAIN || result == ENOMEM; }

// Initialises *lock as a recursive mutex or with default attributes.
// Fails only for lack of resources; other errors leave the mutex in use.
bool init_mutex(pthread_mutex_t *lock, bool recursive) {
  if (!recursive)
    return !out_of_resources(pthread_mutex_init(lock, nullptr));

  pthread_mutexattr_t attr;
  if (out_of_resources(pthread_mutexattr_init(&attr)))
    return false;
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int result = pthread_mutex_init(lock, &attr);
  pthread_mutexattr_destroy(&attr);
  return !out_of_resources(result);
}

}  // namespace

struct timespec _kest_timed_wait_deadline(time_t now_seconds, long now_microseconds, int timeout_milliseconds) {
  struct timespec deadline;
  deadline.tv_sec = now_seconds + timeout_milliseconds / 1000;
  deadline.tv_nsec = (now_microseconds + (timeout_milliseconds % 1000) * 1000L) * 1000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // A negative timeout leaves a negative remainder; borrow so the deadline
  // is a valid time (already past) rather than one the system rejects.
  if (deadline.tv_nsec < 0) {
    deadline.tv_sec -= 1;
    deadline.tv_nsec += 1000000000L;
  }
  return deadline;
}

KestRMutex *_kest_platform_rmutex_new() {
  KestRMutex *mutex = kest_new(KestRMutex, 1);
  if (mutex == nullptr)
    return nullptr;
  if (!init_mutex(&mutex->lock, true)) {
    kest_free(mutex);
    return nullptr;
  }
  return mutex;
}

void _kest_platform_rmutex_free(KestRMutex *mutex) {
  pthread_mutex_destroy(&mutex->lock);
  kest_free(mutex);
}

void _kest_platform_rmutex_lock(KestRMutex *mutex) { pthread_mutex_lock(&mutex->lock); }

void _kest_platform_rmutex_unlock(KestRMutex *mutex) { pthread_mutex_unlock(&mutex->lock); }

KestCMutex *_kest_platform_cmutex_new() {
  KestCMutex *mutex = kest_new(KestCMutex, 1);
  if (mutex == nullptr)
    return nullptr;
  if (!init_mutex(&mutex->lock, false)) {
    kest_free(mutex);
    return nullptr;
  }
  return mutex;
}

void _kest_platform_cmutex_free(KestCMutex *mutex) {
  pthread_mutex_destroy(&mutex->lock);
  kest_free(mutex);
}

void _kest_platform_cmutex_lock(KestCMutex *mutex) { pthread_mutex_lock(&mutex->lock); }

void _kest_platform_cmutex_unlock(KestCMutex *mutex) { pthread_mutex_unlock(&mutex->lock); }

KestCondVar *_kest_platform_condvar_new() {
  KestCondVar *cond = kest_new(KestCondVar, 1);
  if (cond == nullptr)
    return nullptr;

  int result;
  if (have_monotonic_clock) {
    pthread_condattr_t attr;
    result = pthread_condattr_init(&attr);
    if (out_of_resources(result)) {
      kest_free(cond);
      return nullptr;
    }
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    result = pthread_cond_init(&cond->cond, &attr);
    pthread_condattr_destroy(&attr);
    cond->clock = CLOCK_MONOTONIC;
  } else {
    result = pthread_cond_init(&cond->cond, nullptr);
    cond->clock = CLOCK_REALTIME;
  }
  if (out_of_resources(result)) {
    kest_free(cond);
    return nullptr;
  }
  return cond;
}

void _kest_platform_condvar_free(KestCondVar *cond) {
  pthread_cond_destroy(&cond->cond);
  kest_free(cond);
}

void _kest_platform_condvar_wait(KestCondVar *cond, KestCMutex *mutex) {
  pthread_cond_wait(&cond->cond, &mutex->lock);
}

bool _kest_platform_condvar_wait_timeout(KestCondVar *cond, KestCMutex *mutex, int timeout_milliseconds) {
  struct timespec now;
  clock_gettime(cond->clock, &now);
  struct timespec deadline = _kest_timed_wait_deadline(now.tv_sec, now.tv_nsec / 1000, timeout_milliseconds);
  int result = pthread_cond_timedwait(&cond->cond, &mutex->lock, &deadline);
  return result != ETIMEDOUT;
}

void _kest_platform_condvar_wake_one(KestCondVar *cond) { pthread_cond_signal(&cond->cond); }

void _kest_platform_condvar_wake_all(KestCondVar *cond) { pthread_cond_broadcast(&cond->cond); }

bool _kest_threads_init_platform_specific() {
  struct timespec resolution;
  have_monotonic_clock = clock_getres(CLOCK_MONOTONIC, &resolution) == 0;
  return kest_threads_init(nullptr) != KEST_FALSE;
}
