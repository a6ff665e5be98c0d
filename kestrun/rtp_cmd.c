// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the device's commands, in one table for both ways the application
 * gives them: the ioctl and the command queue (rtp_cmdq.c), whose records
 * carry the same command codes. Each entry says how the ioctl passes the
 * argument and what the command does; the queue's records carry a channel
 * block, whose first word stands for the ioctl's number argument.
 *
 * Two codes mean another thing in the queue than through the ioctl, and each
 * entry names both: RTP_IOC_SET_CCB writes a whole channel block through the
 * ioctl but only changes the remote address and port in the queue;
 * RTP_IOC_FLUSH sends every channel's pending send slot through the ioctl but
 * a run of send records in the queue. RTP_IOC_COLLECT through the ioctl
 * collects at once; in the queue it does nothing, since every pass collects.
 *
 * Every argument is copied from the caller or the record and checked before
 * it is used.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/uaccess.h>
#include <linux/string.h>

#include "rtp_common.h"
#include "rtp_chan.h"
#include "rtp_cmd.h"
#include "rtp_collect.h"
#include "rtp_iprule.h"
#include "rtp_queue.h"
#include "rtp_route.h"
#include "rtp_xmit.h"

module_param_named(rtp_use_poll, rtp_state.use_poll, byte, 0444);
MODULE_PARM_DESC(rtp_use_poll, "1 while the application waits for events with poll (read-only)");

/* The byte a probe writes back, by which the application knows the module. */
#define RTP_PROBE_REPLY		10

/* How the ioctl passes a command's argument. */
enum rtp_cmd_arg {
	RTP_ARG_VALUE,		/* the number itself: a channel id, a limit, a flag */
	RTP_ARG_CCB,		/* a channel block in the caller's memory, all 60 bytes */
	RTP_ARG_USER,		/* the caller's memory, which the command reads and writes itself */
};

struct rtp_cmd {
	u32 code;
	enum rtp_cmd_arg arg;
	union {
		int (*value)(unsigned long v);
		int (*ccb)(const struct ccb *blk);
		long (*user)(unsigned int code, void __user *uarg);
	};
	/* In the command queue: not taken (false), as through the ioctl, or as queued says. */
	bool in_queue;
	int (*queued)(const struct ccb *blk);
};

static long rtp_cmd_probe_user(unsigned int code, void __user *uarg)
{
	if (put_user(RTP_PROBE_REPLY, (u8 __user *)uarg))
		return -EFAULT;
	return 0;
}

static int rtp_cmd_close(unsigned long id)
{
	if (id > KR_MAX_CHAN)
		return -EINVAL;
	return rtp_close_chan(id);
}

static int rtp_cmd_reroute(unsigned long id)
{
	if (id <= KR_MAX_CHAN)
		rtp_reroute(id);
	return 0;
}

/* Through the ioctl: every channel's pending send slot. */
static int rtp_cmd_flush(unsigned long v)
{
	return rtp_flush();
}

/* In the queue: the record's first word is the record count, its second the first record's offset. */
static int rtp_cmd_flush_records(const struct ccb *blk)
{
	return event_rtp_flush(blk->chan_id, blk->bound_dev_if);
}

static int rtp_cmd_collect(unsigned long v)
{
	rtp_collect_restart();
	return rtp_collect();
}

/* Every pass of the queue collects before and after its commands. */
static int rtp_cmd_collect_queued(const struct ccb *blk)
{
	return 0;
}

static int rtp_cmd_iprule_max(unsigned long v)
{
	rtp_iprule_set_max((u32)v);
	return 0;
}

static int rtp_cmd_ipblock_max(unsigned long v)
{
	rtp_ipblock_set_max((u32)v);
	return 0;
}

static int rtp_cmd_iptab_change(unsigned long v)
{
	RTP_DBG(6, "set RTP_SET_IPTAB_CHANGE\n");
	return 0;
}

static int rtp_cmd_del_ipblock(unsigned long v)
{
	RTP_DBG(6, "del ipblock,index=%u\n", (u32)v);
	return ipblock_list_del((u32)v);
}

static int rtp_cmd_set_poll(unsigned long v)
{
	WRITE_ONCE(rtp_state.use_poll, (u8)v);
	printk_ratelimited(KERN_DEBUG "kestrun: set rtp poll flag=%d\n", rtp_state.use_poll);
	return 0;
}

static int rtp_cmd_set_queue(unsigned long v)
{
	if ((u8)v)
		rtp_queue_sync();
	rtp_queue_set_use((u8)v);
	printk_ratelimited(KERN_DEBUG "kestrun: set rtp queue flag=%d,type : %s\n",
			   rtp_state.use_queue,
			   rtp_state.method_type && rtp_state.use_queue ? "queue" : "ioctl");
	return 0;
}

static int rtp_cmd_multi_queue(unsigned long v)
{
	if (rtp_state.method_type == KR_METHOD_V6) {
		rtp_queue_set_method(KR_METHOD_V6_MULTI);
		rtp_queue_sync();
		printk_ratelimited(KERN_DEBUG "kestrun: set multi event queue flag=%d, method : 0x%02X\n",
				   (int)v, KR_METHOD_V6_MULTI);
		return 0;
	}
	printk_ratelimited(KERN_DEBUG "kestrun: set multi event queue, not supported\n");
	return -EFAULT;
}

static int rtp_cmd_open(const struct ccb *blk)
{
	int ret;

	spin_lock_bh(&rtp_kccb_lock);
	ret = __rtp_open_chan(blk);
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}

/* Through the ioctl: the whole block over the record, its id and flag bits 0-1 kept. */
static int rtp_cmd_set_ccb_block(const struct ccb *blk)
{
	int ret;

	spin_lock_bh(&rtp_kccb_lock);
	ret = __rtp_setccb_raw(blk);
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}

/* In the queue: the remote address and port only; a change routes the channel again. */
static int rtp_cmd_set_remote(const struct ccb *blk)
{
	int ret;

	spin_lock_bh(&rtp_kccb_lock);
	ret = __rtp_set_remote(blk->chan_id, blk->daddr, blk->dport);
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}

static int rtp_cmd_set_forward(const struct ccb *blk)
{
	int ret;

	spin_lock_bh(&rtp_kccb_lock);
	ret = __rtp_set_forwarding(blk);
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}

static bool rtp_pair_is_get(unsigned int cmd)
{
	return cmd == RTP_IOC_GET_SADDR || cmd == RTP_IOC_GET_DADDR || cmd == RTP_IOC_GET_SPORT ||
	       cmd == RTP_IOC_GET_DPORT || cmd == RTP_IOC_GET_QLIMIT;
}

static long rtp_cmd_pair(unsigned int cmd, void __user *uarg)
{
	struct kr_pair pr;
	int ret;

	if (copy_from_user(&pr, uarg, sizeof(pr)))
		return -EFAULT;
	ret = rtp_chan_pair(cmd, &pr);
	if (ret)
		return ret;
	if (rtp_pair_is_get(cmd) && copy_to_user(uarg, &pr, sizeof(pr)))
		return -EFAULT;
	return 0;
}

/* The channel id in, the whole channel block out. */
static long rtp_cmd_get_ccb(unsigned int cmd, void __user *uarg)
{
	struct ccb blk;
	u32 id;

	if (copy_from_user(&id, uarg, sizeof(id)))
		return -EFAULT;
	if (rtp_chan_get_ccb(id, &blk))
		return -EINVAL;
	if (copy_to_user(uarg, &blk, sizeof(blk)))
		return -EFAULT;
	return 0;
}

static long rtp_cmd_iprule(unsigned int cmd, void __user *uarg)
{
	return rtp_iprule_kparam_add(uarg);
}

static long rtp_cmd_v6_cap(unsigned int cmd, void __user *uarg)
{
	struct kr_capability cap;
	u8 old = rtp_state.method_type;

	if (copy_from_user(&cap, uarg, sizeof(cap)))
		return -EFAULT;
	rtp_queue_set_method(KR_METHOD_V6);
	rtp_queue_sync();
	if (copy_to_user(uarg, &cap, sizeof(cap)))
		return -EFAULT;
	printk_ratelimited(KERN_DEBUG "kestrun: Support ipv6 ccb type=%x,version=%x,info=%x,%x,%x,%x, method old:0x%02X, new:0x%02X\n",
			   cap.type, cap.version, cap.info[0], cap.info[1], cap.info[2],
			   cap.info[3], old, KR_METHOD_V6);
	return 0;
}

#define RTP_CMD_VALUE(c, fn)		{ .code = (c), .arg = RTP_ARG_VALUE, .value = (fn) }
#define RTP_CMD_USER(c, fn)		{ .code = (c), .arg = RTP_ARG_USER, .user = (fn) }

static const struct rtp_cmd rtp_cmds[] = {
	{ .code = RTP_IOC_PROBE, .arg = RTP_ARG_USER, .user = rtp_cmd_probe_user },
	{ .code = RTP_IOC_CLOSE_CHAN, .arg = RTP_ARG_VALUE, .value = rtp_cmd_close,
	  .in_queue = true },
	{ .code = RTP_IOC_REROUTE, .arg = RTP_ARG_VALUE, .value = rtp_cmd_reroute,
	  .in_queue = true },
	{ .code = RTP_IOC_FLUSH, .arg = RTP_ARG_VALUE, .value = rtp_cmd_flush,
	  .in_queue = true, .queued = rtp_cmd_flush_records },
	{ .code = RTP_IOC_COLLECT, .arg = RTP_ARG_VALUE, .value = rtp_cmd_collect,
	  .in_queue = true, .queued = rtp_cmd_collect_queued },
	RTP_CMD_VALUE(RTP_IOC_IPRULE_MAX, rtp_cmd_iprule_max),
	RTP_CMD_VALUE(RTP_IOC_IPBLOCK_MAX, rtp_cmd_ipblock_max),
	RTP_CMD_VALUE(RTP_SET_IPTAB_CHANGE, rtp_cmd_iptab_change),
	RTP_CMD_VALUE(RTP_IOC_DEL_IPBLOCK, rtp_cmd_del_ipblock),
	RTP_CMD_VALUE(RTP_IOC_SET_POLL, rtp_cmd_set_poll),
	RTP_CMD_VALUE(RTP_IOC_SET_QUEUE, rtp_cmd_set_queue),
	RTP_CMD_VALUE(RTP_IOC_MULTI_QUEUE, rtp_cmd_multi_queue),
	RTP_CMD_USER(RTP_IOC_SET_SADDR, rtp_cmd_pair),
	RTP_CMD_USER(RTP_IOC_GET_SADDR, rtp_cmd_pair),
	RTP_CMD_USER(RTP_IOC_SET_DADDR, rtp_cmd_pair),
	RTP_CMD_USER(RTP_IOC_GET_DADDR, rtp_cmd_pair),
	RTP_CMD_USER(RTP_IOC_SET_SPORT, rtp_cmd_pair),
	RTP_CMD_USER(RTP_IOC_GET_SPORT, rtp_cmd_pair),
	RTP_CMD_USER(RTP_IOC_SET_DPORT, rtp_cmd_pair),
	RTP_CMD_USER(RTP_IOC_GET_DPORT, rtp_cmd_pair),
	RTP_CMD_USER(RTP_IOC_SET_QLIMIT, rtp_cmd_pair),
	RTP_CMD_USER(RTP_IOC_GET_QLIMIT, rtp_cmd_pair),
	{ .code = RTP_IOC_SET_FORWARD, .arg = RTP_ARG_CCB, .ccb = rtp_cmd_set_forward,
	  .in_queue = true },
	{ .code = RTP_IOC_OPEN_CHAN, .arg = RTP_ARG_CCB, .ccb = rtp_cmd_open, .in_queue = true },
	/* Two meanings: the whole block through the ioctl, the remote only in the queue. */
	{ .code = RTP_IOC_SET_CCB, .arg = RTP_ARG_CCB, .ccb = rtp_cmd_set_ccb_block,
	  .in_queue = true, .queued = rtp_cmd_set_remote },
	RTP_CMD_USER(RTP_IOC_GET_CCB, rtp_cmd_get_ccb),
	RTP_CMD_USER(RTP_IOC_IPRULE, rtp_cmd_iprule),
	RTP_CMD_USER(RTP_IOC_V6_CAP, rtp_cmd_v6_cap),
};

static const struct rtp_cmd *rtp_cmd_find(unsigned int code)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(rtp_cmds); i++)
		if (rtp_cmds[i].code == code)
			return &rtp_cmds[i];
	return NULL;
}

long rtp_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	const struct rtp_cmd *c = rtp_cmd_find(cmd);
	void __user *uarg = (void __user *)arg;
	struct ccb blk;

	if (cmd != RTP_IOC_FLUSH && cmd != RTP_IOC_COLLECT)
		RTP_DBG(2, "rtp_ioctl: cmd=%x, arg=%8.8lx\n", cmd, arg);
	if (!c) {
		printk_ratelimited(KERN_DEBUG "kestrun: ioctl unsupported (cmd=%d)\n", (int)cmd);
		return -EINVAL;
	}
	switch (c->arg) {
	case RTP_ARG_VALUE:
		return c->value(arg);
	case RTP_ARG_CCB:
		/* All 60 bytes, whatever size the number encodes. */
		if (copy_from_user(&blk, uarg, sizeof(blk)))
			return -EFAULT;
		if (cmd == RTP_IOC_OPEN_CHAN)
			RTP_DBG(2, "rtp_ioctl: open channel %u\n", blk.chan_id);
		return c->ccb(&blk);
	default:
		return c->user(cmd, uarg);
	}
}

bool rtp_cmd_queued(u32 code, const struct ccb *blk, int *ret)
{
	const struct rtp_cmd *c = rtp_cmd_find(code);

	if (!c || !c->in_queue)
		return false;
	if (c->queued)
		*ret = c->queued(blk);
	else if (c->arg == RTP_ARG_VALUE)
		*ret = c->value(blk->chan_id);
	else
		*ret = c->ccb(blk);
	return true;
}
