// Publication of the session bus on the X display: a selection named after
// the user and the machine, owned by a small input-only window that carries
// the bus address and the daemon's pid as properties.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "launch/launch.h"

Display *xdisplay = nullptr;
Atom selection_atom = None;
Atom address_atom = None;
Atom pid_atom = None;

namespace {

const char kSelectionPrefix[] = "_KEST_SESSION_BUS_SELECTION_";
const char kAddressProperty[] = "_KEST_SESSION_BUS_ADDRESS";
const char kPidProperty[] = "_KEST_SESSION_BUS_PID";

// The display went away: the session is over.
int x_io_error_handler(Display *) {
  verbose("X IO error\n");
  // In the launcher itself nothing has been reported yet, so this is a
  // failure there; for the babysitter it is the end of the session.
  kill_bus_and_exit(in_babysitter ? 0 : 1);
}

// Protocol errors (for instance a published window destroyed between two
// requests) show up as failed requests instead of ending the program.
int x_error_handler(Display *, XErrorEvent *event) {
  verbose("X error, code %d\n", (int)event->error_code);
  return 0;
}

char *get_user_name() {
  struct passwd *pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_name == nullptr)
    return nullptr;
  return strdup(pw->pw_name);
}

bool init_x_atoms() {
  if (machine_uuid == nullptr)
    return false;
  char *user = get_user_name();
  if (user == nullptr) {
    verbose("Could not determine user name\n");
    return false;
  }
  size_t len = strlen(kSelectionPrefix) + strlen(user) + 1 + strlen(machine_uuid) + 1;
  char *name = (char *)malloc(len);
  if (name == nullptr) {
    free(user);
    return false;
  }
  snprintf(name, len, "%s%s_%s", kSelectionPrefix, user, machine_uuid);
  free(user);
  selection_atom = XInternAtom(xdisplay, name, False);
  free(name);
  address_atom = XInternAtom(xdisplay, kAddressProperty, False);
  pid_atom = XInternAtom(xdisplay, kPidProperty, False);
  return selection_atom != None && address_atom != None && pid_atom != None;
}

}  // namespace

bool x11_open_display() {
  xdisplay = XOpenDisplay(nullptr);
  if (xdisplay == nullptr) {
    verbose("Could not open X display\n");
    return false;
  }
  XSetIOErrorHandler(x_io_error_handler);
  XSetErrorHandler(x_error_handler);
  verbose("Opened X display\n");
  return true;
}

bool x11_init() {
  if (!x11_open_display())
    return false;
  if (!init_x_atoms()) {
    verbose("Could not create X atoms\n");
    XCloseDisplay(xdisplay);
    xdisplay = nullptr;
    return false;
  }
  return true;
}

bool x11_get_address(char **paddress, pid_t *pid, long *wid) {
  *paddress = nullptr;
  if (pid != nullptr)
    *pid = 0;
  if (wid != nullptr)
    *wid = 0;

  Window owner = XGetSelectionOwner(xdisplay, selection_atom);
  if (owner == None)
    return true;
  if (wid != nullptr)
    *wid = (long)owner;

  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char *data = nullptr;
  int result = XGetWindowProperty(xdisplay, owner, address_atom, 0, 1024, False, XA_STRING, &type, &format,
                                  &items, &after, &data);
  if (result != Success || type != XA_STRING || format != 8 || after != 0 || data == nullptr) {
    if (data != nullptr)
      XFree(data);
    return false;
  }
  char *address = (char *)malloc(items + 1);
  if (address == nullptr) {
    XFree(data);
    return false;
  }
  memcpy(address, data, items);
  address[items] = '\0';
  XFree(data);

  if (pid != nullptr) {
    data = nullptr;
    result = XGetWindowProperty(xdisplay, owner, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                &after, &data);
    // Format 32 data comes back as longs.
    if (result == Success && type == XA_CARDINAL && format == 32 && after == 0 && items == 1 && data != nullptr)
      *pid = (pid_t)*(long *)(void *)data;
    if (data != nullptr)
      XFree(data);
  }
  *paddress = address;
  return true;
}

bool x11_save_address(const char *address, pid_t pid, long *wid) {
  Window window = None;
  XGrabServer(xdisplay);
  char *current = nullptr;
  if (x11_get_address(&current, nullptr, nullptr) && current == nullptr) {
    window = XCreateWindow(xdisplay, RootWindow(xdisplay, DefaultScreen(xdisplay)), -20, -20, 10, 10, 0,
                           CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
    if (window != None) {
      XChangeProperty(xdisplay, window, address_atom, XA_STRING, 8, PropModeReplace,
                      (const unsigned char *)address, (int)strlen(address));
      long pid32 = (long)pid;  // format 32 data is passed as longs
      XChangeProperty(xdisplay, window, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                      (const unsigned char *)&pid32, 1);
      XSetSelectionOwner(xdisplay, selection_atom, window, CurrentTime);
    }
  }
  free(current);
  XUngrabServer(xdisplay);
  XFlush(xdisplay);

  if (window == None)
    return false;
  *wid = (long)window;
  verbose("Published the bus on window %ld\n", *wid);
  return write_session_file(address, pid, *wid);
}

void x11_handle_event() {
  if (xdisplay == nullptr)
    return;
  while (XPending(xdisplay) > 0) {
    XEvent ignored;
    XNextEvent(xdisplay, &ignored);
  }
}
