// SPDX-License-Identifier: MIT
// vantord_init: brings every subsystem into a known state, in the one order that works, before
// main starts the worker threads.
#pragma once

void vantord_init(int unused);
