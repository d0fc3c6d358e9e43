// The object tree: registration, lookup with fallbacks, dispatch to the
// handlers of a path, and the default answer to "Introspect".
#include "kest/connection/object-tree.h"

#include <cstring>

#include "kest/connection/connection.h"
#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"
#include "kest/kest-message-args.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"

namespace {

// Keeps the handlers of a connection in a tree with one node per path component and routes
// messages through it. Registration walks down from the root and adds missing nodes; dispatch
// walks the same way, collects the matching node and the fallbacks above it, and calls their
// functions in turn until one gives an answer. The connection's lock guards the nodes, but
// dispatch and unregistration release it around application functions, so nodes carry a reference
// count and dispatch reads a handler afresh just before calling it. An introspection call that no
// handler takes gets a built-in XML listing of child nodes.
constexpr char introspect_doctype[] =
    "<!DOCTYPE node PUBLIC \"-//ostrel//DTD KEST Object Introspection 1.0//EN\"\n"
    "\"http://www.ostrel.org/standards/kest/1.0/introspect.dtd\">\n";

// The caller owns the single reference of the new node. Zeroed memory means no parent, no children
// and no fallback flag until someone sets them.
KestObjectSubtree *subtree_new(const char *name, const KestObjectPathVTable *vtable, void *user_data) {
  size_t len = strlen(name);
  // The structure already holds one byte of name, so adding len leaves room for the terminating
  // zero: for "abc", three bytes are added and four are copied.
  auto *subtree = static_cast<KestObjectSubtree *>(kest_malloc0(sizeof(KestObjectSubtree) + len));
  if (subtree == nullptr)
    return nullptr;
  memcpy(subtree->name, name, len + 1);
  subtree->refcount.value = 1;
  if (vtable != nullptr) {
    subtree->unregister_function = vtable->unregister_function;
    subtree->message_function = vtable->message_function;
  }
  subtree->user_data = user_data;
  return subtree;
}

KestObjectSubtree *subtree_ref(KestObjectSubtree *subtree) {
  _kest_atomic_inc(&subtree->refcount);
  return subtree;
}

void subtree_unref(KestObjectSubtree *subtree) {
  // The atomic decrement returns the count from before, so 1 means that this was the last
  // reference.
  if (_kest_atomic_dec(&subtree->refcount) != 1)
    return;
  // Only nodes without handler are released; children still attached
  // (a branch that a failed registration created) go with their parent.
  for (int i = 0; i < subtree->n_subtrees; ++i) {
    // A child with another reference survives its parent, and its parent pointer would then lead
    // to freed memory.
    subtree->subtrees[i]->parent = nullptr;
    subtree_unref(subtree->subtrees[i]);
  }
  kest_free(subtree->subtrees);
  kest_free(subtree);
}

// Binary search of the sorted children; *index_p receives the position
// of the match or the position at which the name would be inserted.
bool find_child(KestObjectSubtree *subtree, const char *name, int *index_p) {
  // Names before lo sort below the wanted name and names from hi on sort above it, so lo is the
  // insertion point once the two meet. With children "a", "c", "e", a search for "d" compares with
  // "c", then with "e", and ends at 2.
  int lo = 0;
  int hi = subtree->n_subtrees;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    int cmp = strcmp(name, subtree->subtrees[mid]->name);
    if (cmp == 0) {
      *index_p = mid;
      return true;
    }
    if (cmp < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  *index_p = lo;
  return false;
}

// The index must come from find_child on the same parent with no change in between, or the order
// that the binary search relies on is lost. On success the caller's reference passes to the
// parent; on false the caller still owns the child.
bool insert_child(KestObjectSubtree *parent, int index, KestObjectSubtree *child) {
  if (parent->n_subtrees == parent->max_subtrees) {
    int new_max = parent->max_subtrees == 0 ? 1 : parent->max_subtrees * 2;
    auto *grown = static_cast<KestObjectSubtree **>(
        kest_realloc(parent->subtrees, sizeof(KestObjectSubtree *) * static_cast<size_t>(new_max)));
    // The result is checked before it is stored, so a failed allocation does not overwrite the
    // parent's pointer to its present array.
    if (grown == nullptr)
      return false;
    parent->subtrees = grown;
    parent->max_subtrees = new_max;
  }
  // Opens a gap at index: with 3 children and index 1, two pointers move up; with index 3, none
  // do.
  memmove(&parent->subtrees[index + 1], &parent->subtrees[index],
          sizeof(KestObjectSubtree *) * static_cast<size_t>(parent->n_subtrees - index));
  parent->subtrees[index] = child;
  parent->n_subtrees += 1;
  child->parent = parent;
  return true;
}

// The parent's reference passes to the caller, who has to drop it; the count is not lowered here.
void remove_child(KestObjectSubtree *parent, int index) {
  KestObjectSubtree *child = parent->subtrees[index];
  memmove(&parent->subtrees[index], &parent->subtrees[index + 1],
          sizeof(KestObjectSubtree *) * static_cast<size_t>(parent->n_subtrees - index - 1));
  parent->n_subtrees -= 1;
  parent->subtrees[parent->n_subtrees] = nullptr;
  child->parent = nullptr;
  // A node without children holds no array, so that removing what was
  // added leaves the node as it was.
  if (parent->n_subtrees == 0) {
    kest_free(parent->subtrees);
    parent->subtrees = nullptr;
    parent->max_subtrees = 0;
  }
}

// Without exact_match: the node at exactly path, or null.  With it (the
// handler lookup): the deepest node on the way that answers for the path,
// that is the node itself (*exact_match true) or the nearest fallback
// above it (false); null when there is none.  index_in_parent receives the
// position of the last node found in its parent.
KestObjectSubtree *find_subtree_recurse(KestObjectSubtree *subtree, const char **path, int *index_in_parent,
                                        bool *exact_match) {
  // The end of the path counts as an exact match even if the node has no handler, so callers must
  // still test message_function.
  if (path[0] == nullptr) {
    if (exact_match != nullptr)
      *exact_match = true;
    return subtree;
  }
  int index;
  if (find_child(subtree, path[0], &index)) {
    if (index_in_parent != nullptr)
      *index_in_parent = index;
    KestObjectSubtree *found =
        find_subtree_recurse(subtree->subtrees[index], path + 1, index_in_parent, exact_match);
    // A miss further down turns into the nearest fallback while the recursion returns. With a
    // fallback at /a and a plain node /a/b, a lookup of /a/b/c yields null at b, and the level of
    // a replaces that with a and sets *exact_match to false.
    if (found == nullptr && exact_match != nullptr && subtree->invoke_as_fallback) {
      *exact_match = false;
      return subtree;
    }
    return found;
  }
  if (exact_match != nullptr && subtree->invoke_as_fallback) {
    *exact_match = false;
    return subtree;
  }
  return nullptr;
}

KestObjectSubtree *find_subtree(KestObjectTree *tree, const char **path, int *index_in_parent) {
  if (tree->root == nullptr)
    return nullptr;
  return find_subtree_recurse(tree->root, path, index_in_parent, nullptr);
}

KestObjectSubtree *find_handler(KestObjectTree *tree, const char **path, bool *exact_match) {
  *exact_match = false;
  if (tree->root == nullptr)
    return nullptr;
  return find_subtree_recurse(tree->root, path, nullptr, exact_match);
}

// "/" for no components, else "/a/b".  False when memory runs out.
bool flatten_path(const char **path, KestString *out) {
  if (path[0] == nullptr)
    return _kest_string_append_byte(out, '/');
  for (int i = 0; path[i] != nullptr; ++i) {
    if (!_kest_string_append_byte(out, '/') || !_kest_string_append(out, path[i]))
      return false;
  }
  return true;
}

// Building the path text needs memory itself. If that fails, the error is still set, with a fixed
// text in place of the path.
void set_path_in_use(KestError *error, const char **path) {
  KestString flat;
  bool have_flat = _kest_string_init(&flat);
  if (have_flat && !flatten_path(path, &flat)) {
    // Freed here because clearing have_flat skips the release at the end.
    _kest_string_free(&flat);
    have_flat = false;
  }
  kest_set_error(error, KEST_ERROR_OBJECT_PATH_IN_USE, "A handler is already registered for %s",
                 have_flat ? _kest_string_get_const_data(&flat) : "(cannot represent path: out of memory!)");
  if (have_flat)
    _kest_string_free(&flat);
}

// Answers "Introspect" with the children of the node at path.  Unlocks.
KestHandlerResult handle_default_introspect_and_unlock(KestObjectTree *tree, KestMessage *message,
                                                       const char **path) {
  KestConnection *connection = tree->connection;
  if (!kest_message_is_method_call(message, KEST_INTERFACE_INTROSPECTABLE, "Introspect")) {
    _kest_connection_unlock(connection);
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  KestString xml;
  if (!_kest_string_init(&xml)) {
    _kest_connection_unlock(connection);
    return KEST_HANDLER_RESULT_NEED_MEMORY;
  }
  // ok turns false at the first failed append and the && chains then skip the rest, so a single
  // test further down covers the whole text.
  bool ok = _kest_string_append(&xml, introspect_doctype) && _kest_string_append(&xml, "<node>\n");
  KestObjectSubtree *node = find_subtree(tree, path, nullptr);
  // A path without a node still gets a reply, with an empty node element.
  if (node != nullptr) {
    for (int i = 0; ok && i < node->n_subtrees; ++i)
      ok = _kest_string_append_printf(&xml, "  <node name=\"%s\"/>\n", node->subtrees[i]->name);
  }
  ok = ok && _kest_string_append(&xml, "</node>\n");

  KestMessage *reply = ok ? kest_message_new_method_return(message) : nullptr;
  const char *text = _kest_string_get_const_data(&xml);
  // text points into xml, so the string may be freed only after the argument has been appended.
  if (reply != nullptr && !kest_message_append_args(reply, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID)) {
    kest_message_unref(reply);
    reply = nullptr;
  }
  _kest_string_free(&xml);
  if (reply == nullptr) {
    _kest_connection_unlock(connection);
    return KEST_HANDLER_RESULT_NEED_MEMORY;
  }
  bool sent = _kest_connection_send_and_unlock(connection, reply, nullptr);
  kest_message_unref(reply);
  return sent ? KEST_HANDLER_RESULT_HANDLED : KEST_HANDLER_RESULT_NEED_MEMORY;
}

// Children go before their parent, the last one first, which spares remove_child any shifting.
// Each child is detached before its unregister function runs.
void free_subtree_recurse(KestConnection *connection, KestObjectSubtree *subtree) {
  while (subtree->n_subtrees > 0) {
    KestObjectSubtree *child = subtree->subtrees[subtree->n_subtrees - 1];
    remove_child(subtree, subtree->n_subtrees - 1);
    free_subtree_recurse(connection, child);
  }
  if (subtree->unregister_function != nullptr)
    subtree->unregister_function(connection, subtree->user_data);
  // A dispatch in progress may still hold a reference to this node; the null message_function
  // makes it pass the node over.
  subtree->unregister_function = nullptr;
  subtree->message_function = nullptr;
  subtree->user_data = nullptr;
  subtree_unref(subtree);
}

}  // namespace

// Expects a path that starts with "/" and has no empty components. For "/a/b" two slashes give two
// components: the first scan covers position 1, the next starts at 3 and stops at len 4, giving
// "a", "b" and the terminating null.
bool _kest_decompose_path(const char *data, int len, char ***path, int *path_len) {
  int n_components = 0;
  for (int i = 0; i < len; ++i) {
    if (data[i] == '/')
      n_components += 1;
  }
  // The lone "/" was counted as one component above, although the root has none.
  if (len <= 1)
    n_components = 0;

  // The extra zeroed entry ends the array. As the unfilled entries are null too, a partly filled
  // array can be released as a string array when a component fails.
  auto **retval = static_cast<char **>(kest_malloc0(sizeof(char *) * static_cast<size_t>(n_components + 1)));
  if (retval == nullptr)
    return false;

  int start = 1;  // after the leading "/"
  for (int j = 0; j < n_components; ++j) {
    int end = start;
    while (end < len && data[end] != '/')
      end += 1;
    auto *component = static_cast<char *>(kest_malloc(static_cast<size_t>(end - start + 1)));
    if (component == nullptr) {
      kest_free_string_array(retval);
      return false;
    }
    memcpy(component, data + start, static_cast<size_t>(end - start));
    component[end - start] = '\0';
    retval[j] = component;
    start = end + 1;
  }

  *path = retval;
  if (path_len != nullptr)
    *path_len = n_components;
  return true;
}

KestObjectTree *_kest_object_tree_new(KestConnection *connection) {
  auto *tree = static_cast<KestObjectTree *>(kest_malloc0(sizeof(KestObjectTree)));
  if (tree == nullptr)
    return nullptr;
  tree->root = subtree_new("/", nullptr, nullptr);
  if (tree->root == nullptr) {
    kest_free(tree);
    return nullptr;
  }
  // A lookup that matches nothing therefore ends at the root and not at null. Registering at "/"
  // overwrites this flag with the caller's choice.
  tree->root->invoke_as_fallback = true;
  tree->refcount = 1;
  tree->connection = connection;
  return tree;
}

KestObjectTree *_kest_object_tree_ref(KestObjectTree *tree) {
  tree->refcount += 1;
  return tree;
}

// The count is a plain integer, so the connection's lock has to protect it. Dropping the last
// reference runs the unregister functions of whatever is still registered.
void _kest_object_tree_unref(KestObjectTree *tree) {
  tree->refcount -= 1;
  if (tree->refcount > 0)
    return;
  _kest_object_tree_free_all_unlocked(tree);
  kest_free(tree);
}

// The handler is written only after the whole walk has succeeded and the path has proved free. A
// vtable with a null message_function would leave the node counting as unregistered.
bool _kest_object_tree_register(KestObjectTree *tree, bool fallback, const char **path,
                                const KestObjectPathVTable *vtable, void *user_data, KestError *error) {
  if (tree->root == nullptr) {
    kest_set_error(error, KEST_ERROR_NO_MEMORY, "%s", _kest_no_memory_message);
    return false;
  }

  // Walk down, creating what is missing.  A registration that runs out of
  // memory takes the nodes it created away again, so that a failed call
  // leaves no trace (an empty node would show up in listings).
  KestObjectSubtree *node = tree->root;
  KestObjectSubtree *first_created = nullptr;
  int first_created_index = 0;
  for (int i = 0; path[i] != nullptr; ++i) {
    int index;
    if (find_child(node, path[i], &index)) {
      node = node->subtrees[index];
      continue;
    }
    KestObjectSubtree *child = subtree_new(path[i], nullptr, nullptr);
    if (child == nullptr || !insert_child(node, index, child)) {
      if (child != nullptr)
        subtree_unref(child);
      if (first_created != nullptr) {
        // Later nodes were added below first_created, so its index in its parent still holds and
        // one removal takes the whole new branch. If /a exists and /a/b/c/d fails at d, removing b
        // takes c with it.
        remove_child(first_created->parent, first_created_index);
        subtree_unref(first_created);
      }
      kest_set_error(error, KEST_ERROR_NO_MEMORY, "%s", _kest_no_memory_message);
      return false;
    }
    if (first_created == nullptr) {
      first_created = child;
      first_created_index = index;
    }
    node = child;
  }

  // Only a node that existed before can have a handler, so there are no new nodes to take back
  // here.
  if (node->message_function != nullptr) {
    set_path_in_use(error, path);
    return false;
  }

  node->message_function = vtable->message_function;
  node->unregister_function = vtable->unregister_function;
  node->user_data = user_data;
  node->invoke_as_fallback = fallback;
  return true;
}

void _kest_object_tree_unregister_and_unlock(KestObjectTree *tree, const char **path) {
  KestConnection *connection = tree->connection;
  int index_in_parent = 0;
  KestObjectSubtree *subtree = find_subtree(tree, path, &index_in_parent);

  KestObjectPathUnregisterFunction unregister_function = nullptr;
  void *user_data = nullptr;
  // Function and data are copied out before the fields are cleared, since they are needed after
  // the lock is released and the node may be gone by then.
  if (subtree != nullptr && subtree->message_function != nullptr) {
    unregister_function = subtree->unregister_function;
    user_data = subtree->user_data;
    subtree->message_function = nullptr;
    subtree->unregister_function = nullptr;
    subtree->user_data = nullptr;
    // A node with children stays as a plain step on the way, or the handlers below it could no
    // longer be reached. The root has no parent and stays as well.
    if (subtree->parent != nullptr && subtree->n_subtrees == 0) {
      remove_child(subtree->parent, index_in_parent);
      subtree_unref(subtree);
    }
  } else {
    _kest_warn("Attempted to unregister path (path[0] = %s path[1] = %s) which isn't registered\n",
               path[0] != nullptr ? path[0] : "null",
               path[0] != nullptr && path[1] != nullptr ? path[1] : "null");
  }

  // The unregister function may drop the application's last reference to the connection; this one
  // keeps it valid until the function has returned.
  _kest_connection_ref_unlocked(connection);
  _kest_connection_unlock(connection);
  if (unregister_function != nullptr)
    unregister_function(connection, user_data);
  kest_connection_unref(connection);
}

KestHandlerResult _kest_object_tree_dispatch_and_unlock(KestObjectTree *tree, KestMessage *message,
                                                        bool *found_object) {
  KestConnection *connection = tree->connection;
  if (found_object != nullptr)
    *found_object = false;

  char **path = nullptr;
  if (!kest_message_get_path_decomposed(message, &path)) {
    _kest_connection_unlock(connection);
    return KEST_HANDLER_RESULT_NEED_MEMORY;
  }
  if (path == nullptr) {
    _kest_connection_unlock(connection);
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  const char **cpath = const_cast<const char **>(path);

  bool exact_match = false;
  KestObjectSubtree *subtree = find_handler(tree, cpath, &exact_match);
  if (found_object != nullptr)
    *found_object = subtree != nullptr;

  // The nodes to offer the message to, most specific first: the node found
  // (if it answers for the path) and every fallback above it.
  int depth = 0;
  // Counts the nodes up to and including the root, an upper bound for the array, as nodes without
  // a suitable handler are left out below.
  for (KestObjectSubtree *walk = subtree; walk != nullptr; walk = walk->parent)
    depth += 1;
  KestObjectSubtree **handlers = nullptr;
  int n_handlers = 0;
  if (depth > 0) {
    handlers = static_cast<KestObjectSubtree **>(kest_malloc(sizeof(KestObjectSubtree *) * static_cast<size_t>(depth)));
    if (handlers == nullptr) {
      _kest_connection_unlock(connection);
      kest_free_string_array(path);
      return KEST_HANDLER_RESULT_NEED_MEMORY;
    }
    // An exact match answers without the fallback flag, while nodes above need it. With a fallback
    // at /a and a plain handler at /a/b, a message for /a/b goes to b and then a, and one for
    // /a/b/c skips b.
    if (subtree->message_function != nullptr && (exact_match || subtree->invoke_as_fallback))
      handlers[n_handlers++] = subtree_ref(subtree);
    for (KestObjectSubtree *walk = subtree->parent; walk != nullptr; walk = walk->parent) {
      if (walk->message_function != nullptr && walk->invoke_as_fallback)
        handlers[n_handlers++] = subtree_ref(walk);
    }
  }

  KestHandlerResult result = KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  // Any other result ends the round, including a handler that reports a lack of memory.
  for (int i = 0; i < n_handlers && result == KEST_HANDLER_RESULT_NOT_YET_HANDLED; ++i) {
    // A handler run before this one may have unregistered it.
    KestObjectPathMessageFunction function = handlers[i]->message_function;
    if (function == nullptr)
      continue;
    // Read together with the function while the lock is held, because another thread may change
    // the node as soon as it is released.
    void *user_data = handlers[i]->user_data;
    _kest_connection_unlock(connection);
    result = function(connection, message, user_data);
    _kest_connection_lock(connection);
  }

  if (result == KEST_HANDLER_RESULT_NOT_YET_HANDLED)
    result = handle_default_introspect_and_unlock(tree, message, cpath);
  else
    _kest_connection_unlock(connection);

  // The references kept unregistered nodes alive during the loop; such nodes are freed here. The
  // count is atomic, so this works without the lock.
  for (int i = 0; i < n_handlers; ++i)
    subtree_unref(handlers[i]);
  kest_free(handlers);
  kest_free_string_array(path);
  return result;
}

// The lookup may return a fallback above the path, whose data belongs to another path, hence the
// test of exact_match.
void *_kest_object_tree_get_user_data_unlocked(KestObjectTree *tree, const char **path) {
  bool exact_match = false;
  KestObjectSubtree *subtree = find_handler(tree, path, &exact_match);
  if (subtree == nullptr || !exact_match || subtree->message_function == nullptr)
    return nullptr;
  return subtree->user_data;
}

bool _kest_object_tree_list_registered_and_unlock(KestObjectTree *tree, const char **parent_path,
                                                  char ***child_entries) {
  KestConnection *connection = tree->connection;
  KestObjectSubtree *subtree = find_subtree(tree, parent_path, nullptr);
  // A missing node counts as one without children and gives an array that holds just the
  // terminating null.
  int n = subtree != nullptr ? subtree->n_subtrees : 0;
  auto **entries = static_cast<char **>(kest_malloc0(sizeof(char *) * static_cast<size_t>(n + 1)));
  bool ok = entries != nullptr;
  for (int i = 0; ok && i < n; ++i) {
    // The names are copied under the lock because they live inside nodes that may be freed once it
    // is released.
    entries[i] = _kest_strdup(subtree->subtrees[i]->name);
    ok = entries[i] != nullptr;
  }
  _kest_connection_unlock(connection);
  if (!ok) {
    kest_free_string_array(entries);
    return false;
  }
  *child_entries = entries;
  return true;
}

void _kest_object_tree_free_all_unlocked(KestObjectTree *tree) {
  KestObjectSubtree *root = tree->root;
  if (root == nullptr)
    return;
  // Cutting off the root first means that unregister functions calling back into the tree find it
  // empty and cannot register anything new.
  tree->root = nullptr;
  free_subtree_recurse(tree->connection, root);
}
