// The text form in which the tools print messages: a header line, then one
// line per basic value, with containers shown as indented blocks.
// Everything goes to standard output, flushed after each message.
#ifndef KEST_TOOLS_MESSAGE_PRINTER_H
#define KEST_TOOLS_MESSAGE_PRINTER_H

#include <kest/kest.h>

// "method call", "method return", "error", "signal" or
// "(unknown message type)".
const char *type_to_name(int message_type);

// Prints one message.  With literal false: the header line and every
// argument in typed form; with literal true: no header and no
// indentation, only the arguments one per line, strings, object paths and
// signatures as bare text.
void print_message(KestMessage *message, kest_bool_t literal);

// Prints the value at the iterator's position and every value after it at
// the same level, indented by depth levels (not at all in literal form);
// the iterator ends up past the last value.
void print_iter(KestMessageIter *iter, kest_bool_t literal, int depth);

#endif
