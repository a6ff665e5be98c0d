/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kestrun: the receive path (rtp_recv.c). The classifier leaves what it
 * validated in the control buffer of each packet it queues (and of no other);
 * the collector reads the queued packets through it and never looks at a header
 * again.
 */
#ifndef _KESTRUN_RTP_RECV_H
#define _KESTRUN_RTP_RECV_H

#include "rtp_common.h"

struct rtp_rx_cb {
	u16 nh;			/* network header, from the packet's data */
	u16 uh;			/* UDP header, from the packet's data */
	u32 pktlen;		/* IPv4 total length, or IPv6 payload length + 40 */
	u32 plen;		/* UDP payload length after the IP lengths */
	u32 saddr;		/* IPv4 source, or the last 32 bits of the IPv6 source */
	u32 daddr;		/* IPv4 destination */
	u16 sport;		/* host order */
	u16 dport;		/* host order */
	u8 ipv6;
	u8 proto;
	/* Set by the collector for the record it writes. */
	u16 pay;		/* payload, from the packet's data */
	u16 chan;		/* channel id */
	u32 rec;		/* record offset in the receive area */
};
#define RTP_RX_CB(skb)	((struct rtp_rx_cb *)(skb)->cb)

/* The longest queue since the reader last took it; the take starts it again from 0. */
u8 rtp_recv_take_queue_max(enum rtp_qmax_reader reader);

/* The classifier, which both entries of the receive path call (rtp_backlog.c). */
int rtp_receive_skb(struct sk_buff *skb, struct sk_buff **capture);

#endif /* _KESTRUN_RTP_RECV_H */
