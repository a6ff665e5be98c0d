/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kestrun: the module-wide state, one structure (rtp_state.c). Each field has
 * one owner, the file named above it, which alone writes it (its module
 * parameter, where it has one, is defined there too); the other files only
 * read it, with READ_ONCE where the owner may write meanwhile, and change it
 * through the owner's functions.
 *
 * The tables have their own owners and locks beside this: the channel table
 * (rtp_chan.h), the queue indexes (rtp_queue.c), the device record (rtp_dev.h)
 * and the IP rule lists (rtp_iprule.c).
 */
#ifndef _KESTRUN_RTP_STATE_H
#define _KESTRUN_RTP_STATE_H

#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/fs.h>
#include <linux/wait.h>

#include "include/uapi/kestrun.h"

struct rtp_qlen {
	u32 now;
	u32 max;
};

/* Which reader takes the longest queue: each has a maximum of its own, which its read restarts. */
enum rtp_qmax_reader {
	RTP_QMAX_PROC,		/* /proc/kestrun/summary */
	RTP_QMAX_DUMP,		/* the statistics dump */
	RTP_QMAX_READERS,
};

/*
 * The counters, in one place. The channel counts are kept under rtp_kccb_lock,
 * as are the longest queues; the others are atomic or read whole.
 */
struct rtp_counters {
	/* rtp_chan.c */
	int rtp_channels;		/* open RTP channels, ids below 512 */
	int rtcp_channels;		/* open RTCP channels, ids from 512 */
	u32 open_count;			/* channel opens since load */
	u32 close_count;		/* channel closes since load */
	u32 reopen_channels;		/* opens of channels already open */
	/* rtp_recv.c */
	atomic_t other_packet;		/* packets handed back, not the channels' */
	atomic_t other_drop;		/* packets handed back as malformed or not for the module */
	u8 queue_max[RTP_QMAX_READERS];	/* longest queue since each reader's last read */
	struct rtp_qlen qlen[KR_NUM_CHAN];	/* queue lengths at a log level above 7 */
	/* rtp_collect.c */
	u32 collected;			/* packets collected since load */
};

struct rtp_state {
	/* rtp_module.c: the receive path may run (set last at load, cleared first at unload). */
	int module_ready;
	/* rtp_ctrl.c: the log levels, which the control file and the parameters set. */
	int log_level;			/* rtp_log_level */
	int debug_level;
	/* rtp_queue.c: the event-area layout and queue mode. */
	u8 method_type;			/* the layout, from the mapping's size and the ioctls */
	u8 use_queue;			/* the application drives channels through the command queue */
	/* rtp_cmd.c */
	u8 use_poll;			/* the application waits for events with poll */
	/* rtp_timer.c: poll pacing (a tick each, taken by poll) and the dump period. */
	atomic_t poll_ticks;
	wait_queue_head_t poll_wait;
	u16 dump_period;		/* dump_log_timer */
	/* rtp_dev.c */
	struct fasync_struct *warn_async;	/* SIGIO to the application for a new IP block */
	/* rtp_chan.c */
	u8 testid;			/* channel whose counters the next close logs once */
	/* rtp_collect.c: the receive area's next record, under rtp_kccb_lock. */
	u32 collect_offset;
	/* rtp_route.c: the interface the channels are bound to, under rtp_kccb_lock. */
	char bind_if[16];
	int bind_ifidx;
	struct rtp_counters counters;
};

extern struct rtp_state rtp_state;

#endif /* _KESTRUN_RTP_STATE_H */
