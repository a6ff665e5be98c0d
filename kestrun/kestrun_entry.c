// SPDX-License-Identifier: GPL-2.0
/* The module entry, compiled under an object name other than the module's. */
#include "kestrun.c"
