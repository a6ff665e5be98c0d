/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: /proc/kestrun (rtp_proc.c). */
#ifndef _KESTRUN_RTP_PROC_H
#define _KESTRUN_RTP_PROC_H

#include "rtp_common.h"

int rtp_proc_init(void);
void rtp_proc_exit(void);

#endif /* _KESTRUN_RTP_PROC_H */
