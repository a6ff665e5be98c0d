// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: application command queue. Each polling tick handles the command
 * records the application queued in the event area, within fixed limits, and
 * writes every command's result back into its record.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/string.h>

#include "kestrun_priv.h"

#define RTP_PASS_MAX		20	/* commands per pass */
#define RTP_SET_FLUSH_MAX	10	/* a set is finished after the flush beyond this */
#define RTP_IDLE_LOG		30000	/* idle passes between idle messages */

/* Where the queues of one layout are; offsets are from a queue set's start. */
struct rtp_qlayout {
	u32 entries;
	u32 rec_size;
	u32 cmd_w, cmd_r, cmd_rec;
	u32 evt_w, evt_r;
	bool wide;		/* 16-bit indexes */
	u32 sets;
};

static u8 flush_cnt;
static u32 rtp_idle_count;
static int log_flag = 1;

static void rtp_qlayout_get(u8 method, struct rtp_qlayout *q)
{
	if (method & KR_METHOD_BIT_V6) {
		*q = (struct rtp_qlayout){ KR_Q256_ENTRIES, KR_REC_SIZE_V6, KR_QV6_CMD_W,
					   KR_QV6_CMD_R, KR_QV6_CMD_REC, KR_QV6_EVT_W,
					   KR_QV6_EVT_R, false, 1 };
	} else if (method == KR_METHOD_256 || method == KR_METHOD_256_MULTI) {
		*q = (struct rtp_qlayout){ KR_Q256_ENTRIES, KR_REC_SIZE, KR_Q256_CMD_W,
					   KR_Q256_CMD_R, KR_Q256_CMD_REC, KR_Q256_EVT_W,
					   KR_Q256_EVT_R, false, 1 };
	} else {
		*q = (struct rtp_qlayout){ KR_Q1024_ENTRIES, KR_REC_SIZE, KR_Q1024_CMD_W,
					   KR_Q1024_CMD_R, KR_Q1024_CMD_REC, KR_Q1024_EVT_W,
					   KR_Q1024_EVT_R, true, 1 };
	}
	if ((method & KR_METHOD_BIT_MULTI) && !q->wide)
		q->sets = KR_QUEUE_SETS;
}

/* Queue indexes are record numbers, masked to their queue. */
static u32 rtp_qidx_read(const struct rtp_qlayout *q, u32 off)
{
	if (q->wide)
		return READ_ONCE(*(u16 *)(rtpdev.region + off)) & (q->entries - 1);
	return READ_ONCE(*(u8 *)(rtpdev.region + off));
}

static void rtp_qidx_write(const struct rtp_qlayout *q, u32 off, u32 v)
{
	if (q->wide)
		WRITE_ONCE(*(u16 *)(rtpdev.region + off), (u16)(v & (q->entries - 1)));
	else
		WRITE_ONCE(*(u8 *)(rtpdev.region + off), (u8)v);
}

static void rtp_log_unsupported(u32 cmd, const struct rtp_qlayout *q)
{
	u32 s = KR_EVENT_AREA;

	printk(KERN_DEBUG "kestrun: unsupported event (cmd=%x),index:%u/%u/%u/%u\n", cmd,
	       rtp_qidx_read(q, s + q->evt_w), rtp_qidx_read(q, s + q->evt_r),
	       rtp_qidx_read(q, s + q->cmd_w), rtp_qidx_read(q, s + q->cmd_r));
}

/* Runs one command record; returns the result to store in it. */
static int handle_app_cmd(const struct rtp_qlayout *q, u32 rec)
{
	u32 cmd = rtp_rd32(rec + KR_EVT_CODE);
	u32 pay = rec + offsetof(struct kr_cmd_rec, payload);
	u32 pay_len = q->rec_size - offsetof(struct kr_cmd_rec, payload);
	struct ccb blk;
	int ret = 0;

	memset(&blk, 0, sizeof(blk));
	memcpy(&blk, rtpdev.region + pay, min_t(u32, pay_len, sizeof(blk)));

	spin_lock_bh(&rtp_kccb_lock);
	switch (cmd) {
	case RTP_IOC_CLOSE_CHAN:
		ret = __rtp_close_chan(blk.chan_id);
		break;
	case RTP_IOC_REROUTE:
		__rtp_reroute(blk.chan_id);
		break;
	case RTP_IOC_FLUSH:
		flush_cnt++;
		ret = __event_rtp_flush(rtp_rd32(pay), rtp_rd32(pay + 4));
		break;
	case RTP_IOC_COLLECT:
		break;
	case RTP_IOC_OPEN_CHAN:
		ret = __rtp_open_chan(&blk);
		break;
	case RTP_IOC_SET_CCB: {
		struct kccb *k;

		if (blk.chan_id > KR_MAX_CHAN) {
			ret = -EINVAL;
			break;
		}
		k = &rtpkccb[blk.chan_id];
		if (k->ccb.daddr != blk.daddr || k->ccb.dport != blk.dport) {
			k->ccb.daddr = blk.daddr;
			k->ccb.dport = blk.dport;
			__rtp_reroute(blk.chan_id);
		}
		break;
	}
	case RTP_IOC_SET_FORWARD:
		ret = __rtp_set_forwarding(&blk);
		break;
	default:
		spin_unlock_bh(&rtp_kccb_lock);
		rtp_log_unsupported(cmd, q);
		return -1;
	}
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);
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
	u8 *ev = rtpdev.event_area;

	printk(KERN_INFO "kestrun: method=0x%02X,  idx=%u/%u/%u/%u, offset=%p/%p/%p\n", method, w,
	       READ_ONCE(*(u16 *)(ev + set + KR_Q1024_CMD_W)) & (KR_Q1024_ENTRIES - 1),
	       READ_ONCE(ev[set + KR_Q256_CMD_W]), READ_ONCE(ev[set + KR_QV6_CMD_W]),
	       ev + set + KR_Q1024_CMD_W, ev + set + KR_Q256_CMD_W, ev + set + KR_QV6_CMD_W);
}

int check_app_cmd(void)
{
	u8 method = READ_ONCE(method_type);
	struct rtp_qlayout q;
	int handled = 0;
	u32 k;

	if (!rtpdev.event_area)
		return -1;
	event_rtp_collect();
	if (log_flag) {
		rtp_log_layout(method);
		log_flag = 0;
	}
	rtp_qlayout_get(method, &q);
	for (k = 0; k < q.sets; k++) {
		u32 set = KR_EVENT_AREA + kr_queue_set_offset(method, k);
		u32 w = rtp_qidx_read(&q, set + q.cmd_w);

		flush_cnt = 0;
		while (handled < RTP_PASS_MAX) {
			u32 r = rtp_qidx_read(&q, set + q.cmd_r);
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
			if (rtp_log_level > 8) {
				const u8 *b = rtpdev.region + rec + offsetof(struct kr_cmd_rec, payload);

				printk(KERN_INFO "kestrun: %d/%u/%u) CMD (0x%02X) (l=%02u): %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X\n",
				       handled, r, w, cmd, get_unaligned((u16 *)(rtpdev.region + rec)),
				       b[3], b[2], b[1], b[0], b[7], b[6], b[5], b[4],
				       b[11], b[10], b[9], b[8]);
			}
			res = handle_app_cmd(&q, rec);
			rtp_wr32(rec + offsetof(struct kr_cmd_rec, result), (u32)res);
			rtp_qidx_write(&q, set + q.cmd_r, r + 1);
		}
	}
	event_rtp_collect();
	return handled;
}
