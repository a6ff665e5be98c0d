/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: /proc/kestrun (rtp_proc.c). */
#ifndef _KESTRUN_RTP_PROC_H
#define _KESTRUN_RTP_PROC_H

#include "rtp_common.h"

#define RTP_KCCB_TEXT_SIZE	160
int rtp_proc_init(void);
void rtp_proc_exit(void);
int rtp_read_kccb_summary(u32 id, char *buf, size_t size);

#endif /* _KESTRUN_RTP_PROC_H */
