// Dispatching received messages: the dispatch right, the order in which a
// message is offered to its handlers (the pending call waiting for it, the
// peer interface, the filters, the object tree), the error answer to a
// method call nobody handled, the filter list and the public functions of
// the object tree.
#include <cstring>

#include "kest/connection/connection.h"
#include "kest/foundation/diagnostics.h"
#include "kest/kest-connection-handlers.h"
#include "kest/kest-memory.h"
#include "kest/kest-message-args.h"
#include "kest/platform/machine-id.h"
#include "kest/message/message.h"
#include "kest/connection/object-tree.h"
#include "kest/connection/pending-call.h"
#include "kest/foundation/string-buffer.h"

namespace {

// Takes received messages off the queue one at a time and finds somebody to handle each.
// kest_connection_dispatch holds the dispatch right while it offers a message to a waiting pending
// call or else, in turn, to the peer interface, the filters and the object tree; a method call
// nobody wanted gets an error reply. Handlers run with the connection lock dropped, so filters are
// reference counted and may be removed while a dispatch still holds them. A handler short of
// memory sends the message back to the queue. The path functions split a path into components and
// pass them to the tree under the lock.
struct KestMessageFilter {
  // One reference belongs to the connection's filter list, and one more to each dispatch that is
  // going through the filters.
  KestAtomic refcount;
  // Cleared when the filter is removed, so that a dispatch that copied the
  // list before skips it.
  KestHandleMessageFunction function;
  void *user_data;
  // May be null. It is run by whoever takes the filter off the list, not by the last filter_unref.
  KestFreeFunction free_user_data_function;
};

KestMessageFilter *filter_ref(KestMessageFilter *filter) {
  _kest_atomic_inc(&filter->refcount);
  return filter;
}

void filter_unref(KestMessageFilter *filter) {
  // The decrement returns the count before it, so 1 means this was the last reference. Only the
  // structure is freed here; the user data has been dealt with by then.
  if (_kest_atomic_dec(&filter->refcount) == 1)
    kest_free(filter);
}

void unref_filter_element(void *element, void *) { filter_unref(static_cast<KestMessageFilter *>(element)); }

// Answers the peer interface.  *reply_p receives the reply queued (to be
// released once the lock is dropped).  Called and returns with the lock
// held.
KestHandlerResult handle_peer_message_unlocked(KestConnection *connection, KestMessage *message,
                                               KestMessage **reply_p) {
  // With route_peer_messages set, a peer message that names a destination is left to the filters
  // and the object tree, so that it can be passed on instead of being answered here.
  if (connection->route_peer_messages && kest_message_get_destination(message) != nullptr)
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  if (!kest_message_has_interface(message, KEST_INTERFACE_PEER))
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;

  // Stays null when building a reply fails at any step below, which is then reported as a lack of
  // memory.
  KestMessage *reply = nullptr;
  if (kest_message_is_method_call(message, KEST_INTERFACE_PEER, "Ping")) {
    reply = kest_message_new_method_return(message);
  } else if (kest_message_is_method_call(message, KEST_INTERFACE_PEER, "GetMachineId")) {
    KestString uuid;
    if (_kest_string_init(&uuid)) {
      if (_kest_get_local_machine_uuid_encoded(&uuid)) {
        reply = kest_message_new_method_return(message);
        const char *text = _kest_string_get_const_data(&uuid);
        // A reply without its argument must not be sent, so a failed append discards the whole
        // reply.
        if (reply != nullptr && !kest_message_append_args(reply, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID)) {
          kest_message_unref(reply);
          reply = nullptr;
        }
      }
      _kest_string_free(&uuid);
    }
  } else {
    // Any other member is refused here, so neither filters nor the object tree see it.
    reply = kest_message_new_error(message, KEST_ERROR_UNKNOWN_METHOD,
                                   "Unknown method invoked on " KEST_INTERFACE_PEER " interface");
  }
  if (reply == nullptr)
    return KEST_HANDLER_RESULT_NEED_MEMORY;
  // The reply goes to the caller whether or not it could be queued, since our own reference has to
  // be released in both cases.
  if (!_kest_connection_send_unlocked_no_update(connection, reply, nullptr)) {
    *reply_p = reply;
    return KEST_HANDLER_RESULT_NEED_MEMORY;
  }
  *reply_p = reply;
  return KEST_HANDLER_RESULT_HANDLED;
}

// Up to this many filters are offered a message from a copy on the stack.
constexpr int kFiltersOnStack = 8;

// Offers the message to the filters in `filters`, each referenced, with
// the lock dropped; returns with it held again, the references dropped.
KestHandlerResult run_filter_array_unlocked(KestConnection *connection, KestMessage *message,
                                            KestMessageFilter **filters, int n_filters) {
  // The references must be taken before the lock is dropped. After that another thread may remove
  // a filter, and the list's reference goes with it.
  for (int i = 0; i < n_filters; ++i)
    filter_ref(filters[i]);
  _kest_connection_unlock(connection);
  KestHandlerResult result = KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  // The first filter that answers anything but NOT_YET_HANDLED ends the round, be it HANDLED or
  // NEED_MEMORY.
  for (int i = 0; i < n_filters && result == KEST_HANDLER_RESULT_NOT_YET_HANDLED; ++i) {
    // Read once into a local, so that the pointer tested is the one that is called.
    KestHandleMessageFunction function = filters[i]->function;
    if (function == nullptr)
      continue;  // removed meanwhile
    result = function(connection, message, filters[i]->user_data);
  }
  // Covers all the filters, including those after the one that ended the loop, because every one
  // was referenced above.
  for (int i = 0; i < n_filters; ++i)
    filter_unref(filters[i]);
  _kest_connection_lock(connection);
  return result;
}

// Offers the message to a copy of the filter list (on the stack when it
// is short), the lock dropped meanwhile.  *no_copy tells that the list
// could not be copied (no filter has seen the message then).  Called and
// returns with the lock held.
KestHandlerResult run_filters_unlocked(KestConnection *connection, KestMessage *message, bool *no_copy) {
  *no_copy = false;
  // Skips dropping and retaking the lock when no filter is installed.
  if (connection->filter_list == nullptr)
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  KestMessageFilter *few[kFiltersOnStack];
  int n_few = 0;
  for (KestList *link = _kest_list_get_first_link(&connection->filter_list); link != nullptr;
       link = _kest_list_get_next_link(&connection->filter_list, link)) {
    // Reached only when a ninth filter exists. Eight fill the array and the loop ends with n_few
    // at 8; with nine, n_few becomes -1 and the list is copied on the heap instead.
    if (n_few == kFiltersOnStack) {
      n_few = -1;
      break;
    }
    few[n_few++] = static_cast<KestMessageFilter *>(link->data);
  }
  if (n_few >= 0)
    return run_filter_array_unlocked(connection, message, few, n_few);

  KestList *copy = nullptr;
  // Unlike the array on the stack this can fail. *no_copy then sets the failure apart from a
  // filter that itself answered NEED_MEMORY.
  if (!_kest_list_copy(&connection->filter_list, &copy)) {
    *no_copy = true;
    return KEST_HANDLER_RESULT_NEED_MEMORY;
  }
  if (copy == nullptr)
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  // The copy has links of its own but points to the same filters, so each needs a reference before
  // the lock goes.
  for (KestList *link = _kest_list_get_first_link(&copy); link != nullptr;
       link = _kest_list_get_next_link(&copy, link))
    filter_ref(static_cast<KestMessageFilter *>(link->data));
  _kest_connection_unlock(connection);

  KestHandlerResult result = KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  for (KestList *link = _kest_list_get_first_link(&copy);
       link != nullptr && result == KEST_HANDLER_RESULT_NOT_YET_HANDLED; link = _kest_list_get_next_link(&copy, link)) {
    auto *filter = static_cast<KestMessageFilter *>(link->data);
    KestHandleMessageFunction function = filter->function;
    if (function == nullptr)
      continue;  // removed meanwhile
    result = function(connection, message, filter->user_data);
  }

  // The references go first, as clearing the list frees only its links and would lose the
  // pointers.
  _kest_list_foreach(&copy, unref_filter_element, nullptr);
  _kest_list_clear(&copy);
  _kest_connection_lock(connection);
  return result;
}

// Answers a method call nobody handled.  Called and returns with the lock
// held; *reply_p as for the peer handler.
KestHandlerResult reply_unknown_unlocked(KestConnection *connection, KestMessage *message, bool found_object,
                                         KestMessage **reply_p) {
  // Any of these may be null, and printing a null string with %s is undefined, hence the "(null)"
  // replacements below.
  const char *interface = kest_message_get_interface(message);
  const char *member = kest_message_get_member(message);
  const char *signature = kest_message_get_signature(message);
  KestMessage *reply = kest_message_new_error_printf(
      message, found_object ? KEST_ERROR_UNKNOWN_METHOD : KEST_ERROR_UNKNOWN_OBJECT,
      "Method \"%s\" with signature \"%s\" on interface \"%s\" doesn't exist\n", member != nullptr ? member : "(null)",
      signature != nullptr ? signature : "(null)", interface != nullptr ? interface : "(null)");
  if (reply == nullptr)
    return KEST_HANDLER_RESULT_NEED_MEMORY;
  *reply_p = reply;
  // *reply_p is set before the attempt, so the caller releases the reply even when queueing fails.
  // The message then goes back to the queue and is answered again later.
  if (!_kest_connection_send_unlocked_no_update(connection, reply, nullptr))
    return KEST_HANDLER_RESULT_NEED_MEMORY;
  return KEST_HANDLER_RESULT_HANDLED;
}

// Only these two types may complete a pending call. A reply serial on any other message is
// ignored, and the message takes the normal path.
bool is_reply(KestMessage *message) {
  int type = kest_message_get_type(message);
  return type == KEST_MESSAGE_TYPE_METHOD_RETURN || type == KEST_MESSAGE_TYPE_ERROR;
}

// Splits a path given by the caller; false when memory runs out.
bool decompose(const char *path, char ***components) {
  return _kest_decompose_path(path, static_cast<int>(strlen(path)), components, nullptr);
}

// Shared by the four public registration functions, which differ in the fallback flag and in how
// they report failure. The path is split before the lock is taken, so running out of memory there
// leaves the tree untouched.
bool register_path(KestConnection *connection, bool fallback, const char *path, const KestObjectPathVTable *vtable,
                   void *user_data, KestError *error) {
  char **components = nullptr;
  if (!decompose(path, &components)) {
    kest_set_error(error, KEST_ERROR_NO_MEMORY, "%s", _kest_no_memory_message);
    return false;
  }
  _kest_connection_lock(connection);
  bool ok = _kest_object_tree_register(connection->objects, fallback, const_cast<const char **>(components), vtable,
                                       user_data, error);
  _kest_connection_unlock(connection);
  // Freed on success too, so the tree must not keep pointers into the components.
  kest_free_string_array(components);
  return ok;
}

// The variant without error: a taken path is reported as a warning.
bool register_path_warning(KestConnection *connection, bool fallback, const char *path,
                           const KestObjectPathVTable *vtable, void *user_data) {
  KestError error = KEST_ERROR_INIT;
  if (register_path(connection, fallback, path, vtable, user_data, &error))
    return true;
  // A path already in use gets a warning; for other failures, such as lack of memory, the false
  // return is the only sign.
  if (kest_error_has_name(&error, KEST_ERROR_OBJECT_PATH_IN_USE))
    _kest_warn("%s\n", error.message);
  kest_error_free(&error);
  return false;
}

}  // namespace

// Called and returns with the connection lock held, but drops it while waiting: the present holder
// of the right needs that lock to finish. The reference keeps the connection alive meanwhile. The
// queue may have changed by the time this returns, so callers must look at it again.
void _kest_connection_acquire_dispatch_threaded(KestConnection *connection) {
  _kest_connection_ref_unlocked(connection);
  _kest_connection_unlock(connection);

  // However long it takes; without thread support the holder can only be
  // this thread, which keeps it.
  _kest_connection_token_acquire(&connection->dispatch_token, -1, nullptr);

  _kest_connection_lock(connection);
  _kest_connection_unref_unlocked(connection);
}

// False when there is no memory for the tree; objects is then null, which the matching free
// function allows for.
bool _kest_connection_dispatch_state_init(KestConnection *connection) {
  connection->objects = _kest_object_tree_new(connection);
  return connection->objects != nullptr;
}

// Empties the object tree first, then releases the filters, and drops the tree itself last.
void _kest_connection_dispatch_state_free(KestConnection *connection) {
  if (connection->objects != nullptr)
    _kest_object_tree_free_all_unlocked(connection->objects);

  while (connection->filter_list != nullptr) {
    auto *filter = static_cast<KestMessageFilter *>(_kest_list_pop_first(&connection->filter_list));
    // A dispatch may still hold a reference to this filter; with the function cleared it passes
    // over it.
    filter->function = nullptr;
    if (filter->free_user_data_function != nullptr)
      filter->free_user_data_function(filter->user_data);
    filter->free_user_data_function = nullptr;
    filter->user_data = nullptr;
    // Drops the list's reference. The structure survives until a dispatch that still refers to it
    // is done.
    filter_unref(filter);
  }

  if (connection->objects != nullptr) {
    _kest_object_tree_unref(connection->objects);
    connection->objects = nullptr;
  }
}

// Handles at most one message and returns the status left afterwards. A caller that wants the
// queue emptied repeats the call while it returns KEST_DISPATCH_DATA_REMAINS.
KestDispatchStatus kest_connection_dispatch(KestConnection *connection) {
  KEST_CHECK_CONNECTION(KEST_DISPATCH_COMPLETE);

  _kest_connection_lock(connection);
  KestDispatchStatus status = _kest_connection_get_dispatch_status_unlocked(connection);
  // Nothing can be dispatched, so the right is not taken. The status is still passed on, and that
  // call also drops the lock.
  if (status != KEST_DISPATCH_DATA_REMAINS) {
    _kest_connection_update_dispatch_status_and_unlock(connection, status);
    return status;
  }

  // Handlers run without the lock and may drop the caller's reference; this one keeps the
  // connection valid to the end of the function.
  _kest_connection_ref_unlocked(connection);
  _kest_connection_acquire_dispatch(connection);
  // The status read above may be out of date, because taking the right can drop the lock. The
  // queue is therefore asked again, and an empty answer is normal.
  KestList *link = _kest_connection_pop_message_link_unlocked(connection);
  // A reply the connection queued for this message, released once the
  // lock is dropped.
  KestMessage *own_reply = nullptr;
  bool handler_needs_memory = false;
  if (link == nullptr) {
    // Another thread took it meanwhile, or this very thread holds a
    // borrowed message (and with it the right, which stays its own).
    if (connection->message_borrowed == nullptr)
      _kest_connection_release_dispatch(connection);
  } else {
    auto *message = static_cast<KestMessage *>(link->data);
    KestHandlerResult result = KEST_HANDLER_RESULT_NOT_YET_HANDLED;

    KestPendingCall *pending = nullptr;
    if (is_reply(message)) {
      uint32_t reply_serial = kest_message_get_reply_serial(message);
      // Serial 0 means that the message answers nothing, so there is no pending call to look for.
      if (reply_serial != 0)
        pending = _kest_connection_find_pending_call_unlocked(connection, reply_serial);
    }
    if (pending != nullptr) {
      // Drops the lock, so it is taken again to match the other branch. A reply that had a pending
      // call is finished here and is not shown to filters.
      _kest_connection_complete_pending_call_and_unlock(connection, pending, message);
      _kest_connection_lock(connection);
      result = KEST_HANDLER_RESULT_HANDLED;
    } else {
      result = handle_peer_message_unlocked(connection, message, &own_reply);
      if (result == KEST_HANDLER_RESULT_NOT_YET_HANDLED) {
        bool no_copy = false;
        result = run_filters_unlocked(connection, message, &no_copy);
        if (no_copy) {
          // Nothing has seen the message yet: give it back as it was.
          _kest_connection_putback_message_link_unlocked(connection, link);
          // own_reply needs no release on this path: the filters run only after the peer handler
          // answered NOT_YET_HANDLED, and it sets no reply in that case.
          _kest_connection_release_dispatch(connection);
          _kest_connection_update_dispatch_status_and_unlock(connection, KEST_DISPATCH_NEED_MEMORY);
          _kest_connection_unref(connection);
          return KEST_DISPATCH_NEED_MEMORY;
        }
      }
      // Set by the tree. It chooses between the errors "unknown method" and "unknown object" when
      // the call stays unhandled.
      bool found_object = false;
      if (result == KEST_HANDLER_RESULT_NOT_YET_HANDLED) {
        result = _kest_object_tree_dispatch_and_unlock(connection->objects, message, &found_object);
        _kest_connection_lock(connection);
      }
      // Only method calls expect an answer. A signal that no filter or object wanted, or a reply
      // without a pending call, keeps NOT_YET_HANDLED and is dropped below.
      if (result == KEST_HANDLER_RESULT_NOT_YET_HANDLED &&
          kest_message_get_type(message) == KEST_MESSAGE_TYPE_METHOD_CALL)
        result = reply_unknown_unlocked(connection, message, found_object, &own_reply);
    }

    if (result == KEST_HANDLER_RESULT_NEED_MEMORY) {
      // Offered again later: handlers that did not answer HANDLED see it
      // once more.
      handler_needs_memory = true;
      // The link goes back together with its message, so neither is freed here. It goes back
      // before the right is released, so that another dispatcher cannot take a later message
      // first.
      _kest_connection_putback_message_link_unlocked(connection, link);
      _kest_connection_release_dispatch(connection);
    } else {
      // The link and the message are released separately: the link while the lock is held, the
      // message with it dropped, so that whatever runs when the message is freed can use the
      // connection.
      _kest_list_free_link(link);
      _kest_connection_release_dispatch(connection);
      _kest_connection_unlock(connection);
      kest_message_unref(message);
      _kest_connection_lock(connection);
    }
  }

  // A handler out of memory left its message queued: the caller hears
  // so, rather than "data remains", which would have it try again at once.
  status = handler_needs_memory ? KEST_DISPATCH_NEED_MEMORY : _kest_connection_get_dispatch_status_unlocked(connection);
  _kest_connection_update_dispatch_status_and_unlock(connection, status);
  // At most one reply can be here, since the unknown-method answer is tried only when the peer
  // handler produced none. The status call above has dropped the lock, so it can be released now.
  if (own_reply != nullptr)
    kest_message_unref(own_reply);
  _kest_connection_unref(connection);
  return status;
}

// Filters are appended, so they see messages in the order they were added. Adding the same
// function and data twice makes two entries, and each needs its own removal.
kest_bool_t kest_connection_add_filter(KestConnection *connection, KestHandleMessageFunction function,
                                       void *user_data, KestFreeFunction free_data_function) {
  KEST_CHECK_CONNECTION(KEST_FALSE);
  _kest_return_val_if_fail(function != NULL, KEST_FALSE);

  auto *filter = static_cast<KestMessageFilter *>(kest_malloc0(sizeof(KestMessageFilter)));
  if (filter == nullptr)
    return KEST_FALSE;
  // This first reference is the one that belongs to the list.
  filter->refcount.value = 1;
  filter->function = function;
  filter->user_data = user_data;
  filter->free_user_data_function = free_data_function;

  _kest_connection_lock(connection);
  bool added = _kest_list_append(&connection->filter_list, filter);
  _kest_connection_unlock(connection);
  // The free function is not run here, so after a failure the user data still belongs to the
  // caller.
  if (!added) {
    filter_unref(filter);
    return KEST_FALSE;
  }
  return KEST_TRUE;
}

void kest_connection_remove_filter(KestConnection *connection, KestHandleMessageFunction function, void *user_data) {
  KEST_CHECK_CONNECTION_VOID();

  _kest_connection_lock(connection);
  KestMessageFilter *filter = nullptr;
  // Searches from the end, so of several equal entries the latest goes first. With (f, a), (f, b),
  // (f, a) added in that order, removing (f, a) takes the third and leaves the first two.
  for (KestList *link = _kest_list_get_last_link(&connection->filter_list); link != nullptr;
       link = _kest_list_get_prev_link(&connection->filter_list, link)) {
    auto *candidate = static_cast<KestMessageFilter *>(link->data);
    if (candidate->function == function && candidate->user_data == user_data) {
      _kest_list_remove_link(&connection->filter_list, link);
      // Done under the lock together with the unlinking; a dispatch that already copied the list
      // skips the filter from here on.
      candidate->function = nullptr;
      filter = candidate;
      break;
    }
  }
  _kest_connection_unlock(connection);

  if (filter == nullptr) {
    _kest_warn_check_failed("Attempt to remove filter function %p user data %p, but no such filter has been added\n",
                            reinterpret_cast<void *>(function), user_data);
    return;
  }
  // Runs after the lock is dropped, so the callback may call into the connection.
  if (filter->free_user_data_function != nullptr)
    filter->free_user_data_function(filter->user_data);
  filter->free_user_data_function = nullptr;
  filter->user_data = nullptr;
  filter_unref(filter);
}

// Registers with the fallback flag off and reports failure, including a path already in use,
// through error.
kest_bool_t kest_connection_try_register_object_path(KestConnection *connection, const char *path,
                                                     const KestObjectPathVTable *vtable, void *user_data,
                                                     KestError *error) {
  KEST_CHECK_CONNECTION(KEST_FALSE);
  _kest_return_val_if_fail(path != NULL, KEST_FALSE);
  _kest_return_val_if_fail(path[0] == '/', KEST_FALSE);
  _kest_return_val_if_fail(vtable != NULL, KEST_FALSE);
  return register_path(connection, false, path, vtable, user_data, error);
}

// The same as kest_connection_try_register_object_path, but with the fallback flag on.
kest_bool_t kest_connection_try_register_fallback(KestConnection *connection, const char *path,
                                                  const KestObjectPathVTable *vtable, void *user_data,
                                                  KestError *error) {
  KEST_CHECK_CONNECTION(KEST_FALSE);
  _kest_return_val_if_fail(path != NULL, KEST_FALSE);
  _kest_return_val_if_fail(path[0] == '/', KEST_FALSE);
  _kest_return_val_if_fail(vtable != NULL, KEST_FALSE);
  return register_path(connection, true, path, vtable, user_data, error);
}

// Without an error argument, a taken path shows up only as a warning and a false return.
kest_bool_t kest_connection_register_object_path(KestConnection *connection, const char *path,
                                                 const KestObjectPathVTable *vtable, void *user_data) {
  KEST_CHECK_CONNECTION(KEST_FALSE);
  _kest_return_val_if_fail(path != NULL, KEST_FALSE);
  _kest_return_val_if_fail(path[0] == '/', KEST_FALSE);
  _kest_return_val_if_fail(vtable != NULL, KEST_FALSE);
  return register_path_warning(connection, false, path, vtable, user_data);
}

kest_bool_t kest_connection_register_fallback(KestConnection *connection, const char *path,
                                              const KestObjectPathVTable *vtable, void *user_data) {
  KEST_CHECK_CONNECTION(KEST_FALSE);
  _kest_return_val_if_fail(path != NULL, KEST_FALSE);
  _kest_return_val_if_fail(path[0] == '/', KEST_FALSE);
  _kest_return_val_if_fail(vtable != NULL, KEST_FALSE);
  return register_path_warning(connection, true, path, vtable, user_data);
}

// False means that an argument was rejected or memory ran out while splitting the path. True does
// not tell whether something was registered there, as the tree's answer is not passed on.
kest_bool_t kest_connection_unregister_object_path(KestConnection *connection, const char *path) {
  KEST_CHECK_CONNECTION(KEST_FALSE);
  _kest_return_val_if_fail(path != NULL, KEST_FALSE);
  _kest_return_val_if_fail(path[0] == '/', KEST_FALSE);

  char **components = nullptr;
  if (!decompose(path, &components))
    return KEST_FALSE;
  _kest_connection_lock(connection);
  // The tree drops the connection lock itself, so there is no unlock here.
  _kest_object_tree_unregister_and_unlock(connection->objects, const_cast<const char **>(components));
  kest_free_string_array(components);
  return KEST_TRUE;
}

// True means that the lookup was made, not that it found something: *data_p is null when the path
// has no data. It is cleared first, so it is null after running out of memory too.
kest_bool_t kest_connection_get_object_path_data(KestConnection *connection, const char *path, void **data_p) {
  KEST_CHECK_CONNECTION(KEST_FALSE);
  _kest_return_val_if_fail(path != NULL, KEST_FALSE);
  _kest_return_val_if_fail(data_p != NULL, KEST_FALSE);

  *data_p = nullptr;
  char **components = nullptr;
  if (!decompose(path, &components))
    return KEST_FALSE;
  _kest_connection_lock(connection);
  *data_p = _kest_object_tree_get_user_data_unlocked(connection->objects, const_cast<const char **>(components));
  _kest_connection_unlock(connection);
  kest_free_string_array(components);
  return KEST_TRUE;
}

kest_bool_t kest_connection_list_registered(KestConnection *connection, const char *parent_path,
                                            char ***child_entries) {
  KEST_CHECK_CONNECTION(KEST_FALSE);
  _kest_return_val_if_fail(parent_path != NULL, KEST_FALSE);
  _kest_return_val_if_fail(parent_path[0] == '/', KEST_FALSE);
  _kest_return_val_if_fail(child_entries != NULL, KEST_FALSE);

  char **components = nullptr;
  if (!decompose(parent_path, &components))
    return KEST_FALSE;
  _kest_connection_lock(connection);
  // The call returns with the lock already dropped, whether it succeeds or not; only the
  // components are left to free.
  bool ok = _kest_object_tree_list_registered_and_unlock(connection->objects, const_cast<const char **>(components),
                                                         child_entries);
  kest_free_string_array(components);
  return ok;
}
