// Placeholder until the Config Store lands.
#include "vantord/core/config/config.h"

int config_get(const char*, const char*, const char*, char*, size_t, ConfigPosition*) { return CONFIG_OPEN_FAILED; }
int config_set(const char*, const char*, const char*, std::string_view) { return CONFIG_OPEN_FAILED; }
int config_read_line(FILE*, char*, int) { return -1; }
int config_copy_file(const char*, const char*) { return CONFIG_OPEN_FAILED; }
