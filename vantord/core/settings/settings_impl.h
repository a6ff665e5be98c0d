// SPDX-License-Identifier: MIT
// Template bodies of the settings accessors.
#pragma once

// Both bodies copy under a SettingsLock, with N, the field's width, deduced from the member
// pointer.
template <size_t N>
std::string settings_get(char (DaemonSettings::*field)[N]) {
  SettingsLock s;
  return std::string(s.get()->*field);
}

template <size_t N>
void settings_set(char (DaemonSettings::*field)[N], std::string_view value) {
  SettingsLock s;
  copy_field(s.get()->*field, N, value);
}
