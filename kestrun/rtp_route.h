/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: routes and header templates of the channels (rtp_route.c). */
#ifndef _KESTRUN_RTP_ROUTE_H
#define _KESTRUN_RTP_ROUTE_H

#include "rtp_common.h"

/* The interface the channels are bound to, set through the control file. */
extern char rtp_bind_if[16];
extern int rtp_bind_ifidx;

int __rtp_reroute(u32 id);
int rtp_reroute(u32 id);
void __rtp_free_route(struct kccb *k);
int getIfidx(const char *name);

#endif /* _KESTRUN_RTP_ROUTE_H */
