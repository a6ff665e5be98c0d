// SPDX-License-Identifier: MIT
// What vantorctl can ask the daemon, by number and by name: the query ids it answers, the names a
// change takes, the actions, and the plug-in statuses. One table each, used for the requests, the
// help text and the readable output. The daemon stays silent on a request it does not know, so
// the tool refuses such a request itself instead of waiting for a reply that never comes.
#pragma once
#include <string>
#include <vector>

struct QueryName {
  int id;
  const char* name;
  const char* what;
};

// A name of a change (method gw.config.set) and whether the daemon answers it.
struct ChangeName {
  const char* key;    // as the daemon reads it (id80000)
  const char* alias;  // the tool's word for it (mode)
  bool replies;
  const char* what;
};

// An action (method gw.app.action): its key, the values that make the daemon act (empty: any),
// and the further parameters it reads.
struct ActionName {
  const char* key;
  std::vector<std::string> values;
  const char* params;
  const char* what;
};

struct StatusName {
  int code;
  const char* name;
};

extern const std::vector<QueryName> kQueryNames;
extern const std::vector<ChangeName> kChangeNames;
extern const std::vector<ActionName> kActionNames;
extern const std::vector<StatusName> kStatusNames;

// The query for a number or a name; nullptr when the daemon answers no such id.
const QueryName* find_query(const std::string& word);
// The change for a key or an alias; nullptr when unknown.
const ChangeName* find_change(const std::string& word);
// The plug-in status's name ("UPGRADED"), or "unknown".
const char* status_name(int code);

// How many replies a set of NAME=VALUE pairs of one method gets from the daemon. Keys the daemon
// does not handle go to `unknown`. Changes come back with their keys as the daemon reads them.
int change_replies(std::vector<std::string>* pairs, std::vector<std::string>* unknown);
int action_replies(const std::vector<std::string>& pairs, std::vector<std::string>* unknown);

// The lists for the help text and for a refused request.
std::string query_list();
std::string change_list();
std::string action_list();
std::string status_list();
