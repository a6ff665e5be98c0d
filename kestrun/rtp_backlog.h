/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: the receive path's entries: the hook's and the backlog polls (rtp_backlog.c). */
#ifndef _KESTRUN_RTP_BACKLOG_H
#define _KESTRUN_RTP_BACKLOG_H

#include <linux/types.h>

struct sk_buff;

int rtp_backlog_install(void);
void rtp_backlog_restore(void);
/* The entry of the kernel hook (hook/rtp_hook.h says what it returns). */
int rtp_receive_process(struct sk_buff *skb);

#endif /* _KESTRUN_RTP_BACKLOG_H */
