// SPDX-License-Identifier: MIT
#include "vantord/core/daemon_context.h"

DaemonContext g_ctx;
