/* Thread support.  The library's locks do nothing until thread support is
 * initialised; call kest_threads_init_default() before a second thread
 * touches the library. */
#ifndef KEST_THREADS_H
#define KEST_THREADS_H

#include <kest/kest-macros.h>
#include <kest/kest-types.h>

KEST_BEGIN_DECLS

typedef struct KestMutex KestMutex;
typedef struct KestCondVar KestCondVar;

/* A table of thread callbacks.  Accepted for the interface's sake; the
 * library always uses POSIX threads and ignores the table. */
typedef struct KestThreadFunctions {
  unsigned int mask;
  KestMutex *(*mutex_new)(void);
  void (*mutex_free)(KestMutex *mutex);
  kest_bool_t (*mutex_lock)(KestMutex *mutex);
  kest_bool_t (*mutex_unlock)(KestMutex *mutex);
  KestCondVar *(*condvar_new)(void);
  void (*condvar_free)(KestCondVar *cond);
  void (*condvar_wait)(KestCondVar *cond, KestMutex *mutex);
  kest_bool_t (*condvar_wait_timeout)(KestCondVar *cond, KestMutex *mutex, int timeout_milliseconds);
  void (*condvar_wake_one)(KestCondVar *cond);
  void (*condvar_wake_all)(KestCondVar *cond);
  KestMutex *(*recursive_mutex_new)(void);
  void (*recursive_mutex_free)(KestMutex *mutex);
  void (*recursive_mutex_lock)(KestMutex *mutex);
  void (*recursive_mutex_unlock)(KestMutex *mutex);
  void (*padding1)(void);
  void (*padding2)(void);
  void (*padding3)(void);
  void (*padding4)(void);
} KestThreadFunctions;

KEST_EXPORT kest_bool_t kest_threads_init(const KestThreadFunctions *functions);
KEST_EXPORT kest_bool_t kest_threads_init_default(void);

KEST_END_DECLS

#endif
