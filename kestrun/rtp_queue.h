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
extern spinlock_t rtp_queue_lock;
void rtp_qlayout_get(u8 method, struct rtp_qlayout *q);
u32 rtp_qset(u8 method, u32 k);
u32 rtp_qidx_read(const struct rtp_qlayout *q, u32 off);
void rtp_qidx_write(const struct rtp_qlayout *q, u32 off, u32 v);
void rtp_queue_sync(void);
/* The module's own indexes; these expect rtp_queue_lock held. */
u32 __rtp_queue_cmd_r(u32 k);
void __rtp_queue_cmd_done(const struct rtp_qlayout *q, u32 k, u32 set, u32 r);
u32 __rtp_queue_evt_w(void);
void __rtp_queue_evt_posted(const struct rtp_qlayout *q, u32 set, u32 w);
void rtp_queue_set_method(u8 method);
void rtp_queue_set_use(u8 on);

#endif /* _KESTRUN_RTP_QUEUE_H */
