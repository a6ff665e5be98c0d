// Template bodies of the settings accessors.
#pragma once

// The settings record inside the global DaemonContext.
DaemonSettings& settings_ref();

template <size_t N>
std::string settings_get(char (DaemonSettings::*field)[N]) {
  settings_lock();
  std::string out(settings_ref().*field);
  settings_unlock();
  return out;
}

template <size_t N>
void settings_set(char (DaemonSettings::*field)[N], std::string_view value) {
  settings_lock();
  copy_field(settings_ref().*field, N, value);
  settings_unlock();
}
