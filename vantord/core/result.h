// SPDX-License-Identifier: MIT
// The daemon's result codes: one number space for the Config Store, the HTTP client, the Cloud
// API Client, the version query, the Upgrade Manager and the Parameter Service, each number
// named once. The numbers reach the web pages ({"result":..,"code":N}) and the logs, so they
// never change. A positive value that is not named here is the cloud's own "code", passed on.
#pragma once

enum ResultCode : int {
  RESULT_OK = 0,

  // Config Store (config.h).
  CONFIG_NO_SECTION = -1,
  CONFIG_NO_KEY = -2,
  CONFIG_OPEN_FAILED = -10,
  CONFIG_TEMP_FAILED = -11,  // the temporary file cannot be created or put in place
  CONFIG_READ_ERROR = -12,
  CONFIG_WRITE_ERROR = -13,
  CONFIG_SYNTAX_ERROR = -14,
  CONFIG_BAD_VALUE = -15,  // a value that would not stay one entry: a line-ending byte or a final "+"
  CONFIG_TOO_LONG = -22,   // an entry (joined, or to be written) longer than kConfigLineMax

  // connect_https.
  CONNECT_NO_SOCKET = 11,
  CONNECT_NO_NAME = 12,  // the name was resolved by neither resolver
  CONNECT_TCP_FAILED = 13,
  CONNECT_TLS_FAILED = 14,

  // One exchange on a connection.
  EXCHANGE_NOT_CONNECTED = 15,   // also the version query's "no connection could be opened"
  RESULT_NOT_SENT = 21,          // the send failed (connection closed), the request could not be
                                 // built, or there was nothing to send (an empty version list)
  EXCHANGE_RECEIVE_FAILED = 22,  // nothing usable received (connection closed), or no save file

  // The Cloud API Client's local conditions.
  CLOUD_NOT_CONFIGURED = 16,      // no API server, or the cloud service disabled
  CLOUD_NO_ACCOUNTS_SERVER = 17,  // no accounts server (or no client credentials)
  CLOUD_NO_MAC = 23,              // the MAC address cannot be read
  CLOUD_LOGIN_REFUSED = 31,
  CLOUD_PBX_REFUSED = 32,
  CLOUD_PBX_OFF = 33,
  CLOUD_NO_EVENT = 91,  // no such event or plug-in action, or the uptime cannot be read
  CLOUD_NO_CODE = 92,   // no usable "code", a credential longer than its field, or a Parameter
                        // Service reply too long for one datagram (the error reply in its place)

  // Codes of the cloud's own that the daemon acts on.
  CLOUD_DEVICE_UNKNOWN = 1004,  // device unknown or not activated: activate again; the version
                                // query gives it when the reply's "status" is not "ok"
  CLOUD_BOOT_REPORTED = 2005,   // the boot was reported already
  CLOUD_KEY_REFUSED = 2201,     // the device key was refused: activate again

  // The version query and the plug-in records.
  UPGRADE_SKIPPED = 9999,          // nothing read or asked: no JSON object given, no API server, or
                                   // a query skipped after a network failure earlier in the pass
  UPGRADE_BAD_JSON = 1000,         // a reply or list file missing, not JSON, or not a JSON object
  UPGRADE_LIST_NOT_ARRAY = 1002,   // the local version list is not a JSON array
  UPGRADE_LIST_EMPTY = 1003,       // the local version list holds no record
  UPGRADE_ALREADY_REQUESTED = 41,  // a plug-in upgrade is requested already: one at a time
  UPGRADE_NO_MEMORY = 42,          // not enough free memory for the package

  // The Parameter Service's own.
  PARAM_NO_ACTIVE_TOKEN = 18600,  // "check_kx_qrcode" without an activation token
};
