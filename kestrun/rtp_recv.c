// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: receive path. Classifies every received packet by its UDP
 * destination port against the open channels and either hands it back to the
 * kernel or keeps it in the channel's receive queue; forwards payloads between
 * channels and follows a remote that moved.
 *
 * Packets are untrusted: every header is pulled into the linear part before it
 * is read, and a packet whose lengths do not hold together is handed back.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/if_ether.h>
#include <linux/if_vlan.h>
#include <linux/if_packet.h>
#include <linux/netdevice.h>
#include <linux/percpu.h>
#include <net/ip.h>
#include <net/sock.h>

#include "rtp_common.h"
#include "rtp_clock.h"
#include "rtp_chan.h"
#include "rtp_dev.h"
#include "rtp_iprule.h"
#include "rtp_recv.h"
#include "rtp_xmit.h"

#define RTP_QUEUE_WARN_MIN	9	/* queue lengths above this are checked */
#define RTP_QUEUE_WARN_MS	10000
#define RTP_SMALL_PACKET	60	/* packets up to this length pass a full queue */
#define RTP_HARD_CAP_FACTOR	4	/* no queue grows beyond this many times its limit */
#define RTP_TEL_EVENT_MAX	20
#define RTP_TEL_EVENT_MIN	13	/* the event byte is the 13th */

static u32 rtp_qwarn_ms;

/* Hand-back results of the classifier. */
enum {
	RTP_TAKEN = 0,
	RTP_BACK = 1,
};

static int rtp_back_other(void)
{
	atomic_inc(&rtp_state.counters.other_packet);
	return RTP_BACK;
}

static int rtp_back_drop(void)
{
	atomic_inc(&rtp_state.counters.other_drop);
	return RTP_BACK;
}

/*
 * Finds the IPv4 or IPv6 header behind an optional 802.1Q tag and checks its
 * lengths against the packet; on success the headers up to and including the
 * UDP header (or the first 8 bytes of another protocol) are linear.
 * *type is the ethertype behind the tag. Returns false for a malformed packet.
 *
 * The result goes to cb, never to the packet: a packet handed back goes on
 * with its control buffer as the kernel filled it (on the pre-routing hook it
 * holds the IP layer's parse of the packet, its options among them). Pulling
 * headers into the linear part changes nothing the kernel sees.
 */
static bool rtp_rx_parse(struct sk_buff *skb, struct rtp_rx_cb *cb, __be16 *type)
{
	const u8 *l4;
	u32 avail;

	memset(cb, 0, sizeof(*cb));
	*type = skb->protocol;
	if (*type == htons(ETH_P_8021Q)) {
		if (!pskb_may_pull(skb, VLAN_HLEN))
			return false;
		*type = ((const struct vlan_hdr *)skb->data)->h_vlan_encapsulated_proto;
		cb->nh = VLAN_HLEN;
	}
	avail = skb->len - cb->nh;

	if (*type == htons(ETH_P_IP)) {
		const struct iphdr *iph;
		u32 ihl, tot;

		if (!pskb_may_pull(skb, cb->nh + sizeof(*iph)))
			return false;
		iph = (const struct iphdr *)(skb->data + cb->nh);
		ihl = iph->ihl * 4;
		tot = ntohs(iph->tot_len);
		if (iph->version != 4 || iph->ihl < 5 || tot < ihl + 8 || tot > avail)
			return false;
		/* A fragment carries part of a datagram: the kernel reassembles it. */
		if (iph->frag_off & htons(IP_MF | IP_OFFSET))
			return false;
		if (!pskb_may_pull(skb, cb->nh + ihl + 8))
			return false;
		iph = (const struct iphdr *)(skb->data + cb->nh);
		/* The IP layer drops such a packet: neither may the module take it. */
		if (ip_fast_csum(iph, iph->ihl))
			return false;
		cb->proto = iph->protocol;
		cb->saddr = (__force u32)iph->saddr;
		cb->daddr = (__force u32)iph->daddr;
		cb->uh = cb->nh + ihl;
		cb->pktlen = tot;
		cb->plen = tot - ihl - 8;
	} else if (*type == htons(ETH_P_IPV6)) {
		const struct ipv6hdr *ip6h;
		u32 tot;

		if (!pskb_may_pull(skb, cb->nh + sizeof(*ip6h)))
			return false;
		ip6h = (const struct ipv6hdr *)(skb->data + cb->nh);
		/* After GRO 40 + the payload length may not fit 16 bits: refused. */
		tot = sizeof(*ip6h) + ntohs(ip6h->payload_len);
		if (tot < sizeof(*ip6h) + 8 || tot > avail || tot > U16_MAX)
			return false;
		if (!pskb_may_pull(skb, cb->nh + sizeof(*ip6h) + 8))
			return false;
		ip6h = (const struct ipv6hdr *)(skb->data + cb->nh);
		cb->ipv6 = 1;
		cb->proto = ip6h->nexthdr;
		cb->saddr = (__force u32)ip6h->saddr.s6_addr32[3];
		cb->uh = cb->nh + sizeof(*ip6h);
		cb->pktlen = tot;
		cb->plen = tot - sizeof(*ip6h) - 8;
	} else {
		return true;
	}
	l4 = skb->data + cb->uh;
	cb->sport = get_unaligned_be16(l4);
	cb->dport = get_unaligned_be16(l4 + 2);
	return true;
}

/* Each reader's longest queue. */
static void __rtp_queue_max_raise(u32 q)
{
	u8 *max = rtp_state.counters.queue_max;
	int i;

	lockdep_assert_held(&rtp_kccb_lock);
	for (i = 0; i < RTP_QMAX_READERS; i++)
		if (q > max[i])
			max[i] = min_t(u32, q, U8_MAX);
}

u8 rtp_recv_take_queue_max(enum rtp_qmax_reader reader)
{
	u8 qmax;

	spin_lock_bh(&rtp_kccb_lock);
	qmax = rtp_state.counters.queue_max[reader];
	rtp_state.counters.queue_max[reader] = 0;
	spin_unlock_bh(&rtp_kccb_lock);
	return qmax;
}

/* The first open channel filed under the local port. */
static struct kccb *__rtp_lookup(u16 port)
{
	struct kccb *k;

	lockdep_assert_held(&rtp_kccb_lock);
	hlist_for_each_entry(k, &rtp_sport_hash_table[port % KR_HASH_SIZE], hash)
		if (k->ccb.sport == port)
			return k;
	return NULL;
}

static bool rtp_is_eth0(const struct sk_buff *skb)
{
	return skb->dev && !strcmp(skb->dev->name, "eth0");
}

/*
 * Queues the packet on the channel; only now is the parse result written into
 * its control buffer. In capture mode a copy goes on to the kernel as well,
 * made before the packet is changed at all and before another CPU can collect
 * it.
 */
static int __rtp_queue(struct kccb *k, struct sk_buff *skb, const struct rtp_rx_cb *cb,
		       struct sk_buff **capture)
{
	lockdep_assert_held(&rtp_kccb_lock);
	if (capture && READ_ONCE(rtp_capture))
		*capture = skb_clone(skb, GFP_ATOMIC);
	/* Frame padding beyond the IP lengths is of no use to the collector. */
	if (skb->len > cb->nh + cb->pktlen)
		pskb_trim_rcsum(skb, cb->nh + cb->pktlen);
	/*
	 * As the IP layer would: a local sender's socket memory is not held while
	 * the packet waits for the collector.
	 */
	skb_orphan(skb);
	*RTP_RX_CB(skb) = *cb;
	__skb_queue_tail(&k->rxq, skb);
	return RTP_TAKEN;
}

/* A packet the channel refuses: freed, or in capture mode handed back. */
static int rtp_refuse(struct kccb *k, struct sk_buff *skb)
{
	k->rx_drop++;
	if (READ_ONCE(rtp_capture))
		return RTP_BACK;
	kfree_skb(skb);
	return RTP_TAKEN;
}

static bool rtp_is_tel_event(const u8 *p, u32 len)
{
	return len >= RTP_TEL_EVENT_MIN && len <= RTP_TEL_EVENT_MAX && p[0] == 0x80 &&
	       p[1] >= 96 && p[1] <= 127;
}

/*
 * A channel with a forward channel: the payload goes out through that channel,
 * and the packet is kept as well for telephone events, for a refused forward
 * and for channels that forward and deliver; otherwise it goes back to the
 * kernel and its source counts towards latching onto a moved remote.
 */
static int __rtp_forward(struct kccb *k, struct sk_buff *skb, const struct rtp_rx_cb *cb,
			 struct sk_buff **capture)
{
	u32 fwd = k->fwd_chan;
	const u8 *pay;
	int r = -1;

	lockdep_assert_held(&rtp_kccb_lock);
	printk_ratelimited(KERN_DEFAULT " %s:%d need to forwarding.\n", kbasename(__FILE__),
			   __LINE__);
	if (!pskb_may_pull(skb, cb->uh + 8 + cb->plen))
		return rtp_back_drop();
	pay = skb->data + cb->uh + 8;
	if (fwd <= KR_MAX_CHAN && kccb_ready(&rtp_kccb[fwd]))
		r = __rtp_send_buf(&rtp_kccb[fwd], pay, cb->plen);
	if (fwd <= KR_MAX_CHAN && rtp_is_tel_event(pay, cb->plen)) {
		printk_ratelimited(KERN_INFO "kestrun: %u) type-%u, event-%u\n", k->ccb.chan_id,
				   pay[1], pay[12]);
		return __rtp_queue(k, skb, cb, capture);
	}
	if (r > 0 || (k->ccb.flags & KR_CCB_FWD_DELIVER))
		return __rtp_queue(k, skb, cb, capture);

	if (cb->saddr == k->ccb.daddr && cb->sport == k->ccb.dport) {
		k->mismatch = 0;
	} else if (++k->mismatch == 3) {
		__rtp_change_remote(k->ccb.chan_id, cb->saddr, cb->sport);
	}
	return rtp_back_other();
}

/*
 * Steps from the channel lookup on. Every line a packet can cause is rate
 * limited besides its own condition: a remote sender must not flood the log.
 */
static int __rtp_classify(struct sk_buff *skb, const struct rtp_rx_cb *cb,
			  struct sk_buff **capture)
{
	u32 now = rtp_clock_ms(), q, id;
	struct kccb *k;

	lockdep_assert_held(&rtp_kccb_lock);
	k = __rtp_lookup(cb->dport);
	if (!k || k->ccb.chan_id > KR_MAX_CHAN)
		return rtp_back_other();
	id = k->ccb.chan_id;

	if (!cb->ipv6 && cb->daddr != k->ccb.saddr &&
	    k->ccb.saddr != (__force u32)htonl(INADDR_LOOPBACK)) {
		if (k->rx_drop % 100 == 0)
			printk_ratelimited(KERN_CRIT "chan:%u, ip: %x/%x  %x/%x, len=%u, queue_len=%u\n",
					   id, cb->saddr, cb->daddr, k->ccb.saddr, k->ccb.daddr,
					   cb->pktlen, skb_queue_len(&k->rxq));
		k->rx_drop++;
		return rtp_back_other();
	}

	q = skb_queue_len(&k->rxq);
	if (rtp_state.log_level > 7) {
		struct rtp_qlen *ql = &rtp_state.counters.qlen[id];

		WRITE_ONCE(ql->now, q);
		if (q > ql->max)
			WRITE_ONCE(ql->max, q);
	}
	__rtp_queue_max_raise(q);
	if (q > RTP_QUEUE_WARN_MIN) {
		if (now - rtp_qwarn_ms > RTP_QUEUE_WARN_MS) {
			if (q >= k->qlimit)
				printk(KERN_INFO "chanid=%u, flag: %x, len=%u,queue_len=%u, dest_port=%u, rx drop=%u\n",
				       id, k->ccb.flags, cb->pktlen, q, cb->dport, k->rx_drop);
			rtp_qwarn_ms = now;
		}
		/* Small packets pass a full queue, but no queue grows without bound. */
		if (q >= k->qlimit &&
		    (cb->pktlen > RTP_SMALL_PACKET || q >= RTP_HARD_CAP_FACTOR * k->qlimit))
			return rtp_refuse(k, skb);
	}

	if (!(k->ccb.flags & KR_CCB_OPEN) || cb->pktlen > KR_MAX_PAYLOAD) {
		if (now % 1000 == 0)
			printk_ratelimited(KERN_INFO "chanid=%u, flag: %x, len=%u, dest_port=%u, rx drop=%u\n",
					   id, k->ccb.flags, cb->pktlen, cb->dport, k->rx_drop);
		return rtp_refuse(k, skb);
	}
	if (cb->ipv6)
		return __rtp_queue(k, skb, cb, capture);

	/* NAT probes belong to the application's own socket. */
	if (cb->plen >= 6) {
		u8 probe[6];

		if (!skb_copy_bits(skb, cb->uh + 8, probe, sizeof(probe)) &&
		    !memcmp(probe, "P2PNAT", sizeof(probe)))
			return rtp_back_other();
	}
	if (!k->fwd_chan)
		return __rtp_queue(k, skb, cb, capture);
	return __rtp_forward(k, skb, cb, capture);
}

/*
 * The classifier. 0: taken (queued or freed); non-zero: hand the packet back.
 * With capture non-NULL a copy of a packet queued in capture mode is returned
 * there for the caller to pass on.
 */
int rtp_receive_skb(struct sk_buff *skb, struct sk_buff **capture)
{
	struct rtp_rx_cb cb;
	__be16 type;
	int ret;

	if (!READ_ONCE(rtp_state.module_ready))
		return rtp_back_other();
	/*
	 * Emergency-reserve memory goes only to the sockets that serve memory
	 * reclaim, never on to user space: such a packet is the kernel's.
	 */
	if (sk_memalloc_socks() && skb_pfmemalloc(skb))
		return rtp_back_drop();
	/* Someone else still holds it: it cannot be changed or kept. */
	if (skb_shared(skb) || !rtp_rx_parse(skb, &cb, &type))
		return rtp_back_drop();

	if (type == htons(ETH_P_IP) && rtp_iprule_active() &&
	    rtp_iprule_kparam_lookup(cb.saddr, cb.dport, cb.proto)) {
		if (READ_ONCE(rtp_capture))
			return rtp_back_other();
		kfree_skb(skb);
		return RTP_TAKEN;
	}
	if (skb->pkt_type == PACKET_OTHERHOST)
		return rtp_back_drop();
	if (skb->protocol != htons(ETH_P_8021Q) && skb->protocol != htons(ETH_P_IP) &&
	    !rtp_is_eth0(skb))
		return rtp_back_drop();
	if ((type != htons(ETH_P_IP) && type != htons(ETH_P_IPV6)) || cb.proto != IPPROTO_UDP)
		return rtp_back_drop();

	spin_lock_bh(&rtp_kccb_lock);
	ret = __rtp_classify(skb, &cb, capture);
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}
