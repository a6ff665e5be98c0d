// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the control file /proc/kestrun/capture. One command per write, read
 * from the bytes of that write only: capture mode, the log levels, the bound
 * interface and a set of diagnostics.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/ctype.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "rtp_common.h"
#include "rtp_clock.h"
#include "rtp_chan.h"
#include "rtp_ctrl.h"
#include "rtp_recv.h"
#include "rtp_route.h"
#include "rtp_timer.h"

#define RTP_CTRL_MAX		255	/* bytes of one write looked at */
#define RTP_QLEN_LOG_LAST	512

/* The two log levels: the control file's L and D commands set them, as do the parameters. */
module_param_named(rtp_log_level, rtp_state.log_level, int, 0644);
MODULE_PARM_DESC(rtp_log_level, "log level of the channel and queue messages (0: quiet)");
module_param_named(debug_level, rtp_state.debug_level, int, 0644);
MODULE_PARM_DESC(debug_level, "log level of the debug messages, e.g. the per-ioctl traces (0: quiet)");

/* Byte i of the command, or 0 past its end. */
static u8 rtp_byte(const char *cmd, size_t len, size_t i)
{
	return i < len ? (u8)cmd[i] : 0;
}

static int rtp_digit(u8 c)
{
	return isdigit(c) ? c - '0' : -1;
}

/* Three bytes as digit values, taken as they come: 100 a + 10 b + c. */
static int rtp_three(const char *cmd)
{
	return 100 * ((u8)cmd[0] - '0') + 10 * ((u8)cmd[1] - '0') + ((u8)cmd[2] - '0');
}

/* The bytes after B except the last (the newline a shell appends) name the interface. */
static void rtp_ctrl_bind(const char *cmd, size_t len)
{
	char name[sizeof(rtp_state.bind_if)] = "";
	int idx;

	if (len > 3) {
		size_t n = len - 2;

		if (n >= sizeof(name)) {
			printk_ratelimited(KERN_CRIT "kestrun: interface name of %zu bytes refused, rtp_bind_if stays %s\n",
					   n, rtp_state.bind_if);
			return;
		}
		memcpy(name, cmd + 1, n);
		name[n] = '\0';
	}
	idx = rtp_route_bind(name);
	printk_ratelimited(KERN_CRIT "kestrun: set rtp_bind_if to %s, rtp_bind_ifidx = %d\n", name,
			   idx);
}

/*
 * The two status lines of a channel, one log line each. Each diagnostic of
 * several lines goes out whole or not at all, at most a burst of them in 5 s.
 */
static void rtp_ctrl_chan(u32 id)
{
	char text[RTP_KCCB_TEXT_SIZE];
	char *p = text, *line;

	if (!rtp_ratelimit(DEFAULT_RATELIMIT_BURST))
		return;
	rtp_read_kccb_summary(id, text, sizeof(text));
	while ((line = strsep(&p, "\n")) && *line)
		printk(KERN_INFO "%s\n", line);
}

static void rtp_ctrl_test(const char *cmd, size_t len)
{
	u32 id;

	switch (rtp_byte(cmd, len, 1)) {
	case 'T':
		if (len < 5)
			return;
		rtp_chan_watch((u8)rtp_three(cmd + 2));
		printk_ratelimited(KERN_INFO "Test chanid:%u\n", READ_ONCE(rtp_state.testid));
		break;
	case 'Q':
		/* 512 lines: one such dump in 5 s. */
		if (!rtp_ratelimit(1))
			return;
		for (id = 1; id <= RTP_QLEN_LOG_LAST; id++) {
			const struct rtp_qlen *ql = &rtp_state.counters.qlen[id];

			printk(KERN_INFO "id:%04u,queue len:max %3u  now %3u\n", id,
			       READ_ONCE(ql->max), READ_ONCE(ql->now));
		}
		break;
	case 'R':
		printk_ratelimited(KERN_INFO "[%u] rtp open:%u,rtp close:%u,outLanArpCnt:%d,outLanPktCnt:%d\n",
				   rtp_clock_ms(), READ_ONCE(rtp_state.counters.open_count),
				   READ_ONCE(rtp_state.counters.close_count), 0, 0);
		break;
	case 'I':
		if (len < 5)
			return;
		rtp_timer_set_dump_period((u16)(60 * rtp_three(cmd + 2)));
		printk_ratelimited(KERN_INFO "Set dump log timer:%u minutes\n",
				   READ_ONCE(rtp_state.dump_period) / 60);
		break;
	case 'D':
		if (rtp_ratelimit(DEFAULT_RATELIMIT_BURST))
			rtp_stat_dump();
		break;
	}
}

static void rtp_ctrl_command(const char *cmd, size_t len)
{
	int d = rtp_digit(rtp_byte(cmd, len, 1));
	size_t i;
	u32 id;

	switch (cmd[0]) {
	case '1':
		WRITE_ONCE(rtp_capture, 1);
		break;
	case 'L':
		if (d < 0)
			return;
		WRITE_ONCE(rtp_state.log_level, d);
		printk_ratelimited(KERN_INFO "log level change to:%d\n", d);
		break;
	case 'B':
		rtp_ctrl_bind(cmd, len);
		break;
	case 'D':
		if (rtp_byte(cmd, len, 1) == 'T') {
			/* 65 lines: one such dump in 5 s; recording restarts only after one. */
			if (rtp_ratelimit(1))
				rtp_store_time_dump();
		} else if (d >= 0) {
			WRITE_ONCE(rtp_state.debug_level, d);
			printk_ratelimited(KERN_CRIT "kestrun: set debug_level to %d\n", d);
		}
		break;
	case 'C':
		id = d < 0 ? 0 : d;
		for (i = 2; i <= 3; i++) {
			d = rtp_digit(rtp_byte(cmd, len, i));
			if (d >= 0)
				id = id * 10 + d;
		}
		rtp_ctrl_chan(id);
		break;
	case 'T':
		rtp_ctrl_test(cmd, len);
		break;
	default:
		WRITE_ONCE(rtp_capture, 0);
		break;
	}
}

ssize_t rtp_ctrl_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	char cmd[RTP_CTRL_MAX + 1];
	size_t len = min_t(size_t, count, RTP_CTRL_MAX);

	if (!len)
		return 0;
	memset(cmd, 0, sizeof(cmd));
	if (copy_from_user(cmd, buf, len))
		return -EFAULT;
	rtp_ctrl_command(cmd, len);
	return len;
}
