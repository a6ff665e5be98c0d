// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: application command queue. Each polling tick handles the command
 * records the application queued in the event area, within fixed limits, and
 * writes every command's result back into its record. What a command does is
 * in the command table (rtp_cmd.c), shared with the ioctl.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/string.h>

#include "rtp_common.h"
#include "rtp_cmd.h"
#include "rtp_cmdq.h"
#include "rtp_collect.h"
#include "rtp_queue.h"

#define RTP_PASS_MAX		20	/* commands per pass */
#define RTP_SET_FLUSH_MAX	10	/* a set is finished after the flush beyond this */
#define RTP_IDLE_LOG		30000	/* idle passes between idle messages */

static u8 flush_cnt;
static u32 rtp_idle_count;
static int log_flag = 1;

static void rtp_log_unsupported(u32 cmd, const struct rtp_qlayout *q)
{
	u32 s = KR_EVENT_AREA;

	printk_ratelimited(KERN_DEBUG "kestrun: unsupported event (cmd=%x),index:%u/%u/%u/%u\n",
			   cmd, __rtp_queue_evt_w(), rtp_qidx_read(q, s + q->evt_r),
			   rtp_qidx_read(q, s + q->cmd_w), __rtp_queue_cmd_r(0));
}

/* Runs one command record; returns the result to store in it. */
static int handle_app_cmd(const struct rtp_qlayout *q, u32 rec)
{
	u32 cmd = rtp_rd32(rec + KR_EVT_CODE);
	u32 pay = rec + offsetof(struct kr_cmd_rec, payload);
	u32 pay_len = q->rec_size - offsetof(struct kr_cmd_rec, payload);
	struct ccb blk;
	int ret;

	/* One copy of the record: the application may rewrite it meanwhile. */
	memset(&blk, 0, sizeof(blk));
	memcpy(&blk, rtp_dev.region + pay, min_t(u32, pay_len, sizeof(blk)));
	/* The 56-byte records have no room for an IPv6 channel block. */
	if (cmd == RTP_IOC_OPEN_CHAN && !blk.daddr && pay_len < KR_CCB_SIZE)
		return -EINVAL;

	/* A set is finished after a number of flushes (check_app_cmd). */
	if (cmd == RTP_IOC_FLUSH)
		flush_cnt++;
	if (!rtp_cmd_queued(cmd, &blk, &ret)) {
		rtp_log_unsupported(cmd, q);
		return -1;
	}
	return ret;
}

static void rtp_log_layout(u8 method)
{
	if (method == KR_METHOD_256 || method == KR_METHOD_256_MULTI)
		printk(KERN_INFO "kestrun: method=%d, using 256 queue\n", method);
	else if ((method & KR_METHOD_BIT_V6) && (method & KR_METHOD_BIT_MULTI))
		printk(KERN_INFO "kestrun: method=0x%02X, using 256 multi queue support v6\n", method);
	else if (method & KR_METHOD_BIT_V6)
		printk(KERN_INFO "kestrun: method=0x%02X, using 256 queue support v6\n", method);
	else
		printk(KERN_INFO "kestrun: method=%d, using 1024 queue\n", method);
}

static void rtp_log_idle(u8 method, const struct rtp_qlayout *q, u32 w, u32 set)
{
	u8 *ev = rtp_dev.event_area;

	printk(KERN_INFO "kestrun: method=0x%02X,  idx=%u/%u/%u/%u, offset=%p/%p/%p\n", method, w,
	       READ_ONCE(*(u16 *)(ev + set + KR_Q1024_CMD_W)) & (KR_Q1024_ENTRIES - 1),
	       READ_ONCE(ev[set + KR_Q256_CMD_W]), READ_ONCE(ev[set + KR_QV6_CMD_W]),
	       ev + set + KR_Q1024_CMD_W, ev + set + KR_Q256_CMD_W, ev + set + KR_QV6_CMD_W);
}

/*
 * One service pass: collect events, then the commands of every queue set
 * within the pass limits, then collect events again. The command write index
 * is the application's and is read once per set; the read index is the
 * module's own.
 */
int check_app_cmd(void)
{
	struct rtp_qlayout q;
	int handled = 0;
	u8 method;
	u32 k;

	if (!rtp_dev.event_area)
		return -1;
	spin_lock_bh(&rtp_queue_lock);
	method = READ_ONCE(rtp_state.method_type);
	event_rtp_collect();
	if (log_flag) {
		rtp_log_layout(method);
		log_flag = 0;
	}
	rtp_qlayout_get(method, &q);
	for (k = 0; k < q.sets; k++) {
		u32 set = rtp_qset(method, k);
		u32 w = rtp_qidx_read(&q, set + q.cmd_w);

		/* Records up to w are complete once the index shows them. */
		smp_rmb();
		flush_cnt = 0;
		while (handled < RTP_PASS_MAX) {
			u32 r = __rtp_queue_cmd_r(k) & (q.entries - 1);
			u32 rec = set + q.cmd_rec + r * q.rec_size;
			u32 cmd;
			int res;

			if (r == w || flush_cnt > RTP_SET_FLUSH_MAX) {
				if (!handled && ++rtp_idle_count >= RTP_IDLE_LOG) {
					rtp_log_idle(method, &q, w, set - KR_EVENT_AREA);
					rtp_idle_count = 0;
				}
				break;
			}
			rtp_idle_count = 0;
			handled++;
			cmd = rtp_rd32(rec + KR_EVT_CODE);
			if (rtp_state.log_level > 8) {
				const u8 *b = rtp_dev.region + rec + offsetof(struct kr_cmd_rec, payload);

				rtp_trace(KERN_INFO "kestrun: %d/%u/%u) CMD (0x%02X) (l=%02u): %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X\n",
					  handled, r, w, cmd,
					  get_unaligned((u16 *)(rtp_dev.region + rec)),
					  b[3], b[2], b[1], b[0], b[7], b[6], b[5], b[4],
					  b[11], b[10], b[9], b[8]);
			}
			res = handle_app_cmd(&q, rec);
			rtp_wr32(rec + offsetof(struct kr_cmd_rec, result), (u32)res);
			/* The result is in place before the index passes the record. */
			smp_wmb();
			__rtp_queue_cmd_done(&q, k, set, r);
		}
	}
	event_rtp_collect();
	spin_unlock_bh(&rtp_queue_lock);
	return handled;
}
