// Command-line words read as the values of a signature: basic values with
// their ranges checked, an array as its element count and the elements, a
// dictionary as its entry count and the keys and values, a struct as its
// members, a variant as its signature and value, a descriptor as a file
// name or fd:N.
#ifndef KEST_TOOLS_CTL_SIGNATURE_ARGS_H
#define KEST_TOOLS_CTL_SIGNATURE_ARGS_H

#include <string>
#include <vector>

#include <kest/kest.h>

namespace ctl {

// Appends to `message` the values that `args` give for `signature`;
// every word must be used.  Fails (ending the program) naming the word
// and what is wrong with it; words are counted from 1.
void append_arguments(KestMessage *message, const std::string &signature, const std::vector<std::string> &args);

// The length of the complete type that begins at `pos` of a valid
// signature.
size_t complete_type_length(const std::string &signature, size_t pos);

// The name of a type code, as the error lines say it ("int32").
const char *type_name(char code);

}  // namespace ctl

#endif
