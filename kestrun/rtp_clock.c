// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the module clock, in milliseconds. The polling timer advances it
 * (rtp_timer.c); the channel table and the receive path read it. It calls
 * nothing of the module's, so every area may read it.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/atomic.h>
#include <linux/moduleparam.h>

#include "rtp_clock.h"

static atomic_t rtp_clock = ATOMIC_INIT(0);

u32 rtp_clock_ms(void)
{
	return (u32)atomic_read(&rtp_clock);
}

void rtp_clock_advance(u32 ms)
{
	atomic_add(ms, &rtp_clock);
}

/* The clock can be read and set by the administrator (root) for diagnosis. */
static int rtp_clock_set(const char *val, const struct kernel_param *kp)
{
	u32 v;
	int ret = kstrtou32(val, 0, &v);

	if (ret)
		return ret;
	atomic_set(&rtp_clock, v);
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
