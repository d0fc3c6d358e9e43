// Where the configuration files and the service description directories
// are by default.
#ifndef KEST_STANDARD_DIRS_H
#define KEST_STANDARD_DIRS_H

struct KestString;
struct KestList;

bool _kest_append_system_config_file(KestString *str);
bool _kest_append_session_config_file(KestString *str);

// Add the session or system service directories, in search order, to
// *dirs as newly allocated strings.  On failure nothing is added.
bool _kest_get_standard_session_servicedirs(KestList **dirs);
bool _kest_get_standard_system_servicedirs(KestList **dirs);

#endif
