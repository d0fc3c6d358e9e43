// KestCredentials: which fields are set, comparisons, copies and the text
// form, and that running out of memory leaves everything as it was.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kest/platform/credentials.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"

namespace {

// Builds credentials from optional parts; null/unset parts stay unset.
struct Fields {
  unsigned long pid = KEST_PID_UNSET;
  unsigned long uid = KEST_UID_UNSET;
  const char *sid = nullptr;
  std::string audit;  // empty: unset
};

KestCredentials *make(const Fields &fields) {
  KestCredentials *c = _kest_credentials_new();
  EXPECT_NE(c, nullptr);
  if (fields.pid != KEST_PID_UNSET)
    _kest_credentials_add_pid(c, fields.pid);
  if (fields.uid != KEST_UID_UNSET)
    _kest_credentials_add_unix_uid(c, fields.uid);
  if (fields.sid != nullptr) {
    EXPECT_TRUE(_kest_credentials_add_windows_sid(c, fields.sid));
  }
  if (!fields.audit.empty()) {
    EXPECT_TRUE(_kest_credentials_add_adt_audit_data(c, fields.audit.data(),
                                                     static_cast<int32_t>(fields.audit.size())));
  }
  return c;
}

// Everything about credentials, as one comparable value.
std::string describe(const KestCredentials *c) {
  std::string d = "pid=" + std::to_string(c->pid) + " uid=" + std::to_string(c->unix_uid);
  d += " sid=" + std::string(c->windows_sid ? c->windows_sid : "(none)");
  d += " audit=";
  if (c->adt_audit_data == nullptr)
    d += "(none)";
  else
    d += std::string(static_cast<const char *>(c->adt_audit_data),
                     static_cast<size_t>(c->adt_audit_data_size));
  d += " audit_size=" + std::to_string(c->adt_audit_data_size);
  return d;
}

TEST(Credentials, NewCredentialsAreEmptyAndAnonymous) {
  KestCredentials *c = _kest_credentials_new();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->refcount, 1);
  EXPECT_TRUE(_kest_credentials_are_empty(c));
  EXPECT_TRUE(_kest_credentials_are_anonymous(c));
  for (KestCredentialType type :
       {KEST_CREDENTIAL_UNIX_PROCESS_ID, KEST_CREDENTIAL_UNIX_USER_ID,
        KEST_CREDENTIAL_ADT_AUDIT_DATA_ID, KEST_CREDENTIAL_WINDOWS_SID})
    EXPECT_FALSE(_kest_credentials_include(c, type)) << type;
  EXPECT_FALSE(_kest_credentials_include(c, static_cast<KestCredentialType>(17)));
  _kest_credentials_ref(c);
  EXPECT_EQ(c->refcount, 2);
  _kest_credentials_unref(c);
  _kest_credentials_unref(c);
}

TEST(Credentials, FromCurrentProcess) {
  KestCredentials *c = _kest_credentials_new_from_current_process();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(_kest_credentials_get_pid(c), static_cast<unsigned long>(getpid()));
  EXPECT_EQ(_kest_credentials_get_unix_uid(c), static_cast<unsigned long>(geteuid()));
  EXPECT_FALSE(_kest_credentials_are_anonymous(c));
  _kest_credentials_unref(c);
}

TEST(Credentials, IncludeEmptyAnonymous) {
  struct Case {
    const char *what;
    Fields fields;
    bool pid, uid, audit, sid, empty, anonymous;
  } cases[] = {
      {"pid only", {42, KEST_UID_UNSET, nullptr, ""}, true, false, false, false, false, true},
      {"uid only", {KEST_PID_UNSET, 1000, nullptr, ""}, false, true, false, false, false, false},
      {"uid 0 counts as set", {KEST_PID_UNSET, 0, nullptr, ""}, false, true, false, false, false,
       false},
      {"sid only", {KEST_PID_UNSET, KEST_UID_UNSET, "S-1-5", ""}, false, false, false, true, false,
       false},
      {"audit only", {KEST_PID_UNSET, KEST_UID_UNSET, nullptr, "adt"}, false, false, true, false,
       false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KestCredentials *cr = make(c.fields);
    EXPECT_EQ(_kest_credentials_include(cr, KEST_CREDENTIAL_UNIX_PROCESS_ID), c.pid);
    EXPECT_EQ(_kest_credentials_include(cr, KEST_CREDENTIAL_UNIX_USER_ID), c.uid);
    EXPECT_EQ(_kest_credentials_include(cr, KEST_CREDENTIAL_ADT_AUDIT_DATA_ID), c.audit);
    EXPECT_EQ(_kest_credentials_include(cr, KEST_CREDENTIAL_WINDOWS_SID), c.sid);
    EXPECT_EQ(_kest_credentials_are_empty(cr), c.empty);
    EXPECT_EQ(_kest_credentials_are_anonymous(cr), c.anonymous);
    _kest_credentials_clear(cr);
    EXPECT_TRUE(_kest_credentials_are_empty(cr));
    _kest_credentials_unref(cr);
  }
}

TEST(Credentials, SupersetComparesEverySetField) {
  struct Case {
    const char *what;
    Fields credentials;
    Fields subset;
    bool superset;
  } cases[] = {
      {"same uid", {42, 1000, nullptr, ""}, {KEST_PID_UNSET, 1000, nullptr, ""}, true},
      {"other uid", {42, 1000, nullptr, ""}, {KEST_PID_UNSET, 0, nullptr, ""}, false},
      {"empty subset", {42, 1000, nullptr, ""}, {}, true},
      {"both empty", {}, {}, true},
      {"pid missing", {KEST_PID_UNSET, 1000, nullptr, ""}, {42, KEST_UID_UNSET, nullptr, ""}, false},
      {"uid missing", {42, KEST_UID_UNSET, nullptr, ""}, {KEST_PID_UNSET, 1000, nullptr, ""}, false},
      {"other pid", {42, 1000, nullptr, ""}, {43, 1000, nullptr, ""}, false},
      {"same sid", {1, 2, "S-1-5", ""}, {KEST_PID_UNSET, KEST_UID_UNSET, "S-1-5", ""}, true},
      {"other sid", {1, 2, "S-1-5", ""}, {KEST_PID_UNSET, KEST_UID_UNSET, "S-1-6", ""}, false},
      {"sid missing", {1, 2, nullptr, ""}, {KEST_PID_UNSET, KEST_UID_UNSET, "S-1-5", ""}, false},
      {"same audit", {1, 2, nullptr, "abcd"}, {KEST_PID_UNSET, KEST_UID_UNSET, nullptr, "abcd"}, true},
      {"other audit bytes", {1, 2, nullptr, "abcd"}, {KEST_PID_UNSET, KEST_UID_UNSET, nullptr, "abce"},
       false},
      {"audit prefix", {1, 2, nullptr, "abcd"}, {KEST_PID_UNSET, KEST_UID_UNSET, nullptr, "abc"}, false},
      {"audit longer", {1, 2, nullptr, "abc"}, {KEST_PID_UNSET, KEST_UID_UNSET, nullptr, "abcd"}, false},
      {"audit missing", {1, 2, nullptr, ""}, {KEST_PID_UNSET, KEST_UID_UNSET, nullptr, "abc"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KestCredentials *a = make(c.credentials);
    KestCredentials *b = make(c.subset);
    EXPECT_EQ(_kest_credentials_are_superset(a, b), c.superset);
    _kest_credentials_unref(a);
    _kest_credentials_unref(b);
  }
}

TEST(Credentials, SameUserComparesUidAndSid) {
  struct Case {
    const char *what;
    Fields a, b;
    bool same;
  } cases[] = {
      {"both unset", {}, {}, true},
      {"pid ignored", {1, 1000, nullptr, ""}, {2, 1000, nullptr, ""}, true},
      {"uid differs", {1, 1000, nullptr, ""}, {1, 1001, nullptr, ""}, false},
      {"uid on one side only", {1, 1000, nullptr, ""}, {1, KEST_UID_UNSET, nullptr, ""}, false},
      {"sid equal", {KEST_PID_UNSET, 5, "S-1", ""}, {KEST_PID_UNSET, 5, "S-1", ""}, true},
      {"sid differs", {KEST_PID_UNSET, 5, "S-1", ""}, {KEST_PID_UNSET, 5, "S-2", ""}, false},
      {"sid on one side only", {KEST_PID_UNSET, 5, "S-1", ""}, {KEST_PID_UNSET, 5, nullptr, ""},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KestCredentials *a = make(c.a);
    KestCredentials *b = make(c.b);
    EXPECT_EQ(_kest_credentials_same_user(a, b), c.same);
    EXPECT_EQ(_kest_credentials_same_user(b, a), c.same);
    _kest_credentials_unref(a);
    _kest_credentials_unref(b);
  }
}

TEST(Credentials, TextFormListsSetFieldsInOrder) {
  struct Case {
    Fields fields;
    const char *text;
  } cases[] = {
      {{}, ""},
      {{42, KEST_UID_UNSET, nullptr, ""}, "pid=42"},
      {{KEST_PID_UNSET, 0, nullptr, ""}, "uid=0"},
      {{42, 1000, nullptr, ""}, "uid=1000 pid=42"},
      {{KEST_PID_UNSET, KEST_UID_UNSET, "S-1-5", ""}, "sid=S-1-5"},
      {{42, 1000, "S-1-5", "audit"}, "uid=1000 pid=42 sid=S-1-5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    KestCredentials *cr = make(c.fields);
    KestString s;
    ASSERT_TRUE(_kest_string_init(&s));
    ASSERT_TRUE(_kest_string_append(&s, "[session "));
    EXPECT_TRUE(_kest_credentials_to_string_append(cr, &s));
    EXPECT_EQ(std::string(_kest_string_get_const_data(&s)), std::string("[session ") + c.text);
    _kest_string_free(&s);
    _kest_credentials_unref(cr);
  }
}

TEST(Credentials, CopiesAreCompleteAndIndependent) {
  KestCredentials *original = make({42, 1000, "S-1-5", "audit\0data"});
  ASSERT_TRUE(_kest_credentials_add_adt_audit_data(original, "a\0b", 3));
  KestCredentials *copy = _kest_credentials_copy(original);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(describe(copy), describe(original));
  EXPECT_TRUE(_kest_credentials_are_superset(copy, original));
  EXPECT_TRUE(_kest_credentials_are_superset(original, copy));
  EXPECT_NE(copy->windows_sid, original->windows_sid);
  EXPECT_NE(copy->adt_audit_data, original->adt_audit_data);

  // Changing or clearing the original leaves the copy alone.
  const std::string before = describe(copy);
  ASSERT_TRUE(_kest_credentials_add_windows_sid(original, "S-9"));
  _kest_credentials_clear(original);
  EXPECT_EQ(describe(copy), before);
  _kest_credentials_unref(original);
  _kest_credentials_unref(copy);
}

TEST(Credentials, AddingCopiesOnlyWhatIsSet) {
  KestCredentials *target = make({1, 2, "S-keep", "keep"});
  KestCredentials *source = make({KEST_PID_UNSET, 7, nullptr, ""});
  // Unset fields of the source change nothing.
  for (KestCredentialType type :
       {KEST_CREDENTIAL_UNIX_PROCESS_ID, KEST_CREDENTIAL_ADT_AUDIT_DATA_ID,
        KEST_CREDENTIAL_WINDOWS_SID}) {
    const std::string before = describe(target);
    EXPECT_TRUE(_kest_credentials_add_credential(target, type, source));
    EXPECT_EQ(describe(target), before) << type;
  }
  EXPECT_TRUE(_kest_credentials_add_credentials(target, source));
  EXPECT_EQ(describe(target), "pid=1 uid=7 sid=S-keep audit=keep audit_size=4");

  KestCredentials *full = make({9, 8, "S-new", "new!!"});
  EXPECT_TRUE(_kest_credentials_add_credentials(target, full));
  EXPECT_EQ(describe(target), describe(full));
  _kest_credentials_unref(full);
  _kest_credentials_unref(source);
  _kest_credentials_unref(target);
}

// ---------------------------------------------------------------------------
// Running out of memory

TEST(CredentialsAllocation, CopyAndCreationFailCleanly) {
  KestCredentials *original = make({42, 1000, "S-1-5-21", "audit-block"});
  KestCredentials *result = nullptr;
  kest_test::AllocSweep copy;
  copy.run = [&] {
    result = _kest_credentials_copy(original);
    return result != nullptr;
  };
  copy.check_unchanged = [&] {
    EXPECT_EQ(describe(original), "pid=42 uid=1000 sid=S-1-5-21 audit=audit-block audit_size=11");
  };
  copy.cleanup = [&] {
    if (result != nullptr) {
      EXPECT_EQ(describe(result), describe(original));
      _kest_credentials_unref(result);
    }
    result = nullptr;
  };
  EXPECT_GE(kest_test::run_alloc_sweep(copy), 3);

  EXPECT_GE(kest_test::run_alloc_sweep(
                [&] {
                  result = _kest_credentials_new_from_current_process();
                  return result != nullptr;
                },
                [&] {
                  if (result != nullptr)
                    _kest_credentials_unref(result);
                  result = nullptr;
                }),
            1);
  _kest_credentials_unref(original);
}

TEST(CredentialsAllocation, ReplacingFieldsKeepsTheOldValueOnFailure) {
  KestCredentials *target = make({1, 2, "S-old", "old-audit"});
  KestCredentials *source = make({3, 4, "S-new", "new-audit"});
  const std::string before = describe(target);

  struct Op {
    const char *what;
    std::function<bool()> run;
  } ops[] = {
      {"sid", [&] { return _kest_credentials_add_windows_sid(target, "S-new"); }},
      {"audit", [&] { return _kest_credentials_add_adt_audit_data(target, "new-audit", 9); }},
      {"add sid from", [&] {
         return _kest_credentials_add_credential(target, KEST_CREDENTIAL_WINDOWS_SID, source);
       }},
  };
  for (const Op &op : ops) {
    SCOPED_TRACE(op.what);
    kest_test::AllocSweep sweep;
    sweep.run = op.run;
    sweep.check_unchanged = [&] { EXPECT_EQ(describe(target), before); };
    sweep.cleanup = [&] {
      // Put the old values back for the next run.
      _kest_credentials_clear(target);
      _kest_credentials_unref(target);
      target = make({1, 2, "S-old", "old-audit"});
    };
    EXPECT_EQ(kest_test::run_alloc_sweep(sweep), 1);
  }

  // Adding all of them is all or nothing.
  kest_test::AllocSweep all;
  all.run = [&] { return _kest_credentials_add_credentials(target, source); };
  all.check_unchanged = [&] { EXPECT_EQ(describe(target), before); };
  all.cleanup = [&] {
    _kest_credentials_unref(target);
    target = make({1, 2, "S-old", "old-audit"});
  };
  EXPECT_EQ(kest_test::run_alloc_sweep(all), 2);

  _kest_credentials_unref(target);
  _kest_credentials_unref(source);
}

TEST(CredentialsAllocation, TextFormLeavesTheStringUnchangedOnFailure) {
  KestCredentials *c = make({123456, 1000, "S-1-5-21-1111111111-2222222222", ""});
  KestString s;
  ASSERT_TRUE(_kest_string_init(&s));
  ASSERT_TRUE(_kest_string_append(&s, "[session "));
  kest_test::AllocSweep sweep;
  sweep.run = [&] { return _kest_credentials_to_string_append(c, &s); };
  sweep.check_unchanged = [&] { EXPECT_STREQ(_kest_string_get_const_data(&s), "[session "); };
  sweep.cleanup = [&] {
    _kest_string_free(&s);
    ASSERT_TRUE(_kest_string_init(&s));
    ASSERT_TRUE(_kest_string_append(&s, "[session "));
  };
  EXPECT_GE(kest_test::run_alloc_sweep(sweep), 1);
  _kest_string_free(&s);
  _kest_credentials_unref(c);
}

}  // namespace
