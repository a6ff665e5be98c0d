// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the queue sets of the event area. Where each layout keeps its
 * indexes and records, and the two indexes the module owns (the event write
 * index of the first set and the command read index of every set).
 *
 * The module's own indexes live in kernel memory and are published to the
 * region after each change; an index read from the region is masked to its
 * queue, so nothing the application writes there can move the module outside
 * a queue.
 */
#include <linux/module.h>
#include <linux/kernel.h>

#include "rtp_common.h"
#include "rtp_dev.h"
#include "rtp_queue.h"

DEFINE_SPINLOCK(rtp_queue_lock);

/* The module's own indexes, under rtp_queue_lock. */
static struct rtp_qstate {
	u32 evt_w;			/* first set's event write index */
	u32 cmd_r[KR_QUEUE_SETS];	/* each set's command read index */
} rtp_qstate;

/* Read-only views of the layout and the mode. */
module_param_named(method_type, rtp_state.method_type, byte, 0444);
MODULE_PARM_DESC(method_type, "event-area layout the application chose at its first mmap (read-only)");
module_param_named(rtp_use_queue, rtp_state.use_queue, byte, 0444);
MODULE_PARM_DESC(rtp_use_queue, "1 while the application drives channels through the command queue (read-only)");

/* The layout chosen by a mapping's size or an ioctl; rtp_queue_sync takes its indexes. */
void rtp_queue_set_method(u8 method)
{
	WRITE_ONCE(rtp_state.method_type, method);
}

void rtp_queue_set_use(u8 on)
{
	WRITE_ONCE(rtp_state.use_queue, on);
}

void rtp_qlayout_get(u8 method, struct rtp_qlayout *q)
{
	if (method & KR_METHOD_BIT_V6) {
		*q = (struct rtp_qlayout){ KR_Q256_ENTRIES, KR_REC_SIZE_V6, KR_QV6_CMD_W,
					   KR_QV6_CMD_R, KR_QV6_CMD_REC, KR_QV6_EVT_W,
					   KR_QV6_EVT_R, KR_QV6_EVT_REC, false, 1 };
	} else if (method == KR_METHOD_256 || method == KR_METHOD_256_MULTI) {
		*q = (struct rtp_qlayout){ KR_Q256_ENTRIES, KR_REC_SIZE, KR_Q256_CMD_W,
					   KR_Q256_CMD_R, KR_Q256_CMD_REC, KR_Q256_EVT_W,
					   KR_Q256_EVT_R, KR_Q256_EVT_REC, false, 1 };
	} else {
		*q = (struct rtp_qlayout){ KR_Q1024_ENTRIES, KR_REC_SIZE, KR_Q1024_CMD_W,
					   KR_Q1024_CMD_R, KR_Q1024_CMD_REC, KR_Q1024_EVT_W,
					   KR_Q1024_EVT_R, KR_Q1024_EVT_REC, true, 1 };
	}
	if ((method & KR_METHOD_BIT_MULTI) && !q->wide)
		q->sets = KR_QUEUE_SETS;
}

/* Region offset of queue set k. */
u32 rtp_qset(u8 method, u32 k)
{
	return KR_EVENT_AREA + kr_queue_set_offset(method, k);
}

u32 rtp_qidx_read(const struct rtp_qlayout *q, u32 off)
{
	if (q->wide)
		return READ_ONCE(*(u16 *)(rtp_dev.region + off)) & (q->entries - 1);
	return READ_ONCE(*(u8 *)(rtp_dev.region + off));
}

void rtp_qidx_write(const struct rtp_qlayout *q, u32 off, u32 v)
{
	if (q->wide)
		WRITE_ONCE(*(u16 *)(rtp_dev.region + off), (u16)(v & (q->entries - 1)));
	else
		WRITE_ONCE(*(u8 *)(rtp_dev.region + off), (u8)v);
}

u32 __rtp_queue_cmd_r(u32 k)
{
	lockdep_assert_held(&rtp_queue_lock);
	return k < KR_QUEUE_SETS ? rtp_qstate.cmd_r[k] : 0;
}

/* Set k's read index passes record r, and the region shows it. */
void __rtp_queue_cmd_done(const struct rtp_qlayout *q, u32 k, u32 set, u32 r)
{
	lockdep_assert_held(&rtp_queue_lock);
	if (k >= KR_QUEUE_SETS)
		return;
	rtp_qstate.cmd_r[k] = (r + 1) & (q->entries - 1);
	rtp_qidx_write(q, set + q->cmd_r, rtp_qstate.cmd_r[k]);
}

u32 __rtp_queue_evt_w(void)
{
	lockdep_assert_held(&rtp_queue_lock);
	return rtp_qstate.evt_w;
}

/* The first set's write index passes event w, and the region shows it. */
void __rtp_queue_evt_posted(const struct rtp_qlayout *q, u32 set, u32 w)
{
	lockdep_assert_held(&rtp_queue_lock);
	rtp_qstate.evt_w = (w + 1) & (q->entries - 1);
	rtp_qidx_write(q, set + q->evt_w, rtp_qstate.evt_w);
}

/*
 * The module takes its indexes from the region as they are when the
 * application sets up queue mode or changes the layout: an application starts
 * from the index values it finds.
 */
void rtp_queue_sync(void)
{
	struct rtp_qlayout q;
	u8 method;
	u32 k;

	if (!rtp_dev.region)
		return;
	spin_lock_bh(&rtp_queue_lock);
	method = READ_ONCE(rtp_state.method_type);
	rtp_qlayout_get(method, &q);
	rtp_qstate.evt_w = rtp_qidx_read(&q, rtp_qset(method, 0) + q.evt_w);
	for (k = 0; k < KR_QUEUE_SETS; k++)
		rtp_qstate.cmd_r[k] = k < q.sets ? rtp_qidx_read(&q, rtp_qset(method, k) + q.cmd_r) : 0;
	spin_unlock_bh(&rtp_queue_lock);
}
