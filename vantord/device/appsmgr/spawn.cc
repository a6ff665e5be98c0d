// SPDX-License-Identifier: MIT
#include "vantord/device/appsmgr/spawn.h"

#include "vantord/core/child_process.h"

int spawn_detached(const std::string& exe, const std::vector<std::string>& args, pid_t* pid) {
  ChildSpec spec;
  spec.exe = exe;
  spec.args = args;
  spec.inherit_stdio = true;
  spec.detached = true;
  const pid_t prog = start_child(spec);
  if (pid != nullptr) *pid = prog > 0 ? prog : 0;
  return prog < 0 ? -1 : 0;
}
