// Locks that do nothing until thread support is initialised, the pending
// lists that let kest_threads_init turn early locks into real ones, the
// process-wide locks and the counter operations.
#include "kest/kest-threads.h"
#include "kest/foundation/list.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/threads-internal.h"

// A lock handle here is in one of three states: null, a placeholder, or a real platform object,
// and operations reach the platform layer just for the third. Before initialisation the
// *_new_at_location functions store a placeholder and put the location's address on a pending
// list. kest_threads_init walks those lists, overwrites the placeholders in place and then sets
// _kest_thread_init_generation, which switches on the header's inline operations. A failure on the
// way puts the placeholders back, so a later call can try again. Once initialised, new locks are
// real from the start and no longer go on the lists.
KestRMutex *_kest_lock_win_fds = nullptr;
KestRMutex *_kest_lock_sid_atom_cache = nullptr;
KestRMutex *_kest_lock_list = nullptr;
KestRMutex *_kest_lock_connection_slots = nullptr;
KestRMutex *_kest_lock_pending_call_slots = nullptr;
KestRMutex *_kest_lock_server_slots = nullptr;
KestRMutex *_kest_lock_message_slots = nullptr;
KestRMutex *_kest_lock_atomic = nullptr;
KestRMutex *_kest_lock_bus = nullptr;
KestRMutex *_kest_lock_bus_datas = nullptr;
KestRMutex *_kest_lock_shutdown_funcs = nullptr;
KestRMutex *_kest_lock_system_users = nullptr;
KestRMutex *_kest_lock_message_cache = nullptr;
KestRMutex *_kest_lock_shared_connections = nullptr;
KestRMutex *_kest_lock_machine_uuid = nullptr;

namespace {

// The placeholders are addresses of static objects, so no handle that the
// platform layer allocates can ever be equal to one of them.
char mutex_placeholder_storage;
char condvar_placeholder_storage;

// These handles may be compared but not dereferenced: the storage behind them is a single char,
// not a mutex. Both mutex kinds can share it because their handle types differ and are not
// compared with each other.
KestRMutex *rmutex_placeholder() { return reinterpret_cast<KestRMutex *>(&mutex_placeholder_storage); }
KestCMutex *cmutex_placeholder() { return reinterpret_cast<KestCMutex *>(&mutex_placeholder_storage); }
KestCondVar *condvar_placeholder() { return reinterpret_cast<KestCondVar *>(&condvar_placeholder_storage); }

// Locations that hold placeholders, waiting for kest_threads_init.
KestList *uninitialized_rmutex_list = nullptr;
KestList *uninitialized_cmutex_list = nullptr;
KestList *uninitialized_condvar_list = nullptr;

// The process-wide locks in the order they are created.
KestRMutex **const global_locks[] = {
    &_kest_lock_win_fds,
    &_kest_lock_sid_atom_cache,
    &_kest_lock_list,
    &_kest_lock_connection_slots,
    &_kest_lock_pending_call_slots,
    &_kest_lock_server_slots,
    &_kest_lock_message_slots,
    &_kest_lock_atomic,
    &_kest_lock_bus,
    &_kest_lock_bus_datas,
    &_kest_lock_shutdown_funcs,
    &_kest_lock_system_users,
    &_kest_lock_message_cache,
    &_kest_lock_shared_connections,
    &_kest_lock_machine_uuid,
};

// Follows the size of the table, so a new process-wide lock needs an entry there; without one its
// pointer would stay null and locking it would silently do nothing.
constexpr int n_global_locks = sizeof(global_locks) / sizeof(global_locks[0]);

// Whether a handle stands for a real platform object; null and the
// placeholders do not.
bool is_real(KestRMutex *mutex) { return mutex != nullptr && mutex != rmutex_placeholder(); }
bool is_real(KestCMutex *mutex) { return mutex != nullptr && mutex != cmutex_placeholder(); }
bool is_real(KestCondVar *cond) { return cond != nullptr && cond != condvar_placeholder(); }

// Frees the first n_created entries of global_locks. Setting them to null matters as much as
// freeing them: is_real turns null away, so a later lock call on one does nothing instead of
// touching freed memory.
void destroy_global_locks(int n_created) {
  for (int i = 0; i < n_created; ++i) {
    if (*global_locks[i] != nullptr)
      _kest_platform_rmutex_free(*global_locks[i]);
    *global_locks[i] = nullptr;
  }
}

bool create_global_locks() {
  for (int i = 0; i < n_global_locks; ++i) {
    *global_locks[i] = _kest_platform_rmutex_new();
    if (*global_locks[i] == nullptr) {
      // The entry at i is already null, so just the ones before it need undoing: if the third
      // creation fails, i is 2 and entries 0 and 1 are freed.
      destroy_global_locks(i);
      return false;
    }
  }
  return true;
}

// Every pending location holds a placeholder on entry to
// create_pending_locks, so whatever real object a pending location holds
// was made there; this destroys it and puts the placeholder back.
void restore_placeholders() {
  for (KestList *link = _kest_list_get_first_link(&uninitialized_rmutex_list); link != nullptr;
       link = _kest_list_get_next_link(&uninitialized_rmutex_list, link)) {
    KestRMutex **location = static_cast<KestRMutex **>(link->data);
    // When a creation failed halfway, the failed location holds null and those not yet reached
    // still hold placeholders; neither may go to the platform's free function.
    if (is_real(*location))
      _kest_platform_rmutex_free(*location);
    *location = rmutex_placeholder();
  }
  for (KestList *link = _kest_list_get_first_link(&uninitialized_cmutex_list); link != nullptr;
       link = _kest_list_get_next_link(&uninitialized_cmutex_list, link)) {
    KestCMutex **location = static_cast<KestCMutex **>(link->data);
    if (is_real(*location))
      _kest_platform_cmutex_free(*location);
    *location = cmutex_placeholder();
  }
  for (KestList *link = _kest_list_get_first_link(&uninitialized_condvar_list); link != nullptr;
       link = _kest_list_get_next_link(&uninitialized_condvar_list, link)) {
    KestCondVar **location = static_cast<KestCondVar **>(link->data);
    if (is_real(*location))
      _kest_platform_condvar_free(*location);
    *location = condvar_placeholder();
  }
}

// Gives every pending location a real object.  On failure every location
// holds its placeholder again and stays on its list.
bool create_pending_locks() {
  for (KestList *link = _kest_list_get_first_link(&uninitialized_rmutex_list); link != nullptr;
       link = _kest_list_get_next_link(&uninitialized_rmutex_list, link)) {
    KestRMutex **location = static_cast<KestRMutex **>(link->data);
    *location = _kest_platform_rmutex_new();
    if (*location == nullptr) {
      restore_placeholders();
      return false;
    }
  }
  for (KestList *link = _kest_list_get_first_link(&uninitialized_cmutex_list); link != nullptr;
       link = _kest_list_get_next_link(&uninitialized_cmutex_list, link)) {
    KestCMutex **location = static_cast<KestCMutex **>(link->data);
    *location = _kest_platform_cmutex_new();
    if (*location == nullptr) {
      restore_placeholders();
      return false;
    }
  }
  for (KestList *link = _kest_list_get_first_link(&uninitialized_condvar_list); link != nullptr;
       link = _kest_list_get_next_link(&uninitialized_condvar_list, link)) {
    KestCondVar **location = static_cast<KestCondVar **>(link->data);
    *location = _kest_platform_condvar_new();
    if (*location == nullptr) {
      restore_placeholders();
      return false;
    }
  }
  return true;
}

// Drops the links but leaves the locks at the recorded locations alone; their owners free those
// through the *_free_at_location functions.
void clear_pending_lists() {
  _kest_list_clear(&uninitialized_rmutex_list);
  _kest_list_clear(&uninitialized_cmutex_list);
  _kest_list_clear(&uninitialized_condvar_list);
}

void shutdown_global_locks(void *) { destroy_global_locks(n_global_locks); }

void shutdown_uninitialized_locks(void *) { clear_pending_lists(); }

}  // namespace

// Compared with _kest_current_generation rather than used as a flag, so a change of the current
// generation makes the locks inert again without this value being touched.
int32_t _kest_thread_init_generation = 0;

// Before initialisation the address location_p itself is remembered, so the pointer variable must
// stay where it is until it is freed here or kest_threads_init has run. *location_p is null
// afterwards if memory or system resources ran out, in either state.
void _kest_rmutex_new_at_location(KestRMutex **location_p) {
  if (_kest_threads_initialized()) {
    *location_p = _kest_platform_rmutex_new();
    return;
  }
  *location_p = rmutex_placeholder();
  // A placeholder that is on no list would never become real, so the failed append is reported as
  // a failed creation.
  if (!_kest_list_append(&uninitialized_rmutex_list, location_p))
    *location_p = nullptr;
}

void _kest_cmutex_new_at_location(KestCMutex **location_p) {
  if (_kest_threads_initialized()) {
    *location_p = _kest_platform_cmutex_new();
    return;
  }
  *location_p = cmutex_placeholder();
  if (!_kest_list_append(&uninitialized_cmutex_list, location_p))
    *location_p = nullptr;
}

void _kest_condvar_new_at_location(KestCondVar **location_p) {
  if (_kest_threads_initialized()) {
    *location_p = _kest_platform_condvar_new();
    return;
  }
  *location_p = condvar_placeholder();
  if (!_kest_list_append(&uninitialized_condvar_list, location_p))
    *location_p = nullptr;
}

// Before initialisation there is no object to destroy, but the location has to leave the pending
// list, or kest_threads_init would later write a handle into memory its owner may have released.
// *location_p itself is not reset.
void _kest_rmutex_free_at_location(KestRMutex **location_p) {
  if (location_p == nullptr)
    return;
  if (_kest_threads_initialized()) {
    if (is_real(*location_p))
      _kest_platform_rmutex_free(*location_p);
  } else {
    _kest_list_remove(&uninitialized_rmutex_list, location_p);
  }
}

void _kest_cmutex_free_at_location(KestCMutex **location_p) {
  if (location_p == nullptr)
    return;
  if (_kest_threads_initialized()) {
    if (is_real(*location_p))
      _kest_platform_cmutex_free(*location_p);
  } else {
    _kest_list_remove(&uninitialized_cmutex_list, location_p);
  }
}

void _kest_condvar_free_at_location(KestCondVar **location_p) {
  if (location_p == nullptr)
    return;
  if (_kest_threads_initialized()) {
    if (is_real(*location_p))
      _kest_platform_condvar_free(*location_p);
  } else {
    _kest_list_remove(&uninitialized_condvar_list, location_p);
  }
}

// Returns the handle by value, so nothing is put on the pending list: a condition variable
// obtained before initialisation stays inert for good, unlike one made by
// _kest_condvar_new_at_location.
KestCondVar *_kest_condvar_new() {
  if (_kest_threads_initialized())
    return _kest_platform_condvar_new();
  return condvar_placeholder();
}

void _kest_condvar_free(KestCondVar *cond) {
  // A placeholder handed out before initialisation has no location that
  // kest_threads_init could fill; it stays a placeholder and is never
  // passed to the platform layer.
  if (_kest_threads_initialized() && is_real(cond))
    _kest_platform_condvar_free(cond);
}

void _kest_rmutex_lock_initialized(KestRMutex *mutex) {
  // Null can still arrive here, for instance from a process-wide lock after destroy_global_locks.
  if (is_real(mutex))
    _kest_platform_rmutex_lock(mutex);
}

void _kest_rmutex_unlock_initialized(KestRMutex *mutex) {
  if (is_real(mutex))
    _kest_platform_rmutex_unlock(mutex);
}

void _kest_cmutex_lock_initialized(KestCMutex *mutex) {
  if (is_real(mutex))
    _kest_platform_cmutex_lock(mutex);
}

void _kest_cmutex_unlock_initialized(KestCMutex *mutex) {
  if (is_real(mutex))
    _kest_platform_cmutex_unlock(mutex);
}

// With an inert handle this returns at once, without sleeping or releasing the mutex. Callers have
// to recheck their condition after it returns, as POSIX condition variables require anyway because
// of spurious wakeups.
void _kest_condvar_wait(KestCondVar *cond, KestCMutex *mutex) {
  if (_kest_threads_initialized() && is_real(cond) && is_real(mutex))
    _kest_platform_condvar_wait(cond, mutex);
}

bool _kest_condvar_wait_timeout(KestCondVar *cond, KestCMutex *mutex, int timeout_milliseconds) {
  if (_kest_threads_initialized() && is_real(cond) && is_real(mutex))
    return _kest_platform_condvar_wait_timeout(cond, mutex, timeout_milliseconds);
  // Nothing was waited for, yet the answer is "woken", since false is kept for a deadline that
  // passed.
  return true;
}

void _kest_condvar_wake_one(KestCondVar *cond) {
  if (_kest_threads_initialized() && is_real(cond))
    _kest_platform_condvar_wake_one(cond);
}

void _kest_condvar_wake_all(KestCondVar *cond) {
  if (_kest_threads_initialized() && is_real(cond))
    _kest_platform_condvar_wake_all(cond);
}

// The old value is copied while the lock is held, so two threads raising a counter from 1 get 1
// and 2, not the same number twice.
int32_t _kest_atomic_inc_initialized(KestAtomic *atomic) {
  _kest_rmutex_lock(_kest_lock_atomic);
  int32_t old = atomic->value;
  atomic->value += 1;
  _kest_rmutex_unlock(_kest_lock_atomic);
  return old;
}

// Because the old value is returned, the caller that brings a counter to zero sees 1, not 0.
int32_t _kest_atomic_dec_initialized(KestAtomic *atomic) {
  _kest_rmutex_lock(_kest_lock_atomic);
  int32_t old = atomic->value;
  atomic->value -= 1;
  _kest_rmutex_unlock(_kest_lock_atomic);
  return old;
}

int32_t _kest_atomic_get_initialized(KestAtomic *atomic) {
  _kest_rmutex_lock(_kest_lock_atomic);
  int32_t value = atomic->value;
  _kest_rmutex_unlock(_kest_lock_atomic);
  return value;
}

kest_bool_t kest_threads_init(const KestThreadFunctions *functions) {
  (void)functions;  // the platform's own threads are always used
  // A repeated call has to stop here: going on would overwrite the live process-wide handles with
  // new ones and lose the old objects.
  if (_kest_threads_initialized())
    return KEST_TRUE;

  if (!create_global_locks())
    return KEST_FALSE;

  if (!create_pending_locks()) {
    // create_pending_locks has already put its own placeholders back, so just the process-wide
    // locks are left to undo.
    destroy_global_locks(n_global_locks);
    return KEST_FALSE;
  }

  // Shutdown runs these in reverse: the pending lists are emptied (which
  // takes the list lock) before the global locks go.
  if (!_kest_register_shutdown_func(shutdown_global_locks, nullptr)) {
    // By now the pending locations hold real objects, so they must be turned back into
    // placeholders here; they are still on their lists for the next attempt.
    restore_placeholders();
    destroy_global_locks(n_global_locks);
    return KEST_FALSE;
  }
  if (!_kest_register_shutdown_func(shutdown_uninitialized_locks, nullptr)) {
    // The first registration is withdrawn as well, since a retry would register the same function
    // again.
    _kest_unregister_shutdown_func(shutdown_global_locks, nullptr);
    restore_placeholders();
    destroy_global_locks(n_global_locks);
    return KEST_FALSE;
  }

  clear_pending_lists();
  // Set last, once nothing can fail any more. Until this line the inline operations still do
  // nothing, including on the locks just created, so the failure paths above can free them without
  // any being held.
  _kest_thread_init_generation = _kest_current_generation;
  return KEST_TRUE;
}

// Goes through the platform layer so that the monotonic clock is checked before the pending
// condition variables are created. Calling kest_threads_init directly skips that check, and with
// no earlier check their timed waits follow the realtime clock.
kest_bool_t kest_threads_init_default(void) {
  return _kest_threads_init_platform_specific() ? KEST_TRUE : KEST_FALSE;
}
