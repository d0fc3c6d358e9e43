// The stack of shutdown callbacks and the library generation; apart so
// that every cache registers its release in one place.
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/threads-internal.h"

// Keeps a linked stack of callbacks that shutdown pops and runs, newest first, so what was
// registered later is released before what it may build on. Once the stack is empty the generation
// goes up, which makes lazily initialised state stale.
int32_t _kest_current_generation = 1;

namespace {

struct ShutdownClosure {
  ShutdownClosure *next;
  KestShutdownFunction func;
  void *data;
};

ShutdownClosure *registered_globals = nullptr;

}  // namespace

bool _kest_register_shutdown_func(KestShutdownFunction func, void *data) {
  ShutdownClosure *c = kest_new(ShutdownClosure, 1);
  if (c == nullptr)
    return false;
  c->func = func;
  c->data = data;
  _kest_rmutex_lock(_kest_lock_shutdown_funcs);
  c->next = registered_globals;
  registered_globals = c;
  _kest_rmutex_unlock(_kest_lock_shutdown_funcs);
  return true;
}

bool _kest_unregister_shutdown_func(KestShutdownFunction func, void *data) {
  _kest_rmutex_lock(_kest_lock_shutdown_funcs);
  // Walks the links rather than the nodes, so removing the head needs no special case.
  for (ShutdownClosure **p = &registered_globals; *p != nullptr; p = &(*p)->next) {
    ShutdownClosure *c = *p;
    if (c->func == func && c->data == data) {
      *p = c->next;
      _kest_rmutex_unlock(_kest_lock_shutdown_funcs);
      kest_free(c);
      return true;
    }
  }
  _kest_rmutex_unlock(_kest_lock_shutdown_funcs);
  return false;
}

void kest_shutdown(void) {
  while (registered_globals != nullptr) {
    ShutdownClosure *c = registered_globals;
    // Unlinked before it runs, so a callback that registers another one leaves a consistent stack
    // and the loop picks the new one up.
    registered_globals = c->next;
    c->func(c->data);
    kest_free(c);
  }
  _kest_current_generation += 1;
}
