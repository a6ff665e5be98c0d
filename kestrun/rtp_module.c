// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: RTP accelerator. The module's load and unload.
 *
 * The voice application drives channels through the character device
 * (rtp_dev.c); the module sends and receives the channels' UDP packets
 * without sockets.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/interrupt.h>
#include <linux/netdevice.h>

#include "rtp_common.h"
#include "rtp_backlog.h"
#include "rtp_chan.h"
#include "rtp_cpuinfo.h"
#include "rtp_dev.h"
#include "rtp_iprule.h"
#include "rtp_proc.h"
#include "rtp_timer.h"

/* Tests the executing CPU's pending softirqs: it must stay that CPU meanwhile. */
static void rtp_softirq_diag(void)
{
	int cpu = get_cpu();

	if (local_softirq_pending() & (1U << NET_RX_SOFTIRQ))
		printk(KERN_WARNING "kestrun: NET_RX_SOFTIRQ(%d) is active!\n", cpu);
	put_cpu();
}

static int __init rtp_init(void)
{
	int ret;

	printk(KERN_INFO "kestrun: RTP Accelerator for Linux Kernel, %s(%s)\n",
	       KR_VERSION, RTP_BUILD_DATE);
	/* Everything a system call can reach is ready before the device is registered below. */
	rtp_iprule_lists_init();
	rtp_kccb_init();
	rtp_kccb_hash_init();

	ret = rtp_dev_init();
	if (ret)
		goto err_dev;
	ret = rtp_proc_init();
	if (ret)
		goto err_proc;
	rtp_softirq_diag();
	ret = rtp_backlog_install();
	if (ret)
		goto err_backlog;
	get_cpuinfo();

	rtp_timers_start();

	WRITE_ONCE(rtp_state.module_ready, 1);
	WRITE_ONCE(rtp_process, rtp_receive_process);
	WRITE_ONCE(rtp_accel_stat, 1);
	return 0;

	/* The tail of rtp_exit, from the step that failed. */
err_backlog:
	rtp_proc_exit();
err_proc:
	rtp_dev_exit();
err_dev:
	rtp_kccb_exit();
	rtp_iprule_free_all();
	rtp_ipblock_free_all();
	return ret;
}

/* rtp_init's steps undone in the reverse order. */
static void __exit rtp_exit(void)
{
	WRITE_ONCE(rtp_accel_stat, 0);
	WRITE_ONCE(rtp_process, NULL);
	/* No receive softirq may still run the entry once the channels go away. */
	synchronize_net();

	rtp_timers_stop();
	WRITE_ONCE(rtp_state.module_ready, 0);
	printk(KERN_INFO "kestrun: Polling Timer Stopped\n");
	rtp_softirq_diag();
	rtp_backlog_restore();
	rtp_proc_exit();
	rtp_dev_exit();
	/* Kernel clients may leave channels open: drop their routes and packets. */
	rtp_kccb_exit();
	rtp_iprule_free_all();
	rtp_ipblock_free_all();
}

module_init(rtp_init);
module_exit(rtp_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("RTP accelerator: kernel send and receive of RTP channels");
MODULE_VERSION(KR_VERSION_NUMBER);
