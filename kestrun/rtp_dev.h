/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: the character device and its state (rtp_dev.c). */
#ifndef _KESTRUN_RTP_DEV_H
#define _KESTRUN_RTP_DEV_H

#include "rtp_common.h"


int rtp_dev_init(void);
void rtp_dev_exit(void);

/* Also called by kernel clients, with a NULL file. */
int rtp_open(struct inode *inode, struct file *file);
int rtp_release(struct inode *inode, struct file *file);

#endif /* _KESTRUN_RTP_DEV_H */
