// JSON text: strings escaped, and message bodies as typed values (numbers
// as numbers, arrays as arrays, dictionaries as objects keyed by the key's
// text, structs as arrays, a variant as {"signature": ..., "value": ...}).
#ifndef KEST_TOOLS_CTL_JSON_H
#define KEST_TOOLS_CTL_JSON_H

#include <string>

#include <kest/kest.h>

namespace ctl {

// `text` as a JSON string literal (quotes included).
std::string json_string(const std::string &text);
// A JSON string, or null for a null pointer.
std::string json_string_or_null(const char *text);

// The values of the body of `message` as a JSON array.
std::string json_body(KestMessage *message);

// The value at `iter` as JSON.
std::string json_value(KestMessageIter *iter);

}  // namespace ctl

#endif
