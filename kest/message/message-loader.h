// The message loader: cuts complete, validated messages off the byte
// stream received from a peer and hands each one the descriptors that
// arrived with it, in arrival order.  The first defect found ends the
// stream for good; the reason is kept for the transport.
#ifndef KEST_MESSAGE_LOADER_H
#define KEST_MESSAGE_LOADER_H

#include "kest/foundation/list.h"
#include "kest/message/message.h"
#include "kest/foundation/string-buffer.h"
#include "kest/wire/validate.h"

// The most descriptors a loader can be asked to make room for: a quarter
// of the maximum message length.
inline constexpr int KEST_MESSAGE_LOADER_MAX_UNIX_FDS = KEST_MAXIMUM_MESSAGE_LENGTH / 4;
// Default room for received descriptors.
inline constexpr int KEST_MESSAGE_LOADER_DEFAULT_MAX_UNIX_FDS = 1024;

struct KestMessageLoader {
  int refcount;
  // Received bytes not yet made into messages.
  KestString data;
  // The body of a large message, read straight into a buffer of its final
  // size once its header is in `data` (which then holds just that header
  // and what follows the body): body_len_wanted bytes, or -1 while no body
  // is read so.  Bytes read beyond the body go back to `data`.
  KestString body;
  int body_len_wanted;
  // Complete messages, oldest first.
  KestList *messages;
  long max_message_size;
  long max_message_unix_fds;
  KestValidity corruption_reason;
  unsigned int corrupted : 1;
  // The transport holds the buffer for filling.
  unsigned int buffer_outstanding : 1;
  // The transport holds the descriptor area for filling.
  unsigned int unix_fds_outstanding : 1;
  // Received descriptors not yet given to a message.
  int *unix_fds;
  unsigned n_unix_fds_allocated;
  unsigned n_unix_fds;
};

KestMessageLoader *_kest_message_loader_new();
KestMessageLoader *_kest_message_loader_ref(KestMessageLoader *loader);
void _kest_message_loader_unref(KestMessageLoader *loader);

// Lends the receive buffer (that of the large body being read, while there
// is one); append what was read and give it back.
void _kest_message_loader_get_buffer(KestMessageLoader *loader, KestString **buffer);
void _kest_message_loader_return_buffer(KestMessageLoader *loader, KestString *buffer, int bytes_read);
// What the next read should ask for: `usual`; or while a large body is
// read on its own (into a buffer with room for all of it), what it still
// lacks, but at most `budget`.
int _kest_message_loader_get_read_size(KestMessageLoader *loader, int budget, int usual);

// Lends the free part of the descriptor array (grown to the maximum
// first; false when it cannot grow); n_fds descriptors stored there are
// given back with return.
// (Inline: every read asks; growing the array is out of line.)
bool _kest_message_loader_grow_unix_fds(KestMessageLoader *loader);
inline bool _kest_message_loader_get_unix_fds(KestMessageLoader *loader, int **fds, unsigned *n_fds) {
  if (long(loader->n_unix_fds_allocated) < loader->max_message_unix_fds && !_kest_message_loader_grow_unix_fds(loader))
    return false;
  *fds = loader->unix_fds + loader->n_unix_fds;
  *n_fds = loader->n_unix_fds_allocated - loader->n_unix_fds;
  loader->unix_fds_outstanding = 1;
  return true;
}
inline void _kest_message_loader_return_unix_fds(KestMessageLoader *loader, int *, unsigned n_fds) {
  // Never count more than the room that was lent.
  unsigned room = loader->n_unix_fds_allocated - loader->n_unix_fds;
  loader->n_unix_fds += n_fds < room ? n_fds : room;
  loader->unix_fds_outstanding = 0;
}

// Cuts every complete message off the buffer.  False only when memory ran
// out: the bytes and descriptors of the message that failed are still
// held, and the call can be repeated.  Corruption is reported through
// _kest_message_loader_get_is_corrupted.
// (Inline: most calls find less than a fixed header and no body being
// read on its own, with nothing to load and nothing to start.)
bool _kest_message_loader_queue_messages_slow(KestMessageLoader *loader);
inline bool _kest_message_loader_queue_messages(KestMessageLoader *loader) {
  if (loader->body_len_wanted < 0 &&
      (loader->corrupted || _kest_string_get_length(&loader->data) < KEST_HEADER_FIELDS_ARRAY_OFFSET))
    return true;
  return _kest_message_loader_queue_messages_slow(loader);
}

// The oldest queued message, still queued; or null.
inline KestMessage *_kest_message_loader_peek_message(KestMessageLoader *loader) {
  return loader->messages == nullptr ? nullptr : static_cast<KestMessage *>(loader->messages->data);
}
// The oldest queued message, removed; the caller owns its reference.
KestMessage *_kest_message_loader_pop_message(KestMessageLoader *loader);
KestList *_kest_message_loader_pop_message_link(KestMessageLoader *loader);
// Puts a popped link back at the front.
void _kest_message_loader_putback_message_link(KestMessageLoader *loader, KestList *link);

inline bool _kest_message_loader_get_is_corrupted(KestMessageLoader *loader) { return loader->corrupted; }
KestValidity _kest_message_loader_get_corruption_reason(KestMessageLoader *loader);

// Values above the maximum message length are stored as that maximum.
void _kest_message_loader_set_max_message_size(KestMessageLoader *loader, long size);
long _kest_message_loader_get_max_message_size(KestMessageLoader *loader);
// Values above KEST_MESSAGE_LOADER_MAX_UNIX_FDS are stored as that.
void _kest_message_loader_set_max_message_unix_fds(KestMessageLoader *loader, long n);
long _kest_message_loader_get_max_message_unix_fds(KestMessageLoader *loader);

#endif
