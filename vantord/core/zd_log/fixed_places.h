// SPDX-License-Identifier: MIT
// The fixed places of the log lines that log readers match. Each of these lines shows
// LABEL(LINE) with the label and number below: they are part of the line's text and never this
// or any file's line numbers (other calls pass __LINE__). ZD_AT(name) passes both.
#pragma once

struct ZdPlace {
  const char* label;  // nullptr: the line shows no label
  int line;
};

namespace zd_place {
inline constexpr ZdPlace kSignalExit{nullptr, 247};
inline constexpr ZdPlace kConfigOpen{"config", 411};
inline constexpr ZdPlace kLogRename{"zd_log", 644};
inline constexpr ZdPlace kSocketCreate{"bindUnixSocket", 349};
inline constexpr ZdPlace kSocketBind{"bindUnixSocket", 360};
inline constexpr ZdPlace kAgentStatusSend{"getNimbardStats", 64};
inline constexpr ZdPlace kAgentStatusSent{"getNimbardStats", 65};
inline constexpr ZdPlace kAgentStatusReceive{"getNimbardStats", 88};
inline constexpr ZdPlace kAgentStatusAnswer{"getNimbardStats", 89};
inline constexpr ZdPlace kReportResend{"do_extra_task", 140};
inline constexpr ZdPlace kAppAction{"appsmgr", 181};
inline constexpr ZdPlace kAppActionRefused{"appsmgr", 205};
inline constexpr ZdPlace kHostsAdd{"add_domain_to_hosts", 309};
inline constexpr ZdPlace kHostsDelete{"delete_domain_in_hosts", 318};
inline constexpr ZdPlace kHostsReplace{"checkHostsFile", 1302};
inline constexpr ZdPlace kHostsAppend{"checkHostsFile", 1309};
inline constexpr ZdPlace kFlashWait{"wait_for_device", 721};
inline constexpr ZdPlace kFlashOpen{"readEnv_block", 730};
inline constexpr ZdPlace kFlashRead{"readEnv_block", 738};
inline constexpr ZdPlace kFlashClose{"readEnv_block", 742};
}  // namespace zd_place

// The label and line arguments of a zd_log call at a fixed place: zd_log_error(ZD_AT(kSocketBind), ...).
#define ZD_AT(place) zd_place::place.label, zd_place::place.line
