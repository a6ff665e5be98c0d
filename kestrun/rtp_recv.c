// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: receive path. The entry the kernel hook calls for every received
 * packet, the receive area and the collector.
 *
 * Until classification is in place every packet is handed back to the kernel
 * and the channel receive queues stay empty.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/skbuff.h>

#include "kestrun_priv.h"

u32 collect_offset;

/* 0: the module took the packet; 1: the kernel goes on with it. */
int rtp_receive_process(struct sk_buff *skb)
{
	return 1;
}

void *rtp_recvbuf(void)
{
	return rtpdev.recv_area;
}
EXPORT_SYMBOL(rtp_recvbuf);

/* Copies queued payloads into receive records; returns the number written. */
int rtp_collect(void)
{
	return 0;
}
EXPORT_SYMBOL(rtp_collect);

void event_rtp_collect(void)
{
	if (collect_offset >= KR_COLLECT_LIMIT)
		collect_offset = 0;
}
