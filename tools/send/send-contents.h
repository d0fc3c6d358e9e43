// The contents arguments of kest-send: TYPE:VALUE, variant:TYPE:VALUE,
// array:TYPE:VALUE[,VALUE...] and dict:KEYTYPE:VALUETYPE:KEY,VALUE[,...],
// appended to a message's body.
#ifndef KEST_TOOLS_SEND_CONTENTS_H
#define KEST_TOOLS_SEND_CONTENTS_H

#include <kest/kest.h>

// Appends the one argument that `item` describes at iter.  On a bad item
// (or when memory runs out) prints the reason on standard error, naming
// the program as progname where the message has a prefix, and returns
// false; the message must then be released, not sent.
bool append_contents_arg(KestMessageIter *iter, const char *progname, const char *item);

#endif
