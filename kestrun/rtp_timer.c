// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the polling timer, which is the module clock, paces poll() and
 * services the shared queues, and the one-second statistics timer.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/jiffies.h>
#include <linux/timer.h>
#include <linux/moduleparam.h>

#include "kestrun_priv.h"

/* One polling tick is 10 ms where HZ is 100; elsewhere the nearest whole jiffies. */
#define RTP_POLL_JIFFIES	(HZ >= 100 ? HZ / 100 : 1)
#define RTP_STAT_JIFFIES	HZ

static atomic_t running_timestamp = ATOMIC_INIT(0);
static struct timer_list rtp_polling_timer;
static struct timer_list pkt_timer;
static bool rtp_timers_stopping;
static u32 timer_count;

u32 rtp_clock_ms(void)
{
	return (u32)atomic_read(&running_timestamp);
}

/* The clock can be read and set by the administrator (root) for diagnosis. */
static int rtp_clock_set(const char *val, const struct kernel_param *kp)
{
	u32 v;
	int ret = kstrtou32(val, 0, &v);

	if (ret)
		return ret;
	atomic_set(&running_timestamp, v);
	return 0;
}

static int rtp_clock_get(char *buf, const struct kernel_param *kp)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", rtp_clock_ms());
}

static const struct kernel_param_ops rtp_clock_ops = {
	.set = rtp_clock_set,
	.get = rtp_clock_get,
};
module_param_cb(running_timestamp, &rtp_clock_ops, NULL, 0644);
MODULE_PARM_DESC(running_timestamp, "module clock in milliseconds");

static void rtp_polling_timer_handler(struct timer_list *t)
{
	if (READ_ONCE(rtp_use_poll)) {
		atomic_inc(&read_count);
		wake_up_interruptible(&r_wait);
	}
	/* Fixed rate: a late tick does not shift the later ones. */
	if (!READ_ONCE(rtp_timers_stopping))
		mod_timer(&rtp_polling_timer, rtp_polling_timer.expires + RTP_POLL_JIFFIES);
	atomic_add(jiffies_to_msecs(RTP_POLL_JIFFIES), &running_timestamp);
	if (READ_ONCE(rtp_accel_stat) && READ_ONCE(rtp_use_queue))
		check_app_cmd();
}

static void pkt_timer_func(struct timer_list *t)
{
	if (!READ_ONCE(rtp_timers_stopping))
		mod_timer(&pkt_timer, pkt_timer.expires + RTP_STAT_JIFFIES);
	if (timer_count > 59999)
		timer_count = 0;
	else
		timer_count++;
}

void rtp_timers_start(void)
{
	printk(KERN_INFO "kestrun: Polling Timer Started, HZ = %X, SCAN_INTERVAL = %dms\n",
	       100, 10);
	WRITE_ONCE(rtp_timers_stopping, false);
	timer_setup(&rtp_polling_timer, rtp_polling_timer_handler, 0);
	timer_setup(&pkt_timer, pkt_timer_func, 0);
	/* The first run arms the timer for the next tick. */
	rtp_polling_timer.expires = jiffies;
	local_bh_disable();
	rtp_polling_timer_handler(&rtp_polling_timer);
	local_bh_enable();
	mod_timer(&pkt_timer, jiffies + RTP_STAT_JIFFIES);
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
