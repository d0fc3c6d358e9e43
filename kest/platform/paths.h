// File name manipulation and the temporary directory.
#ifndef KEST_PATHS_H
#define KEST_PATHS_H

struct KestString;
struct KestList;

// Appends `next_component` to `dir` with exactly one '/' between them;
// when either is empty `dir` is left as it is.  False when memory runs out
// (`dir` unchanged).
bool _kest_concat_dir_and_file(KestString *dir, const KestString *next_component);
// Non-empty and beginning with '/'.
bool _kest_path_is_absolute(const KestString *path);
// Appends the directory part of `filename` to `dirname`: "/" for "/foo",
// "." for "foo" or "", "/a" for "/a//b".
bool _kest_string_get_dirname(const KestString *filename, KestString *dirname);
// Splits `dirs` at ':', trims white space, skips empty pieces, appends
// `suffix` to each and adds the newly allocated results (free them with
// kest_free) to the end of *dir_list.  On failure nothing is added.
bool _kest_split_paths_and_append(const KestString *dirs, const char *suffix, KestList **dir_list);
// TMPDIR, TMP or TEMP (the first one set and not empty), else "/tmp";
// chosen once.
const char *_kest_get_tmpdir();

#endif
