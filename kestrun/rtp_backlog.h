/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: the per-CPU receive-backlog polls (rtp_backlog.c). */
#ifndef _KESTRUN_RTP_BACKLOG_H
#define _KESTRUN_RTP_BACKLOG_H

#include <linux/types.h>

struct sk_buff;

int rtp_backlog_install(void);
void rtp_backlog_restore(void);
bool rtp_backlog_handed_back(const struct sk_buff *skb);

#endif /* _KESTRUN_RTP_BACKLOG_H */
