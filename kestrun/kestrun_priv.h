/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kestrun: state shared by the module's areas (device, channel table, routing,
 * transmit, ioctl, timers, command queue, receive path).
 */
#ifndef _KESTRUN_PRIV_H
#define _KESTRUN_PRIV_H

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
#include <linux/version.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
#include <linux/unaligned.h>
#else
#include <asm/unaligned.h>
#endif
#include <net/dst.h>

struct seq_file;

#include "include/uapi/kestrun.h"

#include "hook/rtp_hook.h"

#define RTP_DRV_NAME		KR_DEV_NAME
#ifndef RTP_BUILD_DATE
#define RTP_BUILD_DATE		"unknown"
#endif

/* Device state (one instance). */
#define RTP_DEV_OPENED		0x1
#define RTP_DEV_MAPPED		0x2
struct rtp_dev_state {
	u32 flags;
	u8 *region;
	u8 *send_area;
	u8 *recv_area;
	u8 *event_area;
	u32 dev_size;
	u16 ip_id;		/* next IPv4 identification */
};
extern struct rtp_dev_state rtpdev;

extern int rtp_major;
extern u8 method_type;
extern u8 rtp_use_queue;
extern u8 rtp_use_poll;
extern atomic_t read_count;
extern wait_queue_head_t r_wait;
extern struct fasync_struct *warn_async;
extern int rtp_polling_timer_started;
extern int rtp_log_level;
extern int debug_level;
extern u8 g_warning;

/* Messages of the "[function:line]->" kind, gated by debug_level. */
#define RTP_DBG(lvl, fmt, ...)							\
	do {									\
		if (debug_level > (lvl))					\
			printk(KERN_CRIT "[%s:%d]->" fmt, __func__, __LINE__,	\
			       ##__VA_ARGS__);					\
	} while (0)

/* Region access by offset; every caller has checked off + width against its area. */
static inline u32 rtp_rd32(u32 off)
{
	if (off > KR_REGION_SIZE - 4)
		return 0;
	return get_unaligned((u32 *)(rtpdev.region + off));
}

static inline void rtp_wr32(u32 off, u32 v)
{
	if (off > KR_REGION_SIZE - 4)
		return;
	put_unaligned(v, (u32 *)(rtpdev.region + off));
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
	struct list_head active;	/* active_kccb_list; empty when off it */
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

#define RTP_REOPEN_LIMIT_MS	(28800u * 1000u)
#define RTP_QLIMIT_DEFAULT	50u

/*
 * rtp_kccb_lock guards the channel table, the port hash, the active list, every
 * template and route, the send pointers, the channel counters, the receive
 * queues and the IPv4 identification. It is taken with bottom halves off from every context (system
 * calls, timers, the receive softirq, kernel callers), so nothing under it sleeps.
 */
extern spinlock_t rtp_kccb_lock;
extern struct kccb rtpkccb[KR_NUM_CHAN];
extern struct list_head active_kccb_list;
extern struct hlist_head rtp_sport_hash_table[KR_HASH_SIZE];
extern int rtp_channels;
extern int rtcp_channels;
extern u32 rtp_open_count;
extern u32 rtp_close_count;
extern u32 reopen_channels;
extern u8 testid;
extern bool rtp_selfcheck;

static inline bool kccb_ready(const struct kccb *k)
{
	return (k->ccb.flags & (KR_CCB_OPEN | KR_CCB_ROUTED)) == (KR_CCB_OPEN | KR_CCB_ROUTED);
}

/* Channel table (rtp_chan.c). Functions named __rtp_* expect rtp_kccb_lock held. */
void rtp_kccb_init(void);
void rtp_kccb_hash_init(void);
int __rtp_open_chan(const struct ccb *blk);
int __rtp_close_chan(u32 id);
void __rtp_close_all(void);
int __rtp_change_remote(u32 id, u32 daddr, u16 dport);
int __rtp_getccb(struct ccb *blk);
int __rtp_setccb(const struct ccb *blk);
int __rtp_setccb_raw(const struct ccb *blk);
void __rtp_set_sport(struct kccb *k, u16 sport);
void __rtp_kccb_check(void);
void rtp_kccb_release(void);
void rtp_kccb_exit(void);
int rtp_open_chan(struct ccb *blk);
int rtp_close_chan(u32 id);
int rtp_change_remote(u32 id, u32 daddr, u16 dport);

/* Routing (rtp_route.c). */
extern char rtp_bind_if[16];
extern int rtp_bind_ifidx;
int __rtp_reroute(u32 id);
int rtp_reroute(u32 id);
void __rtp_free_route(struct kccb *k);
__be32 getIfaddr(const char *name);
int getIfidx(const char *name);

/* Transmit (rtp_xmit.c). */
void __rtp_send_pending(struct kccb *k);
int __rtp_send(struct kccb *k, u32 len);
int __rtp_send_buf(struct kccb *k, const void *data, u32 len);
/* Takes rtp_kccb_lock itself, a batch of records at a time. */
int event_rtp_flush(u32 count, u32 offset);
void *rtp_sendbuf(u32 id, u32 len);
int rtp_send_data(u32 id);
int rtp_flush(void);

/* ioctl (rtp_ioctl.c). */
long rtp_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int __rtp_set_forwarding(const struct ccb *blk);

/* Timers and the module clock (rtp_timer.c). */
u32 rtp_clock_ms(void);
void rtp_timers_start(void);
void rtp_timers_stop(void);
void get_cpuinfo(void);
extern u16 dump_log_timer;
void rtp_stat_dump(void);
void rtp_store_time_dump(void);

/*
 * Queue sets of the event area (rtp_queue.c). rtp_queue_lock guards the
 * module's own indexes and serialises the queue service; it is taken before
 * rtp_kccb_lock, never under it.
 */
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

/* Command queue (rtp_cmdq.c). */
int check_app_cmd(void);

/*
 * Receive path (rtp_recv.c). The classifier leaves what it validated in the
 * control buffer of each packet it queues (and of no other); the collector
 * reads the queued packets through it and never looks at a header again.
 */
struct rtp_rx_cb {
	u16 nh;			/* network header, from the packet's data */
	u16 uh;			/* UDP header, from the packet's data */
	u32 pktlen;		/* IPv4 total length, or IPv6 payload length + 40 */
	u32 plen;		/* UDP payload length after the IP lengths */
	u32 saddr;		/* IPv4 source, or the last 32 bits of the IPv6 source */
	u32 daddr;		/* IPv4 destination */
	u16 sport;		/* host order */
	u16 dport;		/* host order */
	u8 ipv6;
	u8 proto;
	/* Set by the collector for the record it writes. */
	u16 pay;		/* payload, from the packet's data */
	u16 chan;		/* channel id */
	u32 rec;		/* record offset in the receive area */
};
#define RTP_RX_CB(skb)	((struct rtp_rx_cb *)(skb)->cb)

extern atomic_t other_packet;
extern atomic_t other_drop;
extern u32 rtp_packet;
extern u8 save_queue_len_max;
extern u8 queue_len_max;
struct rtp_qlen {
	u32 now;
	u32 max;
};
extern struct rtp_qlen qlen_loop[KR_NUM_CHAN];
int rtp_receive_process(struct sk_buff *skb);
int rtp_receive_skb(struct sk_buff *skb, struct sk_buff **capture);

/* Backlog polls (rtp_backlog.c). */
int rtp_backlog_install(void);
void rtp_backlog_restore(void);
bool rtp_backlog_handed_back(const struct sk_buff *skb);

/*
 * Collector and event poster (rtp_collect.c). Collectors are serialised among
 * themselves by a lock taken before rtp_kccb_lock; collect_offset is guarded by
 * rtp_kccb_lock.
 */
extern u32 collect_offset;
void *rtp_recvbuf(void);
int rtp_collect(void);
void event_rtp_collect(void);

/* IP rules and blocking (rtp_iprule.c). */
extern u32 rtp_iprule_max;
extern u32 rtp_ipblock_max;
void rtp_iprule_lists_init(void);
void rtp_iprule_free_all(void);
void rtp_ipblock_free_all(void);
int rtp_iprule_kparam_add(const void __user *arg);
bool rtp_iprule_active(void);
bool rtp_iprule_kparam_lookup(u32 saddr, u16 dport, u8 proto);
void rtp_pkt_list_age(void);
int ipblock_list_del(u32 pos);
int rtp_ipblock_show(struct seq_file *m, void *v);

/* /proc/kestrun (rtp_proc.c) and its control file (rtp_ctrl.c). */
#define RTP_KCCB_TEXT_SIZE	160
int rtp_proc_init(void);
void rtp_proc_exit(void);
int rtp_read_kccb_summary(u32 id, char *buf, size_t size);
ssize_t rtp_ctrl_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);

/* Device (kestrun.c). */
int rtp_open(struct inode *inode, struct file *file);
int rtp_release(struct inode *inode, struct file *file);

#endif /* _KESTRUN_PRIV_H */
