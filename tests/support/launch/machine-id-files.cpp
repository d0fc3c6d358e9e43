// Linked into the test builds of kest-launch: before main runs, the
// library reads the machine identifier from files in the build tree that
// the tests write, in place of the configured ones.
#include "kest/platform/machine-id.h"

namespace {

struct MachineIdFilesInTheBuildTree {
  MachineIdFilesInTheBuildTree() {
    _kest_set_machine_uuid_files_for_testing(KEST_TEST_LAUNCH_MACHINE_ID_FILE, KEST_TEST_LAUNCH_SYSTEM_MACHINE_ID_FILE);
  }
} machine_id_files_in_the_build_tree;

}  // namespace
