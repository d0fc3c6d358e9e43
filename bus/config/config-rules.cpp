// <policy> sections and the rules their <allow> and <deny> children make;
// apart from the parser's other elements.
#include <string.h>

#include "bus/common/bus-errors.h"
#include "bus/config/config-parser-internal.h"
#include "bus/config/config-parser.h"
#include "bus/policy/policy.h"
#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/system-users.h"
#include "kest/platform/user-database.h"

namespace {

// Turns the start of a <policy>, <allow> or <deny> element into policy state.
// bus_config_start_policy pushes an element that records whom the section is for.
// bus_config_start_rule then gathers a child's attributes into an array and a bit mask, refuses
// bad mixes, has build_rule make one rule, and has place_rule add it to parser->policy according
// to the section on top of the parser's stack. So a section must be on top before its rules
// arrive. User and group names go through lookup_id, whose three results keep an unknown name,
// which is warned about and skipped, apart from a failure that stops the load.
enum class Lookup { Found, Unknown, Failed };

// Resolves a user or group name (or number) through the system user
// database.  Running out of memory is a failure of its own, so that it
// does not pass for an unknown name and silently drop rules.
Lookup lookup_id(const char *name, bool group, unsigned long *id, KestError *error) {
  KestString str;
  _kest_string_init_const(&str, name);
  // A local error, so that a name that is merely not found leaves the caller's error unset and the
  // load can go on.
  KestError lookup_error = KEST_ERROR_INIT;
  Lookup result = Lookup::Unknown;

  // The database is shared, so the id is copied out of the info record before the lock is
  // released.
  _kest_user_database_lock_system();
  KestUserDatabase *db = _kest_user_database_get_system();
  if (db != nullptr) {
    if (group) {
      const KestGroupInfo *info;
      if (_kest_user_database_get_groupname(db, &str, &info, &lookup_error)) {
        *id = info->gid;
        result = Lookup::Found;
      }
    } else {
      const KestUserInfo *info;
      if (_kest_user_database_get_username(db, &str, &info, &lookup_error)) {
        *id = info->uid;
        result = Lookup::Found;
      }
    }
  }
  _kest_user_database_unlock_system();

  if (result != Lookup::Found && bus_error_is_oom(&lookup_error)) {
    bus_set_oom(error);
    result = Lookup::Failed;
  }
  kest_error_free(&lookup_error);
  return result;
}

// The attributes of <allow> and <deny>, in this order.
enum RuleAttr {
  SEND_INTERFACE,
  SEND_MEMBER,
  SEND_ERROR,
  SEND_DESTINATION,
  SEND_PATH,
  SEND_TYPE,
  RECEIVE_INTERFACE,
  RECEIVE_MEMBER,
  RECEIVE_ERROR,
  RECEIVE_SENDER,
  RECEIVE_PATH,
  RECEIVE_TYPE,
  EAVESDROP,
  SEND_REQUESTED_REPLY,
  RECEIVE_REQUESTED_REPLY,
  OWN,
  OWN_PREFIX,
  USER,
  GROUP,
  LOG,
  N_RULE_ATTRS
};

// Must stay in the order of RuleAttr: bus_config_locate_attributes gets this table together with
// the value array, and error messages look names up by enum value. A swapped pair would put a
// value under the wrong attribute.
const char *const rule_attr_names[N_RULE_ATTRS] = {
    "send_interface", "send_member",    "send_error",   "send_destination",     "send_path",
    "send_type",      "receive_interface", "receive_member", "receive_error",   "receive_sender",
    "receive_path",   "receive_type",   "eavesdrop",    "send_requested_reply", "receive_requested_reply",
    "own",            "own_prefix",     "user",         "group",                "log",
};

// The mask of one attribute: SEND_ERROR is 2, so its bit is 4.
constexpr unsigned bit(RuleAttr a) { return 1u << a; }

// Attributes that may not stand together: any of `a` with any of `b`.
struct ForbiddenCombination {
  unsigned a;
  unsigned b;
};

constexpr unsigned OWN_USER_GROUP = bit(OWN) | bit(OWN_PREFIX) | bit(USER) | bit(GROUP);

// build_rule makes one rule of one kind, so in a mix such as send_interface with own the second
// part would be lost. Example: send_interface (bit 0) and receive_sender (bit 9) give 513; the
// first row finds 1 on its left side and 512 on its right, and the element is refused.
const ForbiddenCombination forbidden[] = {
    {bit(SEND_INTERFACE) | bit(SEND_MEMBER),
     bit(SEND_ERROR) | bit(RECEIVE_INTERFACE) | bit(RECEIVE_MEMBER) | bit(RECEIVE_ERROR) | bit(RECEIVE_SENDER) |
         bit(RECEIVE_REQUESTED_REPLY) | OWN_USER_GROUP},
    {bit(SEND_ERROR) | bit(SEND_DESTINATION) | bit(SEND_TYPE) | bit(SEND_PATH) | bit(SEND_REQUESTED_REPLY),
     bit(RECEIVE_INTERFACE) | bit(RECEIVE_MEMBER) | bit(RECEIVE_ERROR) | bit(RECEIVE_SENDER) |
         bit(RECEIVE_REQUESTED_REPLY) | OWN_USER_GROUP},
    {bit(RECEIVE_INTERFACE) | bit(RECEIVE_MEMBER), bit(RECEIVE_ERROR) | OWN_USER_GROUP},
    {bit(RECEIVE_ERROR) | bit(EAVESDROP) | bit(RECEIVE_REQUESTED_REPLY), OWN_USER_GROUP},
    {bit(OWN), bit(OWN_PREFIX) | bit(USER) | bit(GROUP)},
    {bit(OWN_PREFIX), bit(USER) | bit(GROUP)},
    {bit(USER), bit(GROUP)},
};

constexpr unsigned SEND_ATTRS = bit(SEND_INTERFACE) | bit(SEND_MEMBER) | bit(SEND_ERROR) | bit(SEND_DESTINATION) |
                                bit(SEND_PATH) | bit(SEND_TYPE) | bit(SEND_REQUESTED_REPLY);
// Eavesdrop is counted here and not in SEND_ATTRS, though send rules take it too. Standing alone
// it therefore makes a receive rule, while beside send_type it ends up in a send rule, because
// build_rule tests the send mask first.
constexpr unsigned RECEIVE_ATTRS = bit(RECEIVE_INTERFACE) | bit(RECEIVE_MEMBER) | bit(RECEIVE_ERROR) |
                                   bit(RECEIVE_SENDER) | bit(RECEIVE_PATH) | bit(RECEIVE_TYPE) | bit(EAVESDROP) |
                                   bit(RECEIVE_REQUESTED_REPLY);

// A "*" value matches everything, as if the attribute were not given.
const char *unless_wildcard(const char *value) {
  return value != nullptr && strcmp(value, "*") == 0 ? nullptr : value;
}

// A missing attribute passes. The comparison is exact, so "True", "1" and "*" are refused.
bool check_true_false(const char *value, const char *attribute, KestError *error) {
  if (value == nullptr || strcmp(value, "true") == 0 || strcmp(value, "false") == 0)
    return true;
  bus_config_set_failed(error, "Bad value \"%s\" for %s attribute, must be true or false", value, attribute);
  return false;
}

// A send_type or receive_type value (null or "*": any type) as a message
// type, 0 for any; false, with the error set, for an unknown type.
bool parse_message_type(const char *value, int *message_type, KestError *error) {
  const char *type = unless_wildcard(value);
  *message_type = 0;
  if (type == nullptr)
    return true;
  *message_type = kest_message_type_from_string(type);
  if (*message_type != KEST_MESSAGE_TYPE_INVALID)
    return true;
  bus_config_set_failed(error, "Bad message type \"%s\"", type);
  return false;
}

// Copies of the optional strings; false when memory runs out.
bool dup_optional(char **field, const char *value) {
  if (value == nullptr)
    return true;
  *field = _kest_strdup(value);
  return *field != nullptr;
}

// Builds the rule the attributes describe.  *rule stays null (with true)
// when no rule is to be made: an unknown user or group name.
bool build_rule(const char *element_name, bool allow, const char **v, unsigned given, BusPolicyRule **rule,
                KestError *error) {
  *rule = nullptr;
  if (given & SEND_ATTRS) {
    const char *interface = unless_wildcard(v[SEND_INTERFACE]);
    const char *member = unless_wildcard(v[SEND_MEMBER]);
    const char *error_name = unless_wildcard(v[SEND_ERROR]);
    const char *destination = unless_wildcard(v[SEND_DESTINATION]);
    const char *path = unless_wildcard(v[SEND_PATH]);
    int message_type;
    // Values are checked before the rule is allocated, so these returns have nothing to release.
    if (!parse_message_type(v[SEND_TYPE], &message_type, error) ||
        !check_true_false(v[EAVESDROP], rule_attr_names[EAVESDROP], error) ||
        !check_true_false(v[SEND_REQUESTED_REPLY], rule_attr_names[SEND_REQUESTED_REPLY], error))
      return false;
    BusPolicyRule *r = bus_policy_rule_new(BUS_POLICY_RULE_SEND, allow);
    if (r == nullptr)
      goto oom;
    *rule = r;
    // Flags are written only when the attribute was given; otherwise the default from
    // bus_policy_rule_new stands.
    if (v[EAVESDROP] != nullptr)
      r->d.send.eavesdrop = strcmp(v[EAVESDROP], "true") == 0;
    if (v[LOG] != nullptr)
      r->d.send.log = strcmp(v[LOG], "true") == 0;
    if (v[SEND_REQUESTED_REPLY] != nullptr)
      r->d.send.requested_reply = strcmp(v[SEND_REQUESTED_REPLY], "true") == 0;
    r->d.send.message_type = message_type;
    // The rule is already in *rule, so if a copy fails part way, the oom label drops the rule as a
    // whole.
    if (!dup_optional(&r->d.send.path, path) || !dup_optional(&r->d.send.interface, interface) ||
        !dup_optional(&r->d.send.member, member) || !dup_optional(&r->d.send.error, error_name) ||
        !dup_optional(&r->d.send.destination, destination))
      goto oom;
  } else if (given & RECEIVE_ATTRS) {
    const char *interface = unless_wildcard(v[RECEIVE_INTERFACE]);
    const char *member = unless_wildcard(v[RECEIVE_MEMBER]);
    const char *error_name = unless_wildcard(v[RECEIVE_ERROR]);
    const char *sender = unless_wildcard(v[RECEIVE_SENDER]);
    const char *path = unless_wildcard(v[RECEIVE_PATH]);
    int message_type;
    if (!parse_message_type(v[RECEIVE_TYPE], &message_type, error) ||
        !check_true_false(v[EAVESDROP], rule_attr_names[EAVESDROP], error) ||
        !check_true_false(v[RECEIVE_REQUESTED_REPLY], rule_attr_names[RECEIVE_REQUESTED_REPLY], error))
      return false;
    BusPolicyRule *r = bus_policy_rule_new(BUS_POLICY_RULE_RECEIVE, allow);
    if (r == nullptr)
      goto oom;
    *rule = r;
    if (v[EAVESDROP] != nullptr)
      r->d.receive.eavesdrop = strcmp(v[EAVESDROP], "true") == 0;
    if (v[RECEIVE_REQUESTED_REPLY] != nullptr)
      r->d.receive.requested_reply = strcmp(v[RECEIVE_REQUESTED_REPLY], "true") == 0;
    r->d.receive.message_type = message_type;
    if (!dup_optional(&r->d.receive.path, path) || !dup_optional(&r->d.receive.interface, interface) ||
        !dup_optional(&r->d.receive.member, member) || !dup_optional(&r->d.receive.error, error_name) ||
        !dup_optional(&r->d.receive.origin, sender))
      goto oom;
  } else if (given & (bit(OWN) | bit(OWN_PREFIX))) {
    BusPolicyRule *r = bus_policy_rule_new(BUS_POLICY_RULE_OWN, allow);
    if (r == nullptr)
      goto oom;
    *rule = r;
    // The forbidden table refuses own together with own_prefix, so exactly one of them is set
    // here. A "*" for own leaves service_name as it was; own_prefix gets no such treatment and is
    // copied literally.
    if (v[OWN] != nullptr) {
      if (!dup_optional(&r->d.own.service_name, unless_wildcard(v[OWN])))
        goto oom;
    } else {
      r->d.own.prefix = true;
      if (!dup_optional(&r->d.own.service_name, v[OWN_PREFIX]))
        goto oom;
    }
  } else {
    // bus_config_start_rule refuses elements with no attribute besides log, so user or group must
    // be present here and name is not null.
    bool is_user = (given & bit(USER)) != 0;
    const char *name = is_user ? v[USER] : v[GROUP];
    // A "*" skips the lookup, and the rule carries this all-ones value in place of a real id.
    unsigned long id = static_cast<unsigned long>(-1);
    if (strcmp(name, "*") != 0) {
      switch (lookup_id(name, !is_user, &id, error)) {
        case Lookup::Found:
          break;
        case Lookup::Unknown:
          if (is_user)
            _kest_warn("Unknown username \"%s\" on element <%s>\n", name, element_name);
          else
            _kest_warn("Unknown group \"%s\" on element <%s>\n", name, element_name);
          // Success with a null rule: the unknown name costs this one rule, not the whole
          // configuration.
          return true;
        case Lookup::Failed:
          // lookup_id has already set the error.
          return false;
      }
    }
    BusPolicyRule *r = bus_policy_rule_new(is_user ? BUS_POLICY_RULE_USER : BUS_POLICY_RULE_GROUP, allow);
    if (r == nullptr)
      goto oom;
    *rule = r;
    if (is_user)
      r->d.user.uid = id;
    else
      r->d.group.gid = id;
  }
  return true;

oom:
  // The jump may come from the allocation itself, when there is no rule yet. Clearing *rule keeps
  // the caller from seeing a released one.
  if (*rule != nullptr)
    bus_policy_rule_unref(*rule);
  *rule = nullptr;
  bus_set_oom(error);
  return false;
}

// Files the rule under the enclosing <policy>.
bool place_rule(BusConfigParser *parser, const Element *policy, const char *element_name, BusPolicyRule *rule,
                KestError *error) {
  // Rules about users and groups apply to the bus as a whole, so sections for one user or one
  // group refuse them below.
  bool bus_global = rule->type == BUS_POLICY_RULE_USER || rule->type == BUS_POLICY_RULE_GROUP;
  bool ok = true;
  switch (policy->d.policy.type) {
    // The section named an unknown user or group. Its rules are still parsed and checked, but go
    // nowhere.
    case POLICY_IGNORED:
      break;
    case POLICY_DEFAULT:
      ok = bus_policy_append_default_rule(parser->policy, rule);
      break;
    case POLICY_MANDATORY:
      ok = bus_policy_append_mandatory_rule(parser->policy, rule);
      break;
    case POLICY_USER:
      if (bus_global) {
        bus_config_set_failed(error, "<%s> rule cannot be per-user because it has bus-global semantics",
                              element_name);
        return false;
      }
      ok = bus_policy_append_user_rule(parser->policy, policy->d.policy.gid_uid_or_at_console, rule);
      break;
    case POLICY_GROUP:
      if (bus_global) {
        bus_config_set_failed(error, "<%s> rule cannot be per-group because it has bus-global semantics",
                              element_name);
        return false;
      }
      ok = bus_policy_append_group_rule(parser->policy, policy->d.policy.gid_uid_or_at_console, rule);
      break;
    case POLICY_CONSOLE:
      // The shared field holds 1 for at_console="true" and 0 for "false" in this kind of section.
      ok = bus_policy_append_console_rule(parser->policy, policy->d.policy.gid_uid_or_at_console != 0, rule);
      break;
  }
  // The append functions return only a bool, and a false is reported as running out of memory.
  if (!ok) {
    bus_set_oom(error);
    return false;
  }
  return true;
}

}  // namespace

bool bus_config_start_policy(BusConfigParser *parser, const char *element_name, const char **attribute_names,
                             const char **attribute_values, KestError *error) {
  Element *e = bus_config_parser_push(parser, ELEMENT_POLICY, error);
  if (e == nullptr)
    return false;
  // Set before anything can fail or be skipped, so the element has a valid type on every path out
  // of here.
  e->d.policy.type = POLICY_IGNORED;

  // The order fixes the indexes used to unpack values below.
  static const char *const wanted[] = {"context", "user", "group", "at_console"};
  const char *values[4];
  if (!bus_config_locate_attributes(element_name, attribute_names, attribute_values, wanted, values, 4, error))
    return false;
  int n_given = 0;
  // Counts the attributes present: user with group gives 2, an empty <policy> gives 0, and both
  // are refused. The branches below rely on the count being 1, and so the last one can use
  // at_console without a null check.
  for (const char *value : values)
    n_given += value != nullptr;
  if (n_given != 1) {
    bus_config_set_failed(error, "<policy> element must have exactly one of (context|user|group|at_console) attributes");
    return false;
  }

  const char *context = values[0], *user = values[1], *group = values[2], *at_console = values[3];
  if (context != nullptr) {
    if (strcmp(context, "default") == 0) {
      e->d.policy.type = POLICY_DEFAULT;
    } else if (strcmp(context, "mandatory") == 0) {
      e->d.policy.type = POLICY_MANDATORY;
    } else {
      bus_config_set_failed(error,
                            "context attribute on <policy> must have the value \"default\" or \"mandatory\", not \"%s\"",
                            context);
      return false;
    }
  } else if (user != nullptr || group != nullptr) {
    unsigned long id;
    // The second argument asks for a group lookup, and is true when user is absent.
    switch (lookup_id(user != nullptr ? user : group, user == nullptr, &id, error)) {
      case Lookup::Found:
        e->d.policy.type = user != nullptr ? POLICY_USER : POLICY_GROUP;
        e->d.policy.gid_uid_or_at_console = id;
        break;
      // The type stays POLICY_IGNORED, so the section is read to its end without effect. Failing
      // here would let one missing account stop the whole load.
      case Lookup::Unknown:
        if (user != nullptr)
          _kest_warn("Unknown username \"%s\" in message bus configuration file\n", user);
        else
          _kest_warn("Unknown group \"%s\" in message bus configuration file\n", group);
        break;
      case Lookup::Failed:
        return false;
    }
  } else {
    if (strcmp(at_console, "true") == 0) {
      e->d.policy.type = POLICY_CONSOLE;
      e->d.policy.gid_uid_or_at_console = 1;
    } else if (strcmp(at_console, "false") == 0) {
      e->d.policy.type = POLICY_CONSOLE;
      e->d.policy.gid_uid_or_at_console = 0;
    } else {
      bus_config_set_failed(error, "Unknown value \"%s\" for at_console in message bus configuration file",
                            at_console);
      return false;
    }
  }
  return true;
}

// The element name must be "allow" or "deny", since anything other than "allow" is treated as a
// deny.
bool bus_config_start_rule(BusConfigParser *parser, const char *element_name, const char **attribute_names,
                           const char **attribute_values, KestError *error) {
  const char *v[N_RULE_ATTRS];
  if (!bus_config_locate_attributes(element_name, attribute_names, attribute_values, rule_attr_names, v,
                                    N_RULE_ATTRS, error))
    return false;
  unsigned given = 0;
  for (int i = 0; i < N_RULE_ATTRS; ++i)
    if (v[i] != nullptr)
      given |= 1u << i;

  // log only qualifies a rule and does not say what it matches, so log="true" alone counts as no
  // attributes.
  if ((given & ~bit(LOG)) == 0) {
    bus_config_set_failed(error, "Element <%s> must have one or more attributes", element_name);
    return false;
  }
  // Tests presence, not content: send_member with only send_destination is refused, while adding
  // send_path, or send_interface="*", is enough to pass.
  if ((v[SEND_MEMBER] != nullptr && v[SEND_INTERFACE] == nullptr && v[SEND_PATH] == nullptr) ||
      (v[RECEIVE_MEMBER] != nullptr && v[RECEIVE_INTERFACE] == nullptr && v[RECEIVE_PATH] == nullptr)) {
    bus_config_set_failed(error,
                          "On element <%s>, if you specify a member you must specify an interface or a path. Keep in "
                          "mind that not all messages have an interface field.",
                          element_name);
    return false;
  }
  for (const ForbiddenCombination &c : forbidden) {
    if ((given & c.a) != 0 && (given & c.b) != 0) {
      bus_config_set_failed(error, "Invalid combination of attributes on element <%s>", element_name);
      return false;
    }
  }

  BusPolicyRule *rule;
  if (!build_rule(element_name, strcmp(element_name, "allow") == 0, v, given, &rule, error))
    return false;
  // Null means an unknown user or group name, already warned about.
  if (rule != nullptr) {
    // Must come before the push below, while the enclosing <policy> is still on top; afterwards
    // the top would be this rule's own element.
    bool placed = place_rule(parser, bus_config_parser_top(parser), element_name, rule, error);
    // The policy holds its own reference.
    bus_policy_rule_unref(rule);
    if (!placed)
      return false;
  }
  // Pushed even when no rule was made, so the stack gets its entry for the element either way.
  return bus_config_parser_push(parser, strcmp(element_name, "allow") == 0 ? ELEMENT_ALLOW : ELEMENT_DENY, error) !=
         nullptr;
}
