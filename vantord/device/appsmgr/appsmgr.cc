// SPDX-License-Identifier: MIT
#include "vantord/device/appsmgr/appsmgr.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "vantord/core/zd_log/fixed_places.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/device/appsmgr/process_table.h"
#include "vantord/device/appsmgr/spawn.h"

namespace {

bool valid_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// The words of `app`: the program name first, then its arguments.
std::vector<std::string> split_words(const char* app) {
  std::vector<std::string> words;
  std::string cur;
  for (const char* p = app;; ++p) {
    // A run of spaces yields no empty words: "nimbard  --ums" gives "nimbard" and "--ums".
    if (*p == ' ' || *p == '\0') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return words;
}

bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!valid_name_char(c)) return false;
  return true;
}

void sleep_one_second() {
  timespec ts{1, 0};
  // nanosleep stores the remaining time in ts, so a signal does not shorten the pause.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

const char* shown(const char* s) { return s ? s : "(null)"; }

}  // namespace

int app_action(const char* app, const char* action) {
  std::vector<std::string> words;
  if (app && action && *action) words = split_words(app);
  if (words.empty() || !valid_name(words[0])) {
    zd_log(ZD_API, 0, ZD_AT(kAppActionRefused), "please check  app(%s) or action(%s), exit!", shown(app),
           shown(action));
    return -1;
  }
  const bool restart = std::strncmp(action, "restart", 7) == 0;
  const bool stop = std::strncmp(action, "stop", 4) == 0;
  if (!restart && !stop) return 0;

  const std::string& name = words[0];
  kill_program(name);
  sleep_one_second();
  zd_log(ZD_API, 4, ZD_AT(kAppAction), "%s will do action %s", app, action);
  if (restart) {
    pid_t pid = 0;
    spawn_detached(program_path(name), std::vector<std::string>(words.begin() + 1, words.end()), &pid);
    sleep_one_second();
    // By now a script that replaces itself by exec with another program has done so.
    note_started_copy(name, pid);
  } else {
    kill_program(name);
  }
  return 0;
}
