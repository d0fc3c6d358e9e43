/* The error holder filled by failing operations. */
#ifndef KEST_ERRORS_H
#define KEST_ERRORS_H

#include <kest/kest-macros.h>
#include <kest/kest-types.h>

KEST_BEGIN_DECLS

typedef struct KestError KestError;

/* Allocated by the caller and initialised with kest_error_init().  An
 * error is set exactly when name is not null; a set error must be freed
 * with kest_error_free(). */
struct KestError {
  const char *name;
  const char *message;
  unsigned int dummy1 : 1;
  unsigned int dummy2 : 1;
  unsigned int dummy3 : 1;
  unsigned int dummy4 : 1;
  unsigned int dummy5 : 1;
  void *padding1;
};

#define KEST_ERROR_INIT { NULL, NULL, 1, 0, 0, 0, 0, NULL }

KEST_EXPORT void kest_error_init(KestError *error);
KEST_EXPORT void kest_error_free(KestError *error);
KEST_EXPORT void kest_set_error(KestError *error, const char *name, const char *format, ...)
    KEST_GNUC_PRINTF(3, 4);
KEST_EXPORT void kest_set_error_const(KestError *error, const char *name, const char *message);
KEST_EXPORT void kest_move_error(KestError *src, KestError *dest);
KEST_EXPORT kest_bool_t kest_error_has_name(const KestError *error, const char *name);
KEST_EXPORT kest_bool_t kest_error_is_set(const KestError *error);

/* The error names the system raises. */
#define KEST_ERROR_FAILED "org.ostrel.Kest.Error.Failed"
#define KEST_ERROR_NO_MEMORY "org.ostrel.Kest.Error.NoMemory"
#define KEST_ERROR_IO_ERROR "org.ostrel.Kest.Error.IOError"
#define KEST_ERROR_BAD_ADDRESS "org.ostrel.Kest.Error.BadAddress"
#define KEST_ERROR_NOT_SUPPORTED "org.ostrel.Kest.Error.NotSupported"
#define KEST_ERROR_LIMITS_EXCEEDED "org.ostrel.Kest.Error.LimitsExceeded"
#define KEST_ERROR_ACCESS_DENIED "org.ostrel.Kest.Error.AccessDenied"
#define KEST_ERROR_AUTH_FAILED "org.ostrel.Kest.Error.AuthFailed"
#define KEST_ERROR_NO_SERVER "org.ostrel.Kest.Error.NoServer"
#define KEST_ERROR_TIMEOUT "org.ostrel.Kest.Error.Timeout"
#define KEST_ERROR_NO_NETWORK "org.ostrel.Kest.Error.NoNetwork"
#define KEST_ERROR_ADDRESS_IN_USE "org.ostrel.Kest.Error.AddressInUse"
#define KEST_ERROR_DISCONNECTED "org.ostrel.Kest.Error.Disconnected"
#define KEST_ERROR_INVALID_ARGS "org.ostrel.Kest.Error.InvalidArgs"
#define KEST_ERROR_NO_REPLY "org.ostrel.Kest.Error.NoReply"
#define KEST_ERROR_FILE_NOT_FOUND "org.ostrel.Kest.Error.FileNotFound"
#define KEST_ERROR_FILE_EXISTS "org.ostrel.Kest.Error.FileExists"
#define KEST_ERROR_OBJECT_PATH_IN_USE "org.ostrel.Kest.Error.ObjectPathInUse"
#define KEST_ERROR_UNKNOWN_METHOD "org.ostrel.Kest.Error.UnknownMethod"
#define KEST_ERROR_UNKNOWN_OBJECT "org.ostrel.Kest.Error.UnknownObject"
#define KEST_ERROR_UNKNOWN_INTERFACE "org.ostrel.Kest.Error.UnknownInterface"
#define KEST_ERROR_INVALID_SIGNATURE "org.ostrel.Kest.Error.InvalidSignature"
#define KEST_ERROR_INCONSISTENT_MESSAGE "org.ostrel.Kest.Error.InconsistentMessage"
#define KEST_ERROR_INVALID_FILE_CONTENT "org.ostrel.Kest.Error.InvalidFileContent"
#define KEST_ERROR_NAME_HAS_NO_OWNER "org.ostrel.Kest.Error.NameHasNoOwner"
#define KEST_ERROR_SERVICE_UNKNOWN "org.ostrel.Kest.Error.ServiceUnknown"
#define KEST_ERROR_TIMED_OUT "org.ostrel.Kest.Error.TimedOut"
#define KEST_ERROR_MATCH_RULE_INVALID "org.ostrel.Kest.Error.MatchRuleInvalid"
#define KEST_ERROR_MATCH_RULE_NOT_FOUND "org.ostrel.Kest.Error.MatchRuleNotFound"
#define KEST_ERROR_UNIX_PROCESS_ID_UNKNOWN "org.ostrel.Kest.Error.UnixProcessIdUnknown"
#define KEST_ERROR_ADT_AUDIT_DATA_UNKNOWN "org.ostrel.Kest.Error.AdtAuditDataUnknown"
#define KEST_ERROR_SELINUX_SECURITY_CONTEXT_UNKNOWN "org.ostrel.Kest.Error.SELinuxSecurityContextUnknown"
#define KEST_ERROR_SPAWN_EXEC_FAILED "org.ostrel.Kest.Error.Spawn.ExecFailed"
#define KEST_ERROR_SPAWN_FORK_FAILED "org.ostrel.Kest.Error.Spawn.ForkFailed"
#define KEST_ERROR_SPAWN_CHILD_EXITED "org.ostrel.Kest.Error.Spawn.ChildExited"
#define KEST_ERROR_SPAWN_CHILD_SIGNALED "org.ostrel.Kest.Error.Spawn.ChildSignaled"
#define KEST_ERROR_SPAWN_FAILED "org.ostrel.Kest.Error.Spawn.Failed"
#define KEST_ERROR_SPAWN_SETUP_FAILED "org.ostrel.Kest.Error.Spawn.FailedToSetup"
#define KEST_ERROR_SPAWN_CONFIG_INVALID "org.ostrel.Kest.Error.Spawn.ConfigInvalid"
#define KEST_ERROR_SPAWN_SERVICE_INVALID "org.ostrel.Kest.Error.Spawn.ServiceNotValid"
#define KEST_ERROR_SPAWN_SERVICE_NOT_FOUND "org.ostrel.Kest.Error.Spawn.ServiceNotFound"
#define KEST_ERROR_SPAWN_PERMISSIONS_INVALID "org.ostrel.Kest.Error.Spawn.PermissionsInvalid"
#define KEST_ERROR_SPAWN_FILE_INVALID "org.ostrel.Kest.Error.Spawn.FileInvalid"

KEST_END_DECLS

#endif
