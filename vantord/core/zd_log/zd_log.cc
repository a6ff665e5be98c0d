// Placeholder until the logging component lands: accepts every call and writes nothing.
#include "vantord/core/zd_log/zd_log.h"

void zd_log_init() {}
int zd_log_set_output(int mode) { return mode == LOG_FILE ? 1 : 0; }
int zd_log_set_level(int component, int) { return component > 4 || component < 0 ? -1 : 0; }
int zd_log_get_level(int) { return 0; }
void zd_log_apply_loglevel(int) {}
int zd_log(int, int, const char*, int, const char*, ...) { return 0; }
int zd_log_plain(int, int, const char*, ...) { return 0; }
int zd_log_error(const char*, int, const char*, ...) { return 0; }
int zd_log_msg(const char*, ...) { return 0; }
