// SPDX-License-Identifier: MIT
#include "names.h"

#include <cstdio>
#include <cstdlib>
#include <set>

const std::vector<QueryName> kQueryNames = {
    {80000, "cloud", "run mode, the cloud agent's connection status, the UMS server"},
    {80002, "binding", "bind status and the bound user (asks the cloud)"},
    {80005, "plugins", "plug-in versions and upgrade statuses"},
    {80011, "authcode", "authorization code, its state and grantee (asks the cloud)"},
    {80025, "check", "plug-in statuses after a fresh version check (up to 20 s); language=english|chinese"},
    {80031, "pbx", "hosted-PBX SIP account state (asks the cloud when a token is held)"},
    {80036, "extensions", "hosted-PBX extension list (asks the cloud); next=POSITION"},
    {80037, "sipserver", "the user's own SIP server (DOMAIN|IPv4)"},
    {80038, "apiserver", "the user's own API server (DOMAIN|IPv4)"},
};

const std::vector<ChangeName> kChangeNames = {
    {"id80000", "mode", true, "run mode: on, off, ums or disable (may restart the daemon)"},
    {"id80007", "token", false, "activation token"},
    {"id80014", "ums_server", true, "UMS server address; empty returns to mode on (may restart the daemon)"},
    {"id80003", "username", false, "account user name for the next bind (memory only)"},
    {"id80004", "password", false, "account password for the next bind (memory only)"},
    {"id80002", "bind", true, "true binds (with the token or the account), false unbinds (asks the cloud)"},
    {"id80035", "pbx_service", true, "hosted-PBX service setting"},
    {"id80037", "sipserver", true, "the user's own SIP server, DOMAIN|IPv4 (pins it in the hosts file)"},
    {"id80038", "apiserver", true, "the user's own API server, DOMAIN|IPv4 (pins it in the hosts file)"},
};

const std::vector<ActionName> kActionNames = {
    {"pluginName", {}, "pluginAction=update|cancel", "start or stop the upgrade of a plug-in"},
    {"authcode", {}, "", "create or delete the authorization code (create|delete)"},
    {"device_vcode", {}, "", "activate the hosted-PBX service with a verification code"},
    {"brisvane_action",
     {"check_kx_qrcode", "get_kx_qrcode", "get_kx_config"},
     "active_toekn=TOKEN",
     "hosted-PBX QR activation and its SIP configuration"},
};

const std::vector<StatusName> kStatusNames = {
    {0, "NEW_VERSION"},    {2, "DOWNLOADING"},   {3, "DOWNLOAD_FAILED"}, {4, "DOWNLOADED"}, {5, "INSTALLING"},
    {6, "INSTALL_FAILED"}, {7, "UPGRADED"},      {8, "INSTALLED"},       {9, "UP_TO_DATE"}, {10, "NO_UPDATE_INFO"},
    {11, "INSTALL_OTHER"}, {12, "NO_SIGNATURE"}, {13, "BAD_SIGNATURE"},
};

namespace {

std::string key_of(const std::string& pair) { return pair.substr(0, pair.find('=')); }
std::string value_of(const std::string& pair) {
  size_t eq = pair.find('=');
  return eq == std::string::npos ? "" : pair.substr(eq + 1);
}

}  // namespace

const QueryName* find_query(const std::string& word) {
  char* end = nullptr;
  long id = std::strtol(word.c_str(), &end, 10);
  bool number = !word.empty() && *end == '\0';
  for (const QueryName& q : kQueryNames)
    if (number ? q.id == id : word == q.name) return &q;
  return nullptr;
}

const ChangeName* find_change(const std::string& word) {
  for (const ChangeName& c : kChangeNames)
    if (word == c.key || word == c.alias) return &c;
  return nullptr;
}

const char* status_name(int code) {
  for (const StatusName& s : kStatusNames)
    if (s.code == code) return s.name;
  return "unknown";
}

int change_replies(std::vector<std::string>* pairs, std::vector<std::string>* unknown) {
  std::set<std::string> seen;
  int replies = 0;
  for (std::string& p : *pairs) {
    const ChangeName* c = find_change(key_of(p));
    if (!c) {
      unknown->push_back(key_of(p));
      continue;
    }
    p = std::string(c->key) + "=" + value_of(p);
    // The daemon handles each name once, however often the request holds it.
    if (seen.insert(c->key).second && c->replies) ++replies;
  }
  return replies;
}

int action_replies(const std::vector<std::string>& pairs, std::vector<std::string>* unknown) {
  std::set<std::string> seen;
  int replies = 0;
  for (const std::string& p : pairs) {
    const std::string key = key_of(p), value = value_of(p);
    bool known = false;
    for (const ActionName& a : kActionNames) {
      if (key == a.key) {
        bool acts = a.values.empty();
        for (const std::string& v : a.values) acts = acts || value == v;
        known = acts;
        if (acts && seen.insert(key).second) ++replies;
      } else if (std::string(a.params).rfind(key + "=", 0) == 0) {
        known = true;
      }
    }
    if (!known) unknown->push_back(p);
  }
  return replies;
}

std::string query_list() {
  std::string out;
  char line[256];
  for (const QueryName& q : kQueryNames) {
    snprintf(line, sizeof line, "  %d  %-11s %s\n", q.id, q.name, q.what);
    out += line;
  }
  return out;
}

std::string change_list() {
  std::string out;
  char line[256];
  for (const ChangeName& c : kChangeNames) {
    snprintf(line, sizeof line, "  %s  %-12s %s%s\n", c.key, c.alias, c.what, c.replies ? "" : " (no reply)");
    out += line;
  }
  return out;
}

std::string action_list() {
  std::string out;
  for (const ActionName& a : kActionNames) {
    std::string values;
    for (const std::string& v : a.values) values += (values.empty() ? "" : "|") + v;
    out += "  " + std::string(a.key) + "=" + (values.empty() ? "VALUE" : values);
    if (*a.params) out += " [" + std::string(a.params) + "]";
    out += "\n      " + std::string(a.what) + "\n";
  }
  return out;
}

std::string status_list() {
  std::string out;
  char word[48];
  for (size_t i = 0; i < kStatusNames.size(); ++i) {
    snprintf(word, sizeof word, "%s%d %s",
             i == 0       ? "  "
             : i % 5 == 0 ? ",\n  "
                          : ", ",
             kStatusNames[i].code, kStatusNames[i].name);
    out += word;
  }
  return out + "\n";
}
