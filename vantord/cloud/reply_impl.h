// SPDX-License-Identifier: MIT
// Template body of store_reply_value.
#pragma once
#include "vantord/core/zd_log/zd_log.h"

// N is deduced from the field's array type: for a char[33] field, FIT_REFUSE accepts 32 characters
// and refuses 33. FIT_CUT passes the whole text to settings_set.
template <size_t N>
int store_reply_value(json_object* reply, const char* name, char (DaemonSettings::*field)[N], Fit fit) {
  std::string v;
  if (get_param_text(reply, name, &v) != 0) return kValueAbsent;
  if (fit == FIT_REFUSE && v.size() > N - 1) {
    zd_log_error("store_reply_value", __LINE__, "reply value %s of %zu characters is longer than %zu, refused", name,
                 v.size(), N - 1);
    return kValueTooLong;
  }
  settings_set(field, v);
  return 0;
}
