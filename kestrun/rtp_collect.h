/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kestrun: the collector and event poster (rtp_collect.c). Collectors are
 * serialised among themselves by a lock taken before rtp_kccb_lock;
 * rtp_state.collect_offset is guarded by rtp_kccb_lock.
 */
#ifndef _KESTRUN_RTP_COLLECT_H
#define _KESTRUN_RTP_COLLECT_H

#include "rtp_common.h"

void rtp_collect_restart(void);
void event_rtp_collect(void);

/* For kernel clients; rtp_collect takes its locks itself. */
void *rtp_recvbuf(void);
int rtp_collect(void);

#endif /* _KESTRUN_RTP_COLLECT_H */
