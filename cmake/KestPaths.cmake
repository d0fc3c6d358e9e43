# Paths compiled into the programs, and where the install puts files.
#
# Every KEST_* directory and file below may be set at configure time
# (-DKEST_SYSCONFDIR=/etc, ...), and such a setting always wins: the
# programs use it and the install writes there (below DESTDIR, if set).
# Left empty, a setting follows the GNU install directories of
# CMAKE_INSTALL_PREFIX.  The programs carry the values of configure time;
# the files of a setting left empty are installed relative to the prefix
# given at install time (`cmake --install --prefix P` puts all of them
# under P), with the same special cases as GNUInstallDirs (/usr and / keep
# /etc and /var, /opt/NAME uses /etc/opt/NAME and /var/opt/NAME).
#
# For each directory X this module sets:
#   KEST_X                the full path compiled in and written into the
#                         generated files (configure time);
#   KEST_INSTALL_X        where install rules put X's files: relative to the
#                         install prefix, or absolute when set explicitly;
# and cmake/KestInstallDirs.cmake.in evaluates the install-time form of the
# directories that GNUInstallDirs gives special cases (sysconfdir,
# localstatedir) for the install(CODE) rules that write there.

# A directory setting: empty means "derived from the prefix".  A cached
# value equal to the derived one (left by an older tree that cached the
# derived value itself) counts as derived too.
macro(kest_directory_setting name gnu_name doc)
  set(${name} "" CACHE PATH "${doc} (empty: the install prefix's ${gnu_name})")
  if(${name} STREQUAL "" OR ${name} STREQUAL "${CMAKE_INSTALL_FULL_${gnu_name}}")
    set(${name}_EXPLICIT FALSE)
    set(${name} "${CMAKE_INSTALL_FULL_${gnu_name}}")
    set(KEST_INSTALL_${gnu_name}_DEST "${CMAKE_INSTALL_${gnu_name}}")
  else()
    set(${name}_EXPLICIT TRUE)
    set(KEST_INSTALL_${gnu_name}_DEST "${${name}}")
  endif()
endmacro()

kest_directory_setting(KEST_SYSCONFDIR SYSCONFDIR "Where kest-1/*.conf live")
kest_directory_setting(KEST_LOCALSTATEDIR LOCALSTATEDIR "Local state directory")
kest_directory_setting(KEST_DATADIR DATADIR "Shared data directory")
kest_directory_setting(KEST_BINDIR BINDIR "Where the programs are installed")
kest_directory_setting(KEST_LIBEXECDIR LIBEXECDIR "Where the launch helper is installed")

# A file or directory below one of the directories above: `name` is the
# configure-time full path, `name`_INSTALL the install-time directory
# expression that install(CODE) rules use.  An explicit setting is taken
# as it is.
macro(kest_file_setting name type base_var gnu_name relative doc)
  set(${name} "" CACHE ${type} "${doc} (empty: ${relative} below the ${gnu_name})")
  if(${name} STREQUAL "" OR ${name} STREQUAL "${${base_var}}/${relative}")
    set(${name} "${${base_var}}/${relative}")
    if(${base_var}_EXPLICIT)
      set(${name}_INSTALL "${${name}}")
    else()
      set(${name}_INSTALL "\${KEST_INSTALL_FULL_${gnu_name}}/${relative}")
    endif()
  else()
    set(${name}_INSTALL "${${name}}")
  endif()
endmacro()

kest_file_setting(KEST_SYSTEM_CONFIG_FILE FILEPATH KEST_SYSCONFDIR SYSCONFDIR kest-1/system.conf "System bus configuration")
kest_file_setting(KEST_SESSION_CONFIG_FILE FILEPATH KEST_SYSCONFDIR SYSCONFDIR kest-1/session.conf "Session bus configuration")
# Kept across reboots, so not in the run-time directory.
kest_file_setting(KEST_MACHINE_UUID_FILE FILEPATH KEST_LOCALSTATEDIR LOCALSTATEDIR lib/kest/machine-id "Machine identifier file")
set(KEST_SYSTEM_MACHINE_UUID_FILE "/etc/machine-id" CACHE FILEPATH "Operating system's machine identifier file, read when the own one is missing")
# The system bus's runtime directory holds its socket and its PID file.  It
# belongs to the bus's user and is writable by nobody else, so that no other
# user can put a socket where clients look for the system bus.
kest_file_setting(KEST_SYSTEM_RUN_DIR PATH KEST_LOCALSTATEDIR LOCALSTATEDIR run/kest "Runtime directory of the system bus")
kest_file_setting(KEST_SYSTEM_PID_FILE FILEPATH KEST_LOCALSTATEDIR LOCALSTATEDIR run/kest/system-bus.pid "PID file of the system bus")

set(KEST_SYSTEM_BUS_DEFAULT_ADDRESS "" CACHE STRING
  "Address of the system bus when none is set (empty: unix:path=<runtime directory>/system_bus_socket)")
if(KEST_SYSTEM_BUS_DEFAULT_ADDRESS STREQUAL "")
  set(KEST_SYSTEM_BUS_DEFAULT_ADDRESS "unix:path=${KEST_SYSTEM_RUN_DIR}/system_bus_socket")
endif()
# The socket unit needs the path of a plain local socket address.
if(KEST_SYSTEM_BUS_DEFAULT_ADDRESS MATCHES "^unix:path=([^,;%]+)$")
  set(KEST_SYSTEM_BUS_SOCKET_PATH "${CMAKE_MATCH_1}")
else()
  set(KEST_SYSTEM_BUS_SOCKET_PATH "")
endif()

# The account the system bus runs as, made for it alone: the launch helper
# trusts this user to start services, so no other service may share it.
set(KEST_DAEMON_USER "kestbus" CACHE STRING "User the system bus runs as")

# Service-manager files, below the install prefix unless set explicitly.
set(KEST_SYSTEMD_SYSTEM_UNIT_DIR "lib/systemd/system" CACHE PATH "Where the system bus units are installed (relative: below the install prefix)")
set(KEST_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE PATH "Where the session bus user units are installed (relative: below the install prefix)")
set(KEST_SYSUSERS_DIR "lib/sysusers.d" CACHE PATH "Where the sysusers.d entry is installed (relative: below the install prefix)")
set(KEST_TMPFILES_DIR "lib/tmpfiles.d" CACHE PATH "Where the tmpfiles.d entry is installed (relative: below the install prefix)")
option(KEST_INSTALL_SYSTEMD_UNITS "Install the service-manager units and the sysusers.d and tmpfiles.d entries" ON)

# Installed programs find libkest-1 through a RUNPATH relative to their own
# directory when the library directory is not one the linker searches by
# itself, so that a tree installed under any prefix works as it is.
list(FIND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" kest_libdir_is_system)
if(kest_libdir_is_system EQUAL -1)
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" kest_libdir_is_system)
endif()
set(KEST_INSTALL_RPATH "")
if(kest_libdir_is_system EQUAL -1)
  if(KEST_BINDIR_EXPLICIT OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(KEST_INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    file(RELATIVE_PATH kest_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set(KEST_INSTALL_RPATH "$ORIGIN/${kest_bin_to_lib}")
  endif()
endif()

# The lines every program prints under its name and version when asked for
# --version, so that all of them state the licence the same way: one text,
# written into the daemon's generated header and the tools' one.
set(KEST_COPYING_NOTICE_C [=["Copyright (C) the Kest developers.\n"                                          \
  "This is free software; see the source for copying conditions (MIT licence).\n" \
  "There is NO warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n"]=])

# Generated headers, each in a tree of its own: the library's internal one
# (generated/kest/platform/), the public version header
# (generated/include/kest/, beside kest/include on the public include path)
# and the tools' one (generated/tools/).
configure_file(${PROJECT_SOURCE_DIR}/kest/platform/build-paths.h.in ${PROJECT_BINARY_DIR}/generated/kest/platform/build-paths.h @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/kest/include/kest/kest-version.h.in ${PROJECT_BINARY_DIR}/generated/include/kest/kest-version.h @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/tools/tool-config.h.in ${PROJECT_BINARY_DIR}/generated/tools/tool-config.h @ONLY)

# The install-time directories, computed first of all install rules.
configure_file(${PROJECT_SOURCE_DIR}/cmake/KestInstallDirs.cmake.in ${PROJECT_BINARY_DIR}/KestInstallDirs.cmake @ONLY)
install(CODE "include(\"${PROJECT_BINARY_DIR}/KestInstallDirs.cmake\")")
