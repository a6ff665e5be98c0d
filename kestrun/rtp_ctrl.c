// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the control file /proc/kestrun/capture. One command per write.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/uaccess.h>

#include "kestrun_priv.h"

ssize_t rtp_ctrl_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return count;
}
