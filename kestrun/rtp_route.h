/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: routes and header templates of the channels (rtp_route.c). */
#ifndef _KESTRUN_RTP_ROUTE_H
#define _KESTRUN_RTP_ROUTE_H

#include "rtp_common.h"


int __rtp_reroute(u32 id);
int rtp_reroute(u32 id);
void __rtp_free_route(struct kccb *k);
int getIfidx(const char *name);
/* Binds the channels to the interface of that name (none: empty or unknown); returns its index. */
int rtp_route_bind(const char *name);

#endif /* _KESTRUN_RTP_ROUTE_H */
