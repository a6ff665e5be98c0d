// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: ioctl commands of the device. Every argument is copied from the
 * caller and checked before it is used.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/uaccess.h>
#include <linux/string.h>

#include "rtp_common.h"
#include "rtp_chan.h"
#include "rtp_collect.h"
#include "rtp_dev.h"
#include "rtp_ioctl.h"
#include "rtp_iprule.h"
#include "rtp_queue.h"
#include "rtp_route.h"
#include "rtp_xmit.h"

module_param_named(rtp_use_poll, rtp_state.use_poll, byte, 0444);
MODULE_PARM_DESC(rtp_use_poll, "1 while the application waits for events with poll (read-only)");

/* The byte a probe writes back, by which the application knows the module. */
#define RTP_PROBE_REPLY		10

static bool rtp_pair_is_get(unsigned int cmd)
{
	return cmd == RTP_IOC_GET_SADDR || cmd == RTP_IOC_GET_DADDR || cmd == RTP_IOC_GET_SPORT ||
	       cmd == RTP_IOC_GET_DPORT || cmd == RTP_IOC_GET_QLIMIT;
}

/* Set a u32 field; a change routes the channel again. */
static void __rtp_pair_set32(struct kccb *k, u32 *field, u32 value)
{
	lockdep_assert_held(&rtp_kccb_lock);
	if (*field == value)
		return;
	*field = value;
	__rtp_reroute(k->ccb.chan_id);
}

static int rtp_ioctl_pair(unsigned int cmd, void __user *uarg)
{
	struct kr_pair pr;
	struct kccb *k;
	u16 v16;

	if (copy_from_user(&pr, uarg, sizeof(pr)))
		return -EFAULT;
	if (pr.chan_id > KR_MAX_CHAN)
		return -EINVAL;
	k = &rtp_kccb[pr.chan_id];
	v16 = (u16)pr.value;

	spin_lock_bh(&rtp_kccb_lock);
	switch (cmd) {
	case RTP_IOC_GET_SADDR:
		pr.value = k->ccb.saddr;
		break;
	case RTP_IOC_GET_DADDR:
		pr.value = k->ccb.daddr;
		break;
	case RTP_IOC_GET_SPORT:
		pr.value = k->ccb.sport;
		break;
	case RTP_IOC_GET_DPORT:
		pr.value = k->ccb.dport;
		break;
	case RTP_IOC_GET_QLIMIT:
		pr.value = k->qlimit;
		break;
	case RTP_IOC_SET_SADDR:
		__rtp_pair_set32(k, &k->ccb.saddr, pr.value);
		break;
	case RTP_IOC_SET_DADDR:
		__rtp_pair_set32(k, &k->ccb.daddr, pr.value);
		break;
	case RTP_IOC_SET_SPORT:
		if (k->ccb.sport != v16) {
			__rtp_set_sport(k, v16);
			__rtp_reroute(pr.chan_id);
		}
		break;
	case RTP_IOC_SET_DPORT:
		if (k->ccb.dport != v16) {
			k->ccb.dport = v16;
			__rtp_reroute(pr.chan_id);
		}
		break;
	case RTP_IOC_SET_QLIMIT:
		k->qlimit = v16;
		break;
	}
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);

	if (rtp_pair_is_get(cmd) && copy_to_user(uarg, &pr, sizeof(pr)))
		return -EFAULT;
	return 0;
}

/* Channel-block commands read all 60 bytes, whatever size the number encodes. */
static int rtp_ioctl_ccb(unsigned int cmd, void __user *uarg)
{
	struct ccb blk;
	int ret;

	if (cmd == RTP_IOC_GET_CCB) {
		u32 id;

		if (copy_from_user(&id, uarg, sizeof(id)))
			return -EFAULT;
		if (id > KR_MAX_CHAN)
			return -EINVAL;
		spin_lock_bh(&rtp_kccb_lock);
		blk = rtp_kccb[id].ccb;
		spin_unlock_bh(&rtp_kccb_lock);
		if (copy_to_user(uarg, &blk, sizeof(blk)))
			return -EFAULT;
		return 0;
	}

	if (copy_from_user(&blk, uarg, sizeof(blk)))
		return -EFAULT;
	if (cmd == RTP_IOC_OPEN_CHAN)
		RTP_DBG(2, "rtp_ioctl: open channel %u\n", blk.chan_id);
	spin_lock_bh(&rtp_kccb_lock);
	switch (cmd) {
	case RTP_IOC_OPEN_CHAN:
		ret = __rtp_open_chan(&blk);
		break;
	case RTP_IOC_SET_CCB:
		ret = __rtp_setccb_raw(&blk);
		break;
	default:
		ret = __rtp_set_forwarding(&blk);
		break;
	}
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}

static int rtp_ioctl_v6_cap(void __user *uarg)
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

long rtp_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	int ret;

	if (cmd != RTP_IOC_FLUSH && cmd != RTP_IOC_COLLECT)
		RTP_DBG(2, "rtp_ioctl: cmd=%x, arg=%8.8lx\n", cmd, arg);

	switch (cmd) {
	case RTP_IOC_PROBE:
		if (put_user(RTP_PROBE_REPLY, (u8 __user *)uarg))
			return -EFAULT;
		return 0;
	case RTP_IOC_CLOSE_CHAN:
		if (arg > KR_MAX_CHAN)
			return -EINVAL;
		return rtp_close_chan(arg);
	case RTP_IOC_REROUTE:
		if (arg <= KR_MAX_CHAN)
			rtp_reroute(arg);
		return 0;
	case RTP_IOC_FLUSH:
		return rtp_flush();
	case RTP_IOC_COLLECT:
		rtp_collect_restart();
		return rtp_collect();
	case RTP_IOC_IPRULE_MAX:
		rtp_iprule_set_max((u32)arg);
		return 0;
	case RTP_IOC_IPBLOCK_MAX:
		rtp_ipblock_set_max((u32)arg);
		return 0;
	case RTP_SET_IPTAB_CHANGE:
		RTP_DBG(6, "set RTP_SET_IPTAB_CHANGE\n");
		return 0;
	case RTP_IOC_DEL_IPBLOCK:
		RTP_DBG(6, "del ipblock,index=%u\n", (u32)arg);
		return ipblock_list_del((u32)arg);
	case RTP_IOC_SET_POLL:
		WRITE_ONCE(rtp_state.use_poll, (u8)arg);
		printk_ratelimited(KERN_DEBUG "kestrun: set rtp poll flag=%d\n", rtp_state.use_poll);
		return 0;
	case RTP_IOC_SET_QUEUE:
		if ((u8)arg)
			rtp_queue_sync();
		rtp_queue_set_use((u8)arg);
		printk_ratelimited(KERN_DEBUG "kestrun: set rtp queue flag=%d,type : %s\n",
				   rtp_state.use_queue,
				   rtp_state.method_type && rtp_state.use_queue ? "queue" : "ioctl");
		return 0;
	case RTP_IOC_MULTI_QUEUE:
		if (rtp_state.method_type == KR_METHOD_V6) {
			rtp_queue_set_method(KR_METHOD_V6_MULTI);
			rtp_queue_sync();
			printk_ratelimited(KERN_DEBUG "kestrun: set multi event queue flag=%d, method : 0x%02X\n",
					   (int)arg, KR_METHOD_V6_MULTI);
			return 0;
		}
		printk_ratelimited(KERN_DEBUG "kestrun: set multi event queue, not supported\n");
		return -EFAULT;
	case RTP_IOC_SET_SADDR:
	case RTP_IOC_GET_SADDR:
	case RTP_IOC_SET_DADDR:
	case RTP_IOC_GET_DADDR:
	case RTP_IOC_SET_SPORT:
	case RTP_IOC_GET_SPORT:
	case RTP_IOC_SET_DPORT:
	case RTP_IOC_GET_DPORT:
	case RTP_IOC_SET_QLIMIT:
	case RTP_IOC_GET_QLIMIT:
		return rtp_ioctl_pair(cmd, uarg);
	case RTP_IOC_SET_FORWARD:
	case RTP_IOC_OPEN_CHAN:
	case RTP_IOC_SET_CCB:
	case RTP_IOC_GET_CCB:
		return rtp_ioctl_ccb(cmd, uarg);
	case RTP_IOC_IPRULE:
		return rtp_iprule_kparam_add(uarg);
	case RTP_IOC_V6_CAP:
		ret = rtp_ioctl_v6_cap(uarg);
		return ret;
	default:
		printk_ratelimited(KERN_DEBUG "kestrun: ioctl unsupported (cmd=%d)\n", (int)cmd);
		return -EINVAL;
	}
}
