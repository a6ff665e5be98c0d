// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the polling timer, which advances the module clock, paces poll() and
 * services the shared queues, and the one-second statistics timer, which
 * dumps the totals now and then and ages the packet-rate table.
 *
 * Both run at a fixed rate in time, whatever the tick rate: the polling timer
 * every 10 ms on average (alternating 2 and 3 jiffies at HZ 250), the clock
 * advancing 10 ms per tick, late ticks caught up.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/jiffies.h>
#include <linux/math64.h>
#include <linux/timekeeping.h>
#include <linux/timer.h>
#include <linux/moduleparam.h>
#include <linux/seq_file.h>

#include "rtp_common.h"
#include "rtp_chan.h"
#include "rtp_clock.h"
#include "rtp_cmdq.h"
#include "rtp_dev.h"
#include "rtp_iprule.h"
#include "rtp_recv.h"
#include "rtp_timer.h"

#define RTP_SCAN_INTERVAL_MS	10
#define RTP_TICKS_PER_SEC	(1000 / RTP_SCAN_INTERVAL_MS)
#define RTP_STORE_TIMES		64
#define RTP_TIMER_COUNT_WRAP	59999

static struct timer_list rtp_polling_timer;
static struct timer_list pkt_timer;
static bool rtp_timers_stopping;
static unsigned long rtp_poll_base;
static u64 rtp_poll_ticks;
static u32 timer_count;
static u32 storeTime[RTP_STORE_TIMES];
static u16 storeIndex;

/*
 * How late the polling runs start after their due time, for /proc/kestrun/summary: a late run
 * is a standstill of the clock and of the queue service (voice waits). The longest since load,
 * the longest since the last summary read, and the late runs counted by lateness from these
 * lower bounds in ms up. Written by the timer alone.
 */
#define RTP_LATE_BUCKETS	5
static const u32 rtp_late_from_ms[RTP_LATE_BUCKETS] = { 1, 10, 50, 200, 1000 };
static u32 rtp_late_runs[RTP_LATE_BUCKETS];
static u32 rtp_late_max_ms;
static u32 rtp_late_recent_ms;

module_param_named(dump_log_timer, rtp_state.dump_period, ushort, 0444);
MODULE_PARM_DESC(dump_log_timer, "polling-timer ticks between two periodic state dumps (read-only)");
module_param(storeIndex, ushort, 0444);
MODULE_PARM_DESC(storeIndex, "next slot of the timer time-stamp record (read-only)");
module_param(timer_count, uint, 0444);
MODULE_PARM_DESC(timer_count, "polling-timer ticks since the last dump cycle (read-only)");

static u32 rtp_wall_ms(void)
{
	struct timespec64 ts;

	ktime_get_real_ts64(&ts);
	return (u32)(ts.tv_sec * 1000 + ts.tv_nsec / NSEC_PER_MSEC);
}

/* Tick n is due n * 10 ms after the start, whatever the tick rate. */
static unsigned long rtp_poll_due(u64 n)
{
	return rtp_poll_base + (unsigned long)div_u64(n * HZ, RTP_TICKS_PER_SEC);
}

/* What every tick does: poll pacing, the clock, the tick time record. */
static void rtp_poll_tick(void)
{
	u16 n;

	if (READ_ONCE(rtp_state.use_poll)) {
		atomic_inc(&rtp_state.poll_ticks);
		wake_up_interruptible(&rtp_state.poll_wait);
	}
	rtp_clock_advance(RTP_SCAN_INTERVAL_MS);
	n = READ_ONCE(storeIndex);
	if (n < RTP_STORE_TIMES) {
		storeTime[n] = rtp_wall_ms();
		WRITE_ONCE(storeIndex, n + 1);
	}
}

static void rtp_note_late(unsigned long late)
{
	u32 ms, b = RTP_LATE_BUCKETS;

	if ((long)late <= 0)
		return;
	ms = jiffies_to_msecs(late);
	while (b > 0 && ms < rtp_late_from_ms[b - 1])
		b--;
	if (b)
		WRITE_ONCE(rtp_late_runs[b - 1], rtp_late_runs[b - 1] + 1);
	if (ms > rtp_late_max_ms)
		WRITE_ONCE(rtp_late_max_ms, ms);
	if (ms > READ_ONCE(rtp_late_recent_ms))
		WRITE_ONCE(rtp_late_recent_ms, ms);
}

/* The lateness lines of the summary; the longest since the last read starts again from 0. */
void rtp_timer_late_show(struct seq_file *m)
{
	u32 b;

	seq_printf(m, "poll late:longest %u ms, since last read %u ms\n", READ_ONCE(rtp_late_max_ms),
		   xchg(&rtp_late_recent_ms, 0));
	seq_puts(m, "poll late runs:");
	for (b = 0; b < RTP_LATE_BUCKETS; b++) {
		if (b + 1 < RTP_LATE_BUCKETS)
			seq_printf(m, " %u-%u ms:%u,", rtp_late_from_ms[b], rtp_late_from_ms[b + 1] - 1,
				   READ_ONCE(rtp_late_runs[b]));
		else
			seq_printf(m, " %u ms or more:%u\n", rtp_late_from_ms[b], READ_ONCE(rtp_late_runs[b]));
	}
}

/*
 * Fixed rate: a late run catches up every tick due by now, so the clock, the
 * poll pacing and the queue service keep their rate and later ticks stay on
 * their times. The queues are served for the missed ticks only while the run
 * has taken less than a tick; once it has, the remaining ticks only count.
 * The timer is re-armed after the service, never for a time already past:
 * when serving takes longer than a tick, the timer softirq still returns
 * between runs instead of running the handler back to back for as long as
 * the application keeps the queue full.
 */
static void rtp_polling_timer_handler(struct timer_list *t)
{
	const u64 budget_end = ktime_get_ns() + RTP_SCAN_INTERVAL_MS * NSEC_PER_MSEC;
	bool serve = true;
	unsigned long due;

	rtp_note_late(jiffies - rtp_poll_due(rtp_poll_ticks));
	do {
		rtp_poll_tick();
		rtp_poll_ticks++;
		if (serve && READ_ONCE(rtp_accel_stat) && READ_ONCE(rtp_state.use_queue)) {
			check_app_cmd();
			serve = ktime_get_ns() < budget_end;
		}
	} while (time_after_eq(jiffies, rtp_poll_due(rtp_poll_ticks)));
	if (READ_ONCE(rtp_timers_stopping))
		return;
	due = rtp_poll_due(rtp_poll_ticks);
	if (time_before_eq(due, jiffies))
		due = jiffies + 1;
	mod_timer(&rtp_polling_timer, due);
}

/*
 * poll() on the device: readable once per polling tick while the application
 * asked for it (RTP_IOC_SET_POLL); each poll that sees it takes one tick.
 */
__poll_t rtp_poll_pacing(struct file *file, poll_table *wait)
{
	poll_wait(file, &rtp_state.poll_wait, wait);
	if (atomic_dec_if_positive(&rtp_state.poll_ticks) >= 0)
		return EPOLLIN | EPOLLRDNORM;
	return 0;
}

/* The control file's period of the statistics dump, in statistics-timer ticks (0: none). */
void rtp_timer_set_dump_period(u16 ticks)
{
	WRITE_ONCE(rtp_state.dump_period, ticks);
}

/* Logs the recorded tick times and starts recording again. */
void rtp_store_time_dump(void)
{
	int i;

	printk(KERN_INFO "\nTimer timeStamp\n");
	for (i = 0; i < RTP_STORE_TIMES; i++)
		printk(KERN_INFO "%lu\n", (unsigned long)READ_ONCE(storeTime[i]));
	WRITE_ONCE(storeIndex, 0);
}

/* The totals under their headings; the dump's longest queue starts again from 0. */
void rtp_stat_dump(void)
{
	const struct rtp_counters *c = &rtp_state.counters;
	u8 qmax = rtp_recv_take_queue_max(RTP_QMAX_DUMP);

	printk(KERN_INFO "q_max rtp_ch rtcp_ch chs_reopen chs_open chs_close app_restart line_update line_number\n");
	printk(KERN_INFO "%03u   %04d   %04d    %04u       %08u %08u\n", qmax,
	       READ_ONCE(c->rtp_channels), READ_ONCE(c->rtcp_channels), READ_ONCE(c->reopen_channels),
	       READ_ONCE(c->open_count), READ_ONCE(c->close_count));
}

static void pkt_timer_func(struct timer_list *t)
{
	u32 c = timer_count;
	u16 period = READ_ONCE(rtp_state.dump_period);
	bool dump;

	if (!READ_ONCE(rtp_timers_stopping))
		mod_timer(&pkt_timer, pkt_timer.expires + HZ);
	if (c > RTP_TIMER_COUNT_WRAP) {
		timer_count = 0;
		dump = true;
	} else {
		timer_count = c + 1;
		/* A period of 0 means no periodic dump. */
		dump = period && (c + 1) % period == 0;
	}
	if (dump)
		rtp_stat_dump();
	rtp_pkt_list_age();
}

void rtp_timers_start(void)
{
	printk(KERN_INFO "kestrun: Polling Timer Started, HZ = %X, SCAN_INTERVAL = %dms\n",
	       100, RTP_SCAN_INTERVAL_MS);
	WRITE_ONCE(rtp_timers_stopping, false);
	timer_setup(&rtp_polling_timer, rtp_polling_timer_handler, TIMER_PINNED);
	timer_setup(&pkt_timer, pkt_timer_func, TIMER_PINNED);
	/* The first run arms the timer for the next tick. */
	rtp_poll_base = jiffies;
	rtp_poll_ticks = 0;
	local_bh_disable();
	rtp_polling_timer_handler(&rtp_polling_timer);
	local_bh_enable();
	mod_timer(&pkt_timer, jiffies + HZ);
}

/* Stops both timers for good: once this returns neither runs nor re-arms. */
void rtp_timers_stop(void)
{
	WRITE_ONCE(rtp_timers_stopping, true);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 2, 0)
	timer_shutdown_sync(&rtp_polling_timer);
	timer_shutdown_sync(&pkt_timer);
#else
	del_timer_sync(&rtp_polling_timer);
	del_timer_sync(&pkt_timer);
#endif
}
