// kest-launch: starts a session bus daemon, leaves a babysitter behind that
// ends it with the login session, and publishes the bus on the X display and
// in a per-user session file.  Besides the C runtime it uses Xlib, and the
// public interface of libkest-1 for the machine identifier.
#ifndef KEST_TOOLS_LAUNCH_H
#define KEST_TOOLS_LAUNCH_H

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/types.h>

// Process-wide state.
extern char *machine_uuid;              // 32 hexadecimal digits, or null
extern pid_t bus_pid_to_kill;           // the daemon; 0 while unknown
extern volatile sig_atomic_t got_sighup;
extern Display *xdisplay;               // the X connection, or null
extern Atom selection_atom;
extern Atom address_atom;
extern Atom pid_atom;
// True in the babysitter process that watches the session.
extern bool in_babysitter;

// Trace line on standard error when KEST_VERBOSE is set.
void verbose(const char *format, ...) __attribute__((format(printf, 1, 2)));

// SIGTERM to the daemon, 3 seconds' grace, then SIGKILL.  Does nothing
// while the daemon's pid is not known.
void kill_bus();
// Closes the standard descriptors, kills the bus and exits.
[[noreturn]] void kill_bus_and_exit(int status);

// X11 publication (launch-x11.cpp).
// Opens the display with this program's error handlers; no atoms.
bool x11_open_display();
// Opens the display and interns the three atoms; needs machine_uuid.
bool x11_init();
// Looks up the bus published for this user and machine.  True on success,
// with *paddress null when nothing is published; *pid and *wid are filled
// when not null.  *paddress is malloc'ed.
bool x11_get_address(char **paddress, pid_t *pid, long *wid);
// Publishes the bus unless another one already is, then writes the session
// file.  On success *wid is the owner window.
bool x11_save_address(const char *address, pid_t pid, long *wid);
// Drains the pending events of xdisplay.
void x11_handle_event();

// The session file (launch-session-file.cpp).
bool write_session_file(const char *address, pid_t pid, long wid);

// The babysitter (launch-babysitter.cpp): runs in the intermediate child,
// forks the babysitter and exits.
[[noreturn]] void babysit(bool exit_with_session, pid_t child_pid, int read_bus_pid_fd);

#endif
