// Splitting a command line into an argument vector with shell-like
// quoting: blanks separate words, single quotes take everything literally,
// double quotes and backslashes escape as a shell does, "#" starts a
// comment and a backslash before a line feed continues the line.  Nothing
// is expanded.
#ifndef KEST_SHELL_PARSE_H
#define KEST_SHELL_PARSE_H

#include "kest/kest-errors.h"

// Splits command_line into its words, unquoted.  On success *argvp (when
// argvp is not null) receives a new null-terminated vector (free it with
// kest_free_string_array) and *argcp (when not null) its length.  A quote,
// backslash or comment left open at the end is "Unclosed quotes in command
// line", a text without words "No tokens found in command line" (both
// KEST_ERROR_INVALID_ARGS); running out of memory is KEST_ERROR_NO_MEMORY.
bool _kest_shell_parse_argv(const char *command_line, int *argcp, char ***argvp, KestError *error);

// The text one quoted word stands for: backslashes and quotes removed as a
// shell would.  A new string (free it with kest_free), or null when memory
// runs out or a quote is not closed.
char *_kest_shell_unquote(const char *quoted_string);

#endif
