/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: the control file's writer (rtp_ctrl.c), served under /proc/kestrun. */
#ifndef _KESTRUN_RTP_CTRL_H
#define _KESTRUN_RTP_CTRL_H

#include "rtp_common.h"

ssize_t rtp_ctrl_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);

#endif /* _KESTRUN_RTP_CTRL_H */
