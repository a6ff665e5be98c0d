/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: transmit (rtp_xmit.c). */
#ifndef _KESTRUN_RTP_XMIT_H
#define _KESTRUN_RTP_XMIT_H

#include "rtp_common.h"

int __rtp_send_buf(struct kccb *k, const void *data, u32 len);
/* Takes rtp_kccb_lock itself, a batch of records at a time. */
int event_rtp_flush(u32 count, u32 offset);

/* For kernel clients; each takes rtp_kccb_lock itself. */
void *rtp_sendbuf(u32 id, u32 len);
int rtp_send_data(u32 id);
int rtp_flush(void);

#endif /* _KESTRUN_RTP_XMIT_H */
