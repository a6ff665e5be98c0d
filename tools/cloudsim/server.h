// SPDX-License-Identifier: MIT
// The TLS front of cloudsim: listeners on the given addresses, one thread per connection, the
// certificate chosen by the name the client asks for (SNI), HTTP/1.1 keep-alive, and the
// misbehaviour that the fault rules ask for.
#pragma once
#include <string>

#include "faults.h"
#include "request_log.h"

// Loads the certificates and binds every listener; false with the reason in *why.
bool server_start(std::string* why);
// The addresses as bound ("127.0.0.1:443 ..."), for the start line.
std::string server_addresses();
// Accepts connections until SIGTERM or SIGINT.
void server_run(FaultTable* faults, RequestLog* log);
