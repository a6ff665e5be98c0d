/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kestrun: queue sets of the event area (rtp_queue.c). rtp_queue_lock guards
 * the module's own indexes and serialises the queue service; it is taken before
 * rtp_kccb_lock, never under it.
 */
#ifndef _KESTRUN_RTP_QUEUE_H
#define _KESTRUN_RTP_QUEUE_H

#include "rtp_common.h"

struct rtp_qlayout {
	u32 entries;
	u32 rec_size;
	u32 cmd_w, cmd_r, cmd_rec;
	u32 evt_w, evt_r, evt_rec;
	bool wide;		/* 16-bit indexes */
	u32 sets;
};
struct rtp_qstate {
	u32 evt_w;			/* first set's event write index */
	u32 cmd_r[KR_QUEUE_SETS];	/* each set's command read index */
};
extern spinlock_t rtp_queue_lock;
extern struct rtp_qstate rtp_qstate;
void rtp_qlayout_get(u8 method, struct rtp_qlayout *q);
u32 rtp_qset(u8 method, u32 k);
u32 rtp_qidx_read(const struct rtp_qlayout *q, u32 off);
void rtp_qidx_write(const struct rtp_qlayout *q, u32 off, u32 v);
void rtp_queue_sync(void);
void rtp_queue_set_method(u8 method);
void rtp_queue_set_use(u8 on);

#endif /* _KESTRUN_RTP_QUEUE_H */
