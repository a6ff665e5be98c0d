// SPDX-License-Identifier: MIT
// AgentControlMessage: the datagram layout of the Unix control channel (numbers little-endian).
//   offset 0  type (32-bit)   offset 4  status (32-bit)   offset 8  12 zero bytes
//   offset 20 text; the datagram length is 20 plus the text length, without its NUL.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vantord/digest/bytes.h"  // the numbers: byte_order::load_le32, byte_order::store_le32

constexpr size_t kAgentHeaderSize = 20;

enum AgentMessageType : uint32_t {
  AGENT_MSG_STATUS = 0x1000,      // daemon to agent: status request
  AGENT_MSG_ANSWER = 0x2000,      // daemon to local program: answer carrying a text
  AGENT_MSG_APP_REPORT = 0x2100,  // local program to daemon: application report for the cloud
  AGENT_MSG_VERSIONS = 0x3000,    // daemon to agent: the installed-version list
  AGENT_MSG_DEVICE_KEY = 0x3100,  // local program to daemon: device id and key, once activated
  AGENT_MSG_DERIVE_ID = 0x3101,   // local program to daemon: identifier derived from 12 characters
  AGENT_MSG_LOG_LEVEL = 0x3200,   // local program to daemon: log level as decimal text
};
