/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: the device's ioctl (rtp_ioctl.c). */
#ifndef _KESTRUN_RTP_IOCTL_H
#define _KESTRUN_RTP_IOCTL_H

#include "rtp_common.h"

long rtp_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

#endif /* _KESTRUN_RTP_IOCTL_H */
