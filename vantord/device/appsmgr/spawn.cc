/*
 * Describes a detached child on the daemon's standard streams and reduces start_child's result to
 * 0 or -1.
 */
#include "vantord/device/appsmgr/spawn.h"

#include "vantord/core/child_process.h"

int spawn_detached(const std::string& exe, const std::vector<std::string>& args) {
  ChildSpec spec;
  spec.exe = exe;
  spec.args = args;
  spec.inherit_stdio = true;
  spec.detached = true;
  return start_child(spec) < 0 ? -1 : 0;
}
