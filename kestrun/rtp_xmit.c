// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: transmit path. Payloads from the send slots or from send records go
 * out as UDP over IPv4 or IPv6, with headers from the channel's templates, straight
 * to the route's neighbour output.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/if_ether.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/ip6_checksum.h>
#include <net/route.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/checksum.h>

#include "rtp_common.h"
#include "rtp_chan.h"
#include "rtp_dev.h"
#include "rtp_xmit.h"

static void rtp_count_rx_dropped(struct net_device *dev)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 18, 0)
	dev_core_stats_rx_dropped_inc(dev);
#else
	atomic_long_inc(&dev->rx_dropped);
#endif
}

/* The loopback device counts its traffic per CPU; both directions come from there. */
static void rtp_count_loop(struct net_device *dev, unsigned int len)
{
	if (dev == dev_net(dev)->loopback_dev) {
		dev_lstats_add(dev, len);
	} else {
		dev->stats.rx_packets++;
		dev->stats.rx_bytes += len;
		dev->stats.tx_packets++;
		dev->stats.tx_bytes += len;
	}
}

/*
 * A packet of the channel's headers and len payload bytes, with room for the
 * output device's link-layer header in front, so that no device can run out of
 * head. The UDP length is set and *csum holds the sum over the UDP header and
 * payload; the caller adds its pseudo header.
 */
static struct sk_buff *rtp_build_skb(struct kccb *k, const void *ip_tmpl, unsigned int iplen,
				     __be16 proto, const void *data, u32 len, __wsum *csum)
{
	struct dst_entry *dst = k->dst;
	struct net_device *dev = dst->dev;
	unsigned int head = LL_RESERVED_SPACE(dev) + iplen + sizeof(struct udphdr);
	struct sk_buff *skb = alloc_skb(head + len + dev->needed_tailroom, GFP_ATOMIC);
	struct udphdr *uh;

	if (!skb)
		return NULL;
	skb_reserve(skb, head);
	skb_put_data(skb, data, len);
	uh = skb_push(skb, sizeof(*uh));
	skb_reset_transport_header(skb);
	memcpy(uh, k->udp_tmpl, sizeof(*uh));
	uh->len = htons(len + sizeof(*uh));
	*csum = csum_partial(uh, len + sizeof(*uh), 0);
	memcpy(skb_push(skb, iplen), ip_tmpl, iplen);
	skb_reset_network_header(skb);

	skb_dst_set(skb, dst_clone(dst));
	skb->dev = dev;
	skb->protocol = proto;
	skb->ip_summed = CHECKSUM_NONE;
	return skb;
}

static __sum16 rtp_udp_check(__sum16 check)
{
	return check ? check : CSUM_MANGLED_0;
}

/*
 * The neighbour lookup and output are RCU readers. 5.10 reads the neighbour
 * table under rcu_read_lock_bh(), as its own ip_finish_output2 does; 6.1's
 * stable line reads it under plain RCU, as its ip_finish_output2 holds
 * rcu_read_lock(). Both are held, so the lookup meets either kernel's rule.
 */
static void rtp_neigh_lock(void)
{
	rcu_read_lock_bh();
	rcu_read_lock();
}

static void rtp_neigh_unlock(void)
{
	rcu_read_unlock();
	rcu_read_unlock_bh();
}

/* Hands the packet to its neighbour's output; without a neighbour it is dropped. */
static int rtp_neigh_xmit(struct sk_buff *skb, struct neighbour *neigh, bool skip_cache,
			  const char *what)
{
	if (IS_ERR_OR_NULL(neigh)) {
		if (rtp_state.debug_level > 3)
			rtp_trace(KERN_CRIT "DBG-%s:%d %s\n", __func__, __LINE__, what);
		kfree_skb(skb);
		return -EINVAL;
	}
	return neigh_output(neigh, skb, skip_cache);
}

/* The loopback device takes the packet straight into the local receive path. */
static int rtp_loop_xmit(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);

	if (!clone) {
		rtp_count_rx_dropped(dev);
	} else {
		clone->dev = dev;
		skb_reset_mac_header(clone);
		rtp_count_loop(dev, clone->len);
		netif_rx(clone);
	}
	consume_skb(skb);
	return 0;
}

/* The next IPv4 identification, under rtp_kccb_lock. */
static u16 rtp_ip_id;

static int rtp_send_skb(struct kccb *k, const void *data, u32 len)
{
	struct neighbour *neigh;
	struct sk_buff *skb;
	struct iphdr *iph;
	bool is_v6gw = false;
	__wsum csum;
	int ret;

	skb = rtp_build_skb(k, k->ip_tmpl, sizeof(*iph), htons(ETH_P_IP), data, len, &csum);
	if (!skb)
		return -ENOMEM;
	iph = ip_hdr(skb);
	udp_hdr(skb)->check = rtp_udp_check(csum_tcpudp_magic(iph->saddr, iph->daddr,
							       len + sizeof(struct udphdr),
							       IPPROTO_UDP, csum));
	iph->tot_len = htons(len + sizeof(struct udphdr) + sizeof(*iph));
	iph->id = htons(rtp_ip_id);
	rtp_ip_id++;
	ip_send_check(iph);

	if (skb->dev->flags & IFF_LOOPBACK)
		return rtp_loop_xmit(skb);
	rtp_neigh_lock();
	neigh = ip_neigh_for_gw((struct rtable *)skb_dst(skb), skb, &is_v6gw);
	ret = rtp_neigh_xmit(skb, neigh, is_v6gw, "IPv4 send skb error.");
	rtp_neigh_unlock();
	return ret;
}

static int rtp_send_skb_v6(struct kccb *k, const void *data, u32 len)
{
	struct neighbour *neigh;
	struct ipv6hdr *ip6h;
	struct sk_buff *skb;
	__wsum csum;
	int ret;

	skb = rtp_build_skb(k, k->ip6_tmpl, sizeof(*ip6h), htons(ETH_P_IPV6), data, len, &csum);
	if (!skb)
		return -ENOMEM;
	ip6h = ipv6_hdr(skb);
	udp_hdr(skb)->check = rtp_udp_check(csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr,
							     len + sizeof(struct udphdr),
							     IPPROTO_UDP, csum));
	ip6h->payload_len = htons(len + sizeof(struct udphdr));

	rtp_neigh_lock();
	neigh = ip_neigh_gw6(skb->dev, rt6_nexthop((struct rt6_info *)skb_dst(skb), &ip6h->daddr));
	ret = rtp_neigh_xmit(skb, neigh, false, "IPv6 send skb error.");
	rtp_neigh_unlock();
	return ret;
}

/* Sends len bytes from data through the channel's route and templates. */
int __rtp_send_buf(struct kccb *k, const void *data, u32 len)
{
	lockdep_assert_held(&rtp_kccb_lock);
	if (!k->dst || !k->udp_tmpl || (k->ipv6 ? !k->ip6_tmpl : !k->ip_tmpl)) {
		printk_ratelimited(KERN_INFO "kccb cache is NULL,chanid %u was closed\n",
				   k->ccb.chan_id);
		return -ENOMEM;
	}
	if (len >= KR_MAX_PAYLOAD)
		return -EINVAL;
	return k->ipv6 ? rtp_send_skb_v6(k, data, len) : rtp_send_skb(k, data, len);
}

/* True when len bytes at region offset off lie inside the send area. */
static bool rtp_in_send_area(u32 off, u32 len)
{
	return off >= KR_SEND_AREA && len <= KR_AREA_SIZE && off - KR_SEND_AREA <= KR_AREA_SIZE - len;
}

/*
 * Sends len bytes from the channel's send data pointer. The payload must lie in
 * the send area: channel 1024's slot would be the receive area's first record.
 */
static int __rtp_send(struct kccb *k, u32 len)
{
	lockdep_assert_held(&rtp_kccb_lock);
	if (len >= KR_MAX_PAYLOAD || !rtp_in_send_area(k->send_data_off, len))
		return -EINVAL;
	return __rtp_send_buf(k, rtp_dev.region + k->send_data_off, len);
}

/* One send request of len bytes: refused as oversize, failed or sent. */
static void __rtp_send_count(struct kccb *k, u32 len)
{
	lockdep_assert_held(&rtp_kccb_lock);
	if (len >= KR_MAX_PAYLOAD)
		k->oversize++;
	else if (__rtp_send(k, len))
		k->tx_err++;
	else
		k->sent++;
}

/*
 * The length pending at the channel's send length pointer, or 0. Only a
 * pointer into the send area is read: channel 1024's slot lies on the receive
 * area's first record, which belongs to the collector, so that channel sends
 * through send records only.
 */
static u32 __rtp_pending_len(const struct kccb *k)
{
	lockdep_assert_held(&rtp_kccb_lock);
	if (!kccb_ready(k) || !rtp_in_send_area(k->send_len_off, sizeof(u32)))
		return 0;
	return rtp_rd32(k->send_len_off);
}

/* Sends the payload pending at the channel's send length pointer, if any. */
static void __rtp_send_pending(struct kccb *k)
{
	u32 len;

	lockdep_assert_held(&rtp_kccb_lock);
	len = __rtp_pending_len(k);
	if (!len)
		return;
	__rtp_send_count(k, len);
	rtp_wr32(k->send_len_off, 0);
}

/*
 * A flush sends in batches: rtp_kccb_lock is dropped and taken again after
 * this many channels or send records, so that the receive path of the other
 * CPUs never waits for more than one batch.
 */
#define RTP_SEND_BATCH		32

/* Tells the channels a flush has visited from those it has not. */
static u32 rtp_flush_seq;

/*
 * Sends the pending payload of every channel on the active list, most
 * recently opened first, each channel at most once. Between batches the lock
 * is let go; the walk then goes on after the channel it stopped at if that one
 * is still on the list, and otherwise from the head again, passing over the
 * channels already visited. A channel that is opened meanwhile, or closed and
 * opened again, may wait for the next flush.
 */
int rtp_flush(void)
{
	struct kccb *k;
	unsigned int batch = 0;
	u32 seq;

	spin_lock_bh(&rtp_kccb_lock);
	/* 0 is what a table reset leaves: never a flush's own number. */
	seq = ++rtp_flush_seq ? rtp_flush_seq : ++rtp_flush_seq;
	k = list_first_entry(&rtp_active_list, struct kccb, active);
	while (&k->active != &rtp_active_list) {
		if (k->flush_seq != seq) {
			k->flush_seq = seq;
			__rtp_send_pending(k);
			if (++batch == RTP_SEND_BATCH) {
				batch = 0;
				spin_unlock_bh(&rtp_kccb_lock);
				spin_lock_bh(&rtp_kccb_lock);
				if (list_empty(&k->active)) {
					k = list_first_entry(&rtp_active_list, struct kccb, active);
					continue;
				}
			}
		}
		k = list_next_entry(k, active);
	}
	spin_unlock_bh(&rtp_kccb_lock);
	return 0;
}
EXPORT_SYMBOL(rtp_flush);

void *rtp_sendbuf(u32 id, u32 len)
{
	u32 slot;

	/* Channel 1024 has no slot of its own (see __rtp_pending_len). */
	if (id >= KR_MAX_CHAN || !rtp_dev.region)
		return NULL;
	slot = KR_SLOT_OFFSET(id);
	rtp_wr32(slot + KR_SLOT_LEN, len);
	return rtp_dev.region + slot + KR_SLOT_DATA;
}
EXPORT_SYMBOL(rtp_sendbuf);

int rtp_send_data(u32 id)
{
	struct kccb *k;
	int ret = 0;

	if (id > KR_MAX_CHAN)
		return -EINVAL;
	k = &rtp_kccb[id];
	spin_lock_bh(&rtp_kccb_lock);
	if (__rtp_pending_len(k)) {
		__rtp_send_pending(k);
		ret = 1;
	}
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}
EXPORT_SYMBOL(rtp_send_data);

/* Where a flush of send records stands; it lives across the batches. */
struct rtp_rec_walk {
	u32 count;		/* records asked for */
	u32 remaining;
	u32 ws, we;		/* window, send-area offsets */
	u32 p;			/* next record */
	u32 last;		/* length of the last record sent */
	u32 visits;		/* records the window can still hold */
};

enum { RTP_WALK_MORE = 1, RTP_WALK_DONE = 0, RTP_WALK_BAD = -1 };

/*
 * Moves on from a record that was not used (zero length, bad channel id) by
 * the length of the last record sent; without one the walk ends.
 */
static int rtp_walk_skip(struct rtp_rec_walk *w)
{
	u64 next = (u64)w->p + KR_SEND_REC_NEXT(0) + (w->last & ~3u);

	if (!w->last)
		return RTP_WALK_DONE;
	/* Past the window (an oversize last length) the next record is a bad address. */
	w->p = next < w->we ? (u32)next : w->we;
	w->remaining--;
	return RTP_WALK_MORE;
}

/*
 * Moves on past a record of length len. The step is summed in 64 bits (the
 * 32-bit record step wraps for a huge length), so it cannot come back into the
 * window; a step out of it ends the
 * walk unless this was the last record asked for.
 */
static bool rtp_walk_step(struct rtp_rec_walk *w, u32 len)
{
	u64 next = (u64)w->p + KR_SEND_REC_NEXT(0) + (len & ~3u);

	if (w->remaining > 1 && next > w->we - 8)
		return false;
	w->p = next < w->we ? (u32)next : w->we;
	w->remaining--;
	return true;
}

/* One record of the walk, rtp_kccb_lock held. */
static int __rtp_walk_one(struct rtp_rec_walk *w)
{
	u8 *sa = rtp_dev.send_area;
	struct kccb *k;
	u32 len, id, p;

	lockdep_assert_held(&rtp_kccb_lock);
	if (w->p < w->ws || w->p > w->we - 8) {
		printk_ratelimited(KERN_INFO "event rtp flush:bad address ,pbuf[%x,%p]\n", w->p, sa);
		return RTP_WALK_BAD;
	}
	len = rtp_rd32(KR_SEND_AREA + w->p);
	if (!len) {
		if (w->p <= w->we - 256) {
			printk_ratelimited(KERN_INFO "event rtp flush:bad data[%u,%u],pbuf[%x,%p]\n",
					   w->count, w->remaining, w->p, sa);
			return rtp_walk_skip(w);
		}
		w->p = w->ws;
		len = rtp_rd32(KR_SEND_AREA + w->p);
		if (!len) {
			printk_ratelimited(KERN_INFO "event rtp flush:data empty[%u,%u],pbuf[%x,%p]\n",
					   w->count, w->remaining, w->p, sa);
			return RTP_WALK_DONE;
		}
	}
	id = rtp_rd32(KR_SEND_AREA + w->p + 4);
	if (id > KR_MAX_CHAN) {
		printk_ratelimited(KERN_INFO "event rtp flush:bad chanid[%u,%u,%u],pbuf[%x,%p]\n",
				   id, w->count, w->remaining, w->p, sa);
		return rtp_walk_skip(w);
	}
	if (rtp_state.log_level > 6)
		rtp_trace(KERN_INFO "kestrun: chanid[%u,%u,%u],len=%u,pbuf[%x,%p],buff[%x->%x]\n",
			  id, w->count, w->remaining, len, w->p, sa, w->ws, w->we);
	p = w->p;
	if (len < KR_MAX_PAYLOAD && p + KR_SEND_REC_HDR + len <= w->we) {
		w->p += KR_SEND_REC_NEXT(len);
		w->remaining--;
	} else if (len < KR_MAX_PAYLOAD || !rtp_walk_step(w, len)) {
		/* A payload out of the window, or an oversize record no record can follow. */
		printk_ratelimited(KERN_INFO "event rtp flush:bad address ,pbuf[%x,%p]\n", p, sa);
		return RTP_WALK_BAD;
	}
	/* An oversize record has been stepped over by its own length: it is counted below. */
	k = &rtp_kccb[id];
	k->send_len_off = KR_SEND_AREA + p + 8;
	k->send_data_off = KR_SEND_AREA + p + KR_SEND_REC_HDR;
	if (kccb_ready(k)) {
		__rtp_send_count(k, len);
		rtp_wr32(k->send_len_off, 0);
		w->last = len;
		rtp_wr32(KR_SEND_AREA + p, 0);
		rtp_wr32(KR_SEND_AREA + p + 4, 0);
	}
	return w->remaining ? RTP_WALK_MORE : RTP_WALK_DONE;
}

/*
 * Flushes count send records from offset in the send area. The walk stays in
 * its window and visits at most as many records as the window can hold; a
 * record is sent only when its header and payload lie inside the window and
 * its length is below the payload limit. Offsets, not pointers, are compared,
 * so nothing the application writes can make the walk wrap. The records go in
 * batches, rtp_kccb_lock let go between them; each record's channel is looked
 * up and checked again under the lock, so a channel closed meanwhile sends
 * nothing.
 */
int event_rtp_flush(u32 count, u32 offset)
{
	struct rtp_rec_walk w = { .count = count, .remaining = count, .p = offset };
	unsigned int batch = 0;
	int ret = RTP_WALK_DONE;

	if (offset >= KR_AREA_SIZE) {
		printk_ratelimited(KERN_INFO "event rtp flush:cmd data error %u,pbuf [%x,%p]\n",
				   offset, offset, rtp_dev.send_area);
		return -1;
	}
	if (READ_ONCE(rtp_state.method_type) & KR_METHOD_BIT_MULTI) {
		w.ws = offset & ~(KR_SEND_SLICE - 1);
		w.we = min_t(u32, w.ws + KR_SEND_SLICE, KR_AREA_SIZE);
	} else {
		w.ws = 0;
		w.we = KR_AREA_SIZE;
	}
	w.visits = (w.we - w.ws) / KR_SEND_REC_NEXT(0);

	spin_lock_bh(&rtp_kccb_lock);
	while (w.remaining > 0 && w.visits > 0) {
		w.visits--;
		ret = __rtp_walk_one(&w);
		if (ret != RTP_WALK_MORE)
			break;
		if (++batch == RTP_SEND_BATCH) {
			batch = 0;
			spin_unlock_bh(&rtp_kccb_lock);
			spin_lock_bh(&rtp_kccb_lock);
		}
	}
	spin_unlock_bh(&rtp_kccb_lock);
	return ret == RTP_WALK_BAD ? -1 : 0;
}
