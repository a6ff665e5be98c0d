/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kestrun: what every area of the module shares: the device record and its
 * shared region, the channel record, the lock that guards the channels, and the
 * log levels. Each area's own functions and data are declared in its header
 * (rtp_dev.h, rtp_chan.h, rtp_route.h, rtp_xmit.h, rtp_recv.h, ...).
 */
#ifndef _KESTRUN_RTP_COMMON_H
#define _KESTRUN_RTP_COMMON_H

#include <linux/types.h>
#include <linux/list.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/atomic.h>
#include <linux/percpu.h>
#include <linux/wait.h>
#include <linux/fs.h>
#include <linux/udp.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/lockdep.h>
#include <linux/ratelimit.h>
#include <linux/version.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
#include <linux/unaligned.h>
#else
#include <asm/unaligned.h>
#endif
#include <net/dst.h>

#include "include/uapi/kestrun.h"

#include "hook/rtp_hook.h"
#include "rtp_state.h"

#define RTP_DRV_NAME		KR_DEV_NAME
#ifndef RTP_BUILD_DATE
#define RTP_BUILD_DATE		"unknown"
#endif

/* Device state (one instance, rtp_dev.c). */
#define RTP_DEV_OPENED		0x1
#define RTP_DEV_MAPPED		0x2
struct rtp_dev_state {
	u32 flags;
	u8 *region;
	u8 *send_area;
	u8 *recv_area;
	u8 *event_area;
	u32 dev_size;
};
extern struct rtp_dev_state rtp_dev;		/* written by rtp_dev.c only */


/*
 * Every line that the application, a remote sender, an ioctl or the control
 * file can cause again and again is rate limited at its call site, so that
 * none of them floods the log or holds a CPU at the console: the messages
 * through printk_ratelimited() (10 in 5 s), the traces (RTP_DBG and the lines
 * gated by rtp_log_level) through rtp_trace(), with a burst that keeps the
 * trace of a short exchange whole. rtp_ratelimit(burst) is the per-site test
 * itself, for a diagnostic of several lines that goes out whole or not at all.
 */
#define rtp_ratelimit(burst)							\
	({									\
		static DEFINE_RATELIMIT_STATE(_rtp_rs, DEFAULT_RATELIMIT_INTERVAL, (burst)); \
		__ratelimit(&_rtp_rs);						\
	})

#define RTP_TRACE_BURST		100
#define rtp_trace(fmt, ...)							\
	do {									\
		if (rtp_ratelimit(RTP_TRACE_BURST))				\
			printk(fmt, ##__VA_ARGS__);				\
	} while (0)

/* Traces of the "[function:line]->" kind, gated by debug_level (rtp_state.debug_level). */
#define RTP_DBG(lvl, fmt, ...)							\
	do {									\
		if (rtp_state.debug_level > (lvl))					\
			rtp_trace(KERN_CRIT "[%s:%d]->" fmt, __func__, __LINE__, \
				  ##__VA_ARGS__);				\
	} while (0)

/* Region access by offset; every caller has checked off + width against its area. */
static inline u32 rtp_rd32(u32 off)
{
	if (off > KR_REGION_SIZE - 4)
		return 0;
	return get_unaligned((u32 *)(rtp_dev.region + off));
}

static inline void rtp_wr32(u32 off, u32 v)
{
	if (off > KR_REGION_SIZE - 4)
		return;
	put_unaligned(v, (u32 *)(rtp_dev.region + off));
}

/*
 * Channel record (kccb). It starts with the channel block; the part up to
 * `active` and the part from `qlimit` on are cleared by a table reset, the list
 * links and the receive queue in between live as long as the module.
 */
struct kccb {
	struct ccb ccb;			/* IPv6 addresses in network order */
	u16 ipv6;
	struct dst_entry *dst;
	struct udphdr *udp_tmpl;
	struct iphdr *ip_tmpl;
	struct ipv6hdr *ip6_tmpl;
	u32 send_len_off;		/* region offset of the pending length */
	u32 send_data_off;		/* region offset of the payload */
	struct list_head active;	/* rtp_active_list; empty when off it */
	struct hlist_node hash;		/* rtp_sport_hash_table; unhashed when off it */
	struct sk_buff_head rxq;	/* under rtp_kccb_lock; its own lock is not used */
	u32 qlimit;
	u32 sent;
	u32 collected;
	u32 oversize;
	u32 reserved;
	u32 rx_drop;
	u32 tx_err;
	u32 fwd_chan;
	u32 mismatch;
	u32 open_time;			/* module clock, seconds */
	u32 reopen;
	u32 open_ms;			/* module clock at open, for the age test */
	u32 flush_seq;			/* the last slot flush that visited the channel */
};

static inline bool kccb_ready(const struct kccb *k)
{
	return (k->ccb.flags & (KR_CCB_OPEN | KR_CCB_ROUTED)) == (KR_CCB_OPEN | KR_CCB_ROUTED);
}

/*
 * rtp_kccb_lock guards the channel table, the port hash, the active list, every
 * template and route, the send pointers, the channel counters, the receive
 * queues and the IPv4 identification (rtp_xmit.c). It is taken with bottom
 * halves off from every context (system calls, timers, the receive softirq,
 * kernel callers), so nothing under it sleeps. Functions named __rtp_* expect
 * it held (those of rtp_iprule.c expect rtp_iprule_lock instead, the
 * __rtp_queue_* ones rtp_queue_lock), and each says so with
 * lockdep_assert_held().
 */
extern spinlock_t rtp_kccb_lock;

#endif /* _KESTRUN_RTP_COMMON_H */
