// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: /proc/kestrun. The channel grid with the totals ("summary"), one
 * status file per channel ("0" to "1024"), the control file ("capture") and
 * the IP block list ("ipblock"). Every reader gets a text of its own.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>

#include "rtp_common.h"
#include "rtp_chan.h"
#include "rtp_ctrl.h"
#include "rtp_iprule.h"
#include "rtp_proc.h"
#include "rtp_recv.h"
#include "rtp_timer.h"

// Serves each proc file as a seq_file with a single show call: the open handler binds a show
// function, seq_read runs it into a buffer belonging to that open file, and single_release frees
// what the open allocated. rtp_proc_init builds the tree, and rtp_proc_exit takes it down, also
// after a creation that failed halfway. The channel files share one set of operations and differ
// in the number stored as their entry's data. Channel records and the queue peak are shared with
// the receive path under rtp_kccb_lock.
#define RTP_SUMMARY_SIZE	8192	/* the whole grid in one go */

static struct proc_dir_entry *rtp_proc_dir;

static void *rtp_pde_data(const struct inode *inode)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 17, 0)
	return pde_data(inode);
#else
	return PDE_DATA(inode);
#endif
}

static int rtp_summary_show(struct seq_file *m, void *v)
{
	const struct rtp_counters *c = &rtp_state.counters;
	u32 id;
	u8 qmax;

	seq_printf(m, "RTP Device Driver, Ver %s %s\n", KR_VERSION, RTP_BUILD_DATE);
	seq_puts(m, "  #   0   1   2   3   4   5   6   7   8   9");
	for (id = 0; id < KR_NUM_CHAN; id++) {
		u16 flags = READ_ONCE(rtp_kccb[id].ccb.flags);

		if (id % 10 == 0)
			seq_printf(m, "\n%3.3u", id);
		if (!flags)
			seq_puts(m, " N/A");
		else
			seq_printf(m, "  %c%c", flags & KR_CCB_OPEN ? 'A' : ' ',
				   flags & KR_CCB_ROUTED ? 'R' : ' ');
	}
	qmax = rtp_recv_take_queue_max(RTP_QMAX_PROC);
	seq_printf(m, "\ndrops:%d, other:%d, rtp:%u, channels:%d, queue:%u\n",
		   atomic_read(&c->other_drop), atomic_read(&c->other_packet), READ_ONCE(c->collected),
		   READ_ONCE(c->rtp_channels), qmax);
	rtp_timer_late_show(m);
	return 0;
}

static int rtp_summary_open(struct inode *inode, struct file *file)
{
	// seq_read calls the show function again with a larger buffer when the text overflows, and
	// that second run would print a peak already reset to 0. 1025 cells of 4 characters and 103
	// row starts of 4 take 4512 bytes, so the grid fits at once.
	return single_open_size(file, rtp_summary_show, NULL, RTP_SUMMARY_SIZE);
}

static int rtp_kccb_show(struct seq_file *m, void *v)
{
	char text[RTP_KCCB_TEXT_SIZE];

	// The private pointer is the channel number itself, not an address; rtp_proc_init stored it.
	rtp_read_kccb_summary((u32)(uintptr_t)m->private, text, sizeof(text));
	seq_puts(m, text);
	return 0;
}

static int rtp_kccb_open(struct inode *inode, struct file *file)
{
	return single_open(file, rtp_kccb_show, rtp_pde_data(inode));
}

static int rtp_capture_show(struct seq_file *m, void *v)
{
	seq_printf(m, "capture:%d", READ_ONCE(rtp_capture));
	return 0;
}

static int rtp_capture_open(struct inode *inode, struct file *file)
{
	return single_open(file, rtp_capture_show, NULL);
}

static int rtp_ipblock_open(struct inode *inode, struct file *file)
{
	return single_open(file, rtp_ipblock_show, NULL);
}

static const struct proc_ops rtp_summary_ops = {
	.proc_open = rtp_summary_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static const struct proc_ops rtp_kccb_ops = {
	.proc_open = rtp_kccb_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static const struct proc_ops rtp_capture_ops = {
	.proc_open = rtp_capture_open,
	.proc_read = seq_read,
	.proc_write = rtp_ctrl_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static const struct proc_ops rtp_ipblock_ops = {
	.proc_open = rtp_ipblock_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

int rtp_proc_init(void)
{
	char name[8];
	u32 id;

	rtp_proc_dir = proc_mkdir(KR_DEV_NAME, NULL);
	if (!rtp_proc_dir)
		return -ENOMEM;
	if (!proc_create("summary", 0444, rtp_proc_dir, &rtp_summary_ops)) {
		printk(KERN_WARNING "create /proc/kestrun/summary failed!\n");
		goto fail;
	}
	/* Capture mode and the log levels are for the administrator alone. */
	if (!proc_create("capture", 0644, rtp_proc_dir, &rtp_capture_ops)) {
		printk(KERN_WARNING "create /proc/kestrun/capture failed!\n");
		goto fail;
	}
	for (id = 0; id < KR_NUM_CHAN; id++) {
		snprintf(name, sizeof(name), "%u", id);
		if (!proc_create_data(name, 0444, rtp_proc_dir, &rtp_kccb_ops,
				      (void *)(uintptr_t)id))
			goto fail;
	}
	if (!proc_create("ipblock", 0444, rtp_proc_dir, &rtp_ipblock_ops)) {
		printk(KERN_WARNING "create /proc/kestrun/ipblock failed!\n");
		goto fail;
	}
	return 0;
fail:
	// Removing the directory takes the entries created so far with it, so no step needs its own
	// undo.
	rtp_proc_exit();
	return -ENOMEM;
}

void rtp_proc_exit(void)
{
	proc_remove(rtp_proc_dir);
	rtp_proc_dir = NULL;
}
