# Install-time paths compiled into the programs.  Each one can be set at
# configure time; the test suite never relies on the installed files.

set(KEST_SYSCONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}" CACHE PATH "Where kest-1/*.conf live")
set(KEST_SYSTEM_CONFIG_FILE "${KEST_SYSCONFDIR}/kest-1/system.conf" CACHE FILEPATH "System bus configuration")
set(KEST_SESSION_CONFIG_FILE "${KEST_SYSCONFDIR}/kest-1/session.conf" CACHE FILEPATH "Session bus configuration")
set(KEST_SYSTEM_MACHINE_UUID_FILE "/etc/machine-id" CACHE FILEPATH "Operating system's machine identifier file, read when the own one is missing")
set(KEST_LOCALSTATEDIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}" CACHE PATH "Local state directory")
# Kept across reboots, so not in the run-time directory.
set(KEST_MACHINE_UUID_FILE "${KEST_LOCALSTATEDIR}/lib/kest/machine-id" CACHE FILEPATH "Machine identifier file")
set(KEST_DATADIR "${CMAKE_INSTALL_FULL_DATADIR}" CACHE PATH "Shared data directory")
set(KEST_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}" CACHE PATH "Where the programs are installed")
set(KEST_LIBEXECDIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}" CACHE PATH "Where the launch helper is installed")
set(KEST_SYSTEM_BUS_DEFAULT_ADDRESS "unix:path=/tmp/kest_system_bus_socket" CACHE STRING "Address of the system bus when none is set")

configure_file(${PROJECT_SOURCE_DIR}/kest/build-paths.h.in ${PROJECT_BINARY_DIR}/generated/kest/build-paths.h @ONLY)
