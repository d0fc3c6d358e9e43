/* Talking to a message bus: finding its address, one shared connection per
 * bus per process (or private ones), registering with the bus, and
 * blocking wrappers around the bus's own methods.
 *
 * The addresses come from the environment, read once per process (and
 * again after kest_shutdown): KEST_SESSION_BUS_ADDRESS (default
 * "autolaunch:"), KEST_SYSTEM_BUS_ADDRESS (default: the address the
 * system bus was configured with when the library was built, by default
 * "unix:path=<localstatedir>/run/kest/system_bus_socket"), KEST_STARTER_ADDRESS with
 * KEST_STARTER_BUS_TYPE ("session" or "system") for the bus that started
 * this process.  A variable set to the empty string counts as unset. */
#ifndef KEST_BUS_H
#define KEST_BUS_H

#include <kest/kest-connection.h>
#include <kest/kest-errors.h>
#include <kest/kest-macros.h>
#include <kest/kest-types.h>

KEST_BEGIN_DECLS

/* The bus's own name, object path and interface. */
#define KEST_SERVICE_KEST "org.ostrel.Kest"
#define KEST_PATH_KEST "/org/ostrel/Kest"
#define KEST_INTERFACE_KEST "org.ostrel.Kest"

/* Flags of kest_bus_request_name. */
#define KEST_NAME_FLAG_ALLOW_REPLACEMENT 0x1
#define KEST_NAME_FLAG_REPLACE_EXISTING 0x2
#define KEST_NAME_FLAG_DO_NOT_QUEUE 0x4

/* Answers of kest_bus_request_name. */
#define KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER 1
#define KEST_REQUEST_NAME_REPLY_IN_QUEUE 2
#define KEST_REQUEST_NAME_REPLY_EXISTS 3
#define KEST_REQUEST_NAME_REPLY_ALREADY_OWNER 4

/* Answers of kest_bus_release_name. */
#define KEST_RELEASE_NAME_REPLY_RELEASED 1
#define KEST_RELEASE_NAME_REPLY_NON_EXISTENT 2
#define KEST_RELEASE_NAME_REPLY_NOT_OWNER 3

/* Answers of kest_bus_start_service_by_name. */
#define KEST_START_REPLY_SUCCESS 1
#define KEST_START_REPLY_ALREADY_RUNNING 2

typedef enum {
  KEST_BUS_SESSION = 0, /* the login session's bus */
  KEST_BUS_SYSTEM = 1,  /* the machine-wide bus */
  KEST_BUS_STARTER = 2  /* the bus that started this process by activation */
} KestBusType;

/* The shared connection to the bus of that type, opened and registered on
 * first use; the caller receives a reference.  The process exits when the
 * connection is lost.  Null with error set on failure. */
KEST_EXPORT KestConnection *kest_bus_get(KestBusType type, KestError *error);
/* A new private, registered connection to the bus of that type (the
 * caller closes it).  Null with error set on failure. */
KEST_EXPORT KestConnection *kest_bus_get_private(KestBusType type, KestError *error);

/* Sends "Hello" and remembers the unique name the bus answers.  A
 * connection that already has a unique name succeeds at once. */
KEST_EXPORT kest_bool_t kest_bus_register(KestConnection *connection, KestError *error);
/* Records unique_name (copied) for a connection registered by other
 * means; false when memory runs out. */
KEST_EXPORT kest_bool_t kest_bus_set_unique_name(KestConnection *connection, const char *unique_name);
/* The unique name, owned by the library, or null before registration. */
KEST_EXPORT const char *kest_bus_get_unique_name(KestConnection *connection);

/* The uid of the connection owning name, or (unsigned long) -1 on
 * failure. */
KEST_EXPORT unsigned long kest_bus_get_unix_user(KestConnection *connection, const char *name, KestError *error);
/* The bus's identifier (32 hexadecimal digits), a new string to free with
 * kest_free, or null. */
KEST_EXPORT char *kest_bus_get_id(KestConnection *connection, KestError *error);
/* The bus's answer (KEST_REQUEST_NAME_REPLY_*, KEST_RELEASE_NAME_REPLY_*),
 * or -1 on failure. */
KEST_EXPORT int kest_bus_request_name(KestConnection *connection, const char *name, unsigned int flags,
                                      KestError *error);
KEST_EXPORT int kest_bus_release_name(KestConnection *connection, const char *name, KestError *error);
/* False also on failure, with error set. */
KEST_EXPORT kest_bool_t kest_bus_name_has_owner(KestConnection *connection, const char *name, KestError *error);
/* *result (may be null) receives the bus's answer (KEST_START_REPLY_*). */
KEST_EXPORT kest_bool_t kest_bus_start_service_by_name(KestConnection *connection, const char *name,
                                                       uint32_t flags, uint32_t *result, KestError *error);
/* Asks the bus for the messages a match rule selects, or to stop.  With
 * error given the call waits for the answer and reports a refusal; with
 * error null the request is only queued and nothing is reported. */
KEST_EXPORT void kest_bus_add_match(KestConnection *connection, const char *rule, KestError *error);
KEST_EXPORT void kest_bus_remove_match(KestConnection *connection, const char *rule, KestError *error);

KEST_END_DECLS

#endif
