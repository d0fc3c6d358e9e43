// The object tree of a connection: one node per path component, each
// possibly carrying the handler registered for its path.
//
// The tree belongs to the connection's lock: every function expects it
// held; those ending in _and_unlock release it (user code, the unregister
// and message functions, runs only after that).
#ifndef KEST_OBJECT_TREE_H
#define KEST_OBJECT_TREE_H

#include "kest/kest-connection-handlers.h"
#include "kest/foundation/threads-internal.h"

struct KestObjectSubtree {
  KestAtomic refcount;
  KestObjectSubtree *parent;  // null for the root; not referenced
  KestObjectPathUnregisterFunction unregister_function;
  // A node is registered exactly when it has a message function.
  KestObjectPathMessageFunction message_function;
  void *user_data;
  // Children sorted by name in byte order; one reference each.
  KestObjectSubtree **subtrees;
  int n_subtrees;
  int max_subtrees;  // 0, then 1, then doubling
  unsigned int invoke_as_fallback : 1;
  char name[1];  // the node's component, stored in the node
};

struct KestObjectTree {
  int refcount;
  KestConnection *connection;  // not referenced: the connection owns us
  KestObjectSubtree *root;     // named "/", a fallback without handler
};

// Splits a valid object path into its components: a new null-terminated
// array ("/" gives an empty one).  False when memory runs out.
bool _kest_decompose_path(const char *data, int len, char ***path, int *path_len);

// Null when memory runs out.
KestObjectTree *_kest_object_tree_new(KestConnection *connection);
KestObjectTree *_kest_object_tree_ref(KestObjectTree *tree);
void _kest_object_tree_unref(KestObjectTree *tree);

// Registers the handler at path (components).  Fails with NoMemory or
// with ObjectPathInUse when the path already has a handler; the tree is
// then as it was, apart from intermediate nodes, which stay.
bool _kest_object_tree_register(KestObjectTree *tree, bool fallback, const char **path,
                                const KestObjectPathVTable *vtable, void *user_data, KestError *error);
// Removes the handler registered exactly at path (a warning when there is
// none), unlocks and calls its unregister function.
void _kest_object_tree_unregister_and_unlock(KestObjectTree *tree, const char **path);
// Offers the message to the handlers of its path, most specific first,
// then answers "Introspect" by default.  *found_object tells whether a
// node was found for the path (exactly or through a fallback).  Unlocks.
KestHandlerResult _kest_object_tree_dispatch_and_unlock(KestObjectTree *tree, KestMessage *message,
                                                        bool *found_object);
// The user data of the handler registered exactly at path, or null.
void *_kest_object_tree_get_user_data_unlocked(KestObjectTree *tree, const char **path);
// A new null-terminated array of the names of the children of the node at
// parent_path (empty when there is no such node).  Unlocks.
bool _kest_object_tree_list_registered_and_unlock(KestObjectTree *tree, const char **parent_path,
                                                  char ***child_entries);
// Detaches every node, calls every unregister function and leaves the
// tree without root.  For the finalisation of the connection.
void _kest_object_tree_free_all_unlocked(KestObjectTree *tree);

#endif
