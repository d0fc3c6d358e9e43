// Locks and counters of the library.  Every operation does nothing until
// kest_threads_init() has run in the current library generation; locks
// created before that hold placeholders and become real at that call.
#ifndef KEST_THREADS_INTERNAL_H
#define KEST_THREADS_INTERNAL_H

#include <cstdint>
#include <ctime>

#include "kest/kest-threads.h"
#include "kest/foundation/memory-internal.h"

struct KestRMutex;
struct KestCMutex;
struct KestCondVar;

struct KestAtomic {
  int32_t value;
};

// The process-wide locks, created by kest_threads_init in this order.
extern KestRMutex *_kest_lock_win_fds;
extern KestRMutex *_kest_lock_sid_atom_cache;
extern KestRMutex *_kest_lock_list;
extern KestRMutex *_kest_lock_connection_slots;
extern KestRMutex *_kest_lock_pending_call_slots;
extern KestRMutex *_kest_lock_server_slots;
extern KestRMutex *_kest_lock_message_slots;
extern KestRMutex *_kest_lock_atomic;
extern KestRMutex *_kest_lock_bus;
extern KestRMutex *_kest_lock_bus_datas;
extern KestRMutex *_kest_lock_shutdown_funcs;
extern KestRMutex *_kest_lock_system_users;
extern KestRMutex *_kest_lock_message_cache;
extern KestRMutex *_kest_lock_shared_connections;
extern KestRMutex *_kest_lock_machine_uuid;

// The generation in which kest_threads_init last ran; 0: never.
extern int32_t _kest_thread_init_generation;

// Whether kest_threads_init has run in the current generation.  Inline,
// like the lock operations below: until then (always, in the daemon) a
// lock costs one comparison.
inline bool _kest_threads_initialized() { return _kest_thread_init_generation == _kest_current_generation; }

void _kest_rmutex_new_at_location(KestRMutex **location_p);
void _kest_rmutex_free_at_location(KestRMutex **location_p);
void _kest_cmutex_new_at_location(KestCMutex **location_p);
void _kest_cmutex_free_at_location(KestCMutex **location_p);
void _kest_condvar_new_at_location(KestCondVar **location_p);
void _kest_condvar_free_at_location(KestCondVar **location_p);
KestCondVar *_kest_condvar_new();
void _kest_condvar_free(KestCondVar *cond);

// Once threads are initialised: the operations on real objects.
void _kest_rmutex_lock_initialized(KestRMutex *mutex);
void _kest_rmutex_unlock_initialized(KestRMutex *mutex);
void _kest_cmutex_lock_initialized(KestCMutex *mutex);
void _kest_cmutex_unlock_initialized(KestCMutex *mutex);

inline void _kest_rmutex_lock(KestRMutex *mutex) {
  if (_kest_threads_initialized())
    _kest_rmutex_lock_initialized(mutex);
}
inline void _kest_rmutex_unlock(KestRMutex *mutex) {
  if (_kest_threads_initialized())
    _kest_rmutex_unlock_initialized(mutex);
}
inline void _kest_cmutex_lock(KestCMutex *mutex) {
  if (_kest_threads_initialized())
    _kest_cmutex_lock_initialized(mutex);
}
inline void _kest_cmutex_unlock(KestCMutex *mutex) {
  if (_kest_threads_initialized())
    _kest_cmutex_unlock_initialized(mutex);
}
void _kest_condvar_wait(KestCondVar *cond, KestCMutex *mutex);
bool _kest_condvar_wait_timeout(KestCondVar *cond, KestCMutex *mutex, int timeout_milliseconds);
void _kest_condvar_wake_one(KestCondVar *cond);
void _kest_condvar_wake_all(KestCondVar *cond);

// Each returns the value before the change (inc, dec) or the value (get);
// under _kest_lock_atomic once threads are initialised.
int32_t _kest_atomic_inc_initialized(KestAtomic *atomic);
int32_t _kest_atomic_dec_initialized(KestAtomic *atomic);
int32_t _kest_atomic_get_initialized(KestAtomic *atomic);

inline int32_t _kest_atomic_inc(KestAtomic *atomic) {
  if (_kest_threads_initialized())
    return _kest_atomic_inc_initialized(atomic);
  return atomic->value++;
}
inline int32_t _kest_atomic_dec(KestAtomic *atomic) {
  if (_kest_threads_initialized())
    return _kest_atomic_dec_initialized(atomic);
  return atomic->value--;
}
inline int32_t _kest_atomic_get(KestAtomic *atomic) {
  if (_kest_threads_initialized())
    return _kest_atomic_get_initialized(atomic);
  return atomic->value;
}

// The platform layer (POSIX threads).  These always act on real objects;
// the functions above decide whether to call them.  Creation returns null
// when the system or the allocator runs out of resources.
KestRMutex *_kest_platform_rmutex_new();
void _kest_platform_rmutex_free(KestRMutex *mutex);
void _kest_platform_rmutex_lock(KestRMutex *mutex);
void _kest_platform_rmutex_unlock(KestRMutex *mutex);
KestCMutex *_kest_platform_cmutex_new();
void _kest_platform_cmutex_free(KestCMutex *mutex);
void _kest_platform_cmutex_lock(KestCMutex *mutex);
void _kest_platform_cmutex_unlock(KestCMutex *mutex);
KestCondVar *_kest_platform_condvar_new();
void _kest_platform_condvar_free(KestCondVar *cond);
void _kest_platform_condvar_wait(KestCondVar *cond, KestCMutex *mutex);
// False when the deadline passed, true when woken (or any other outcome).
bool _kest_platform_condvar_wait_timeout(KestCondVar *cond, KestCMutex *mutex, int timeout_milliseconds);
void _kest_platform_condvar_wake_one(KestCondVar *cond);
void _kest_platform_condvar_wake_all(KestCondVar *cond);

// Checks for the monotonic clock (condition variables created from then
// on wait by it) and initialises threads: kest_threads_init_default.
bool _kest_threads_init_platform_specific();

// The absolute deadline of a timed wait that starts at now_seconds and
// now_microseconds and lasts timeout_milliseconds.
struct timespec _kest_timed_wait_deadline(time_t now_seconds, long now_microseconds, int timeout_milliseconds);

#endif
