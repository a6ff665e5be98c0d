/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: the device's commands, for the ioctl and the command queue (rtp_cmd.c). */
#ifndef _KESTRUN_RTP_CMD_H
#define _KESTRUN_RTP_CMD_H

#include "rtp_common.h"

long rtp_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
/*
 * Runs a command record's code with its payload as a channel block; false when
 * the code is not a command of the queue. *ret: the result for the record.
 */
bool rtp_cmd_queued(u32 code, const struct ccb *blk, int *ret);

#endif /* _KESTRUN_RTP_CMD_H */
