// Message bodies written in the notation that call and emit read: the
// signature, then every value as command-line words, quoted for a shell
// where a word needs it, so that a printed reply can be given back as
// arguments.
#ifndef KEST_TOOLS_CTL_VALUE_TEXT_H
#define KEST_TOOLS_CTL_VALUE_TEXT_H

#include <string>

#include <kest/kest.h>

namespace ctl {

// "SIGNATURE WORD..." for the body of `message`; "" for an empty body.
std::string body_text(KestMessage *message);

// `text` as one shell word: bare when it holds only characters no shell
// treats specially, otherwise in single quotes.
std::string shell_word(const std::string &text);

// The shortest decimal form that reads back as exactly `value`.
std::string double_text(double value);

}  // namespace ctl

#endif
