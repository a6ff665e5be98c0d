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

#include "kestrun_priv.h"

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

/* Hands the packet to its neighbour's output; without a neighbour it is dropped. */
static int rtp_neigh_xmit(struct sk_buff *skb, struct neighbour *neigh, bool skip_cache,
			  const char *what)
{
	if (IS_ERR_OR_NULL(neigh)) {
		if (debug_level > 3)
			printk(KERN_CRIT "DBG-%s:%d %s\n", __func__, __LINE__, what);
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
	iph->id = htons(rtpdev.ip_id);
	rtpdev.ip_id++;
	ip_send_check(iph);

	if (skb->dev->flags & IFF_LOOPBACK)
		return rtp_loop_xmit(skb);
	rcu_read_lock_bh();
	neigh = ip_neigh_for_gw((struct rtable *)skb_dst(skb), skb, &is_v6gw);
	ret = rtp_neigh_xmit(skb, neigh, is_v6gw, "IPv4 send skb error.");
	rcu_read_unlock_bh();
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

	rcu_read_lock_bh();
	neigh = ip_neigh_gw6(skb->dev, rt6_nexthop((struct rt6_info *)skb_dst(skb), &ip6h->daddr));
	ret = rtp_neigh_xmit(skb, neigh, false, "IPv6 send skb error.");
	rcu_read_unlock_bh();
	return ret;
}

/* Sends len bytes from data through the channel's route and templates. */
int __rtp_send_buf(struct kccb *k, const void *data, u32 len)
{
	if (!k->dst || !k->udp_tmpl || (k->ipv6 ? !k->ip6_tmpl : !k->ip_tmpl)) {
		printk(KERN_INFO "kccb cache is NULL,chanid %u was closed\n", k->ccb.chan_id);
		return -ENOMEM;
	}
	if (len >= KR_MAX_PAYLOAD)
		return -EINVAL;
	return k->ipv6 ? rtp_send_skb_v6(k, data, len) : rtp_send_skb(k, data, len);
}

/* Sends len bytes from the channel's send data pointer. */
int __rtp_send(struct kccb *k, u32 len)
{
	if (len >= KR_MAX_PAYLOAD || k->send_data_off > KR_REGION_SIZE - len)
		return -EINVAL;
	return __rtp_send_buf(k, rtpdev.region + k->send_data_off, len);
}

/* One send request of len bytes: refused as oversize, failed or sent. */
static void __rtp_send_count(struct kccb *k, u32 len)
{
	if (len >= KR_MAX_PAYLOAD)
		k->oversize++;
	else if (__rtp_send(k, len))
		k->tx_err++;
	else
		k->sent++;
}

/* Sends the payload pending at the channel's send length pointer, if any. */
void __rtp_send_pending(struct kccb *k)
{
	u32 len;

	if (!kccb_ready(k))
		return;
	len = rtp_rd32(k->send_len_off);
	if (!len)
		return;
	__rtp_send_count(k, len);
	rtp_wr32(k->send_len_off, 0);
}

int __rtp_flush(void)
{
	struct kccb *k;

	list_for_each_entry(k, &active_kccb_list, active)
		__rtp_send_pending(k);
	return 0;
}

void *rtp_sendbuf(u32 id, u32 len)
{
	u32 slot;

	if (id > KR_MAX_CHAN || !rtpdev.region)
		return NULL;
	slot = KR_SLOT_OFFSET(id);
	rtp_wr32(slot + KR_SLOT_LEN, len);
	return rtpdev.region + slot + KR_SLOT_DATA;
}
EXPORT_SYMBOL(rtp_sendbuf);

int rtp_send_data(u32 id)
{
	struct kccb *k;
	int ret = 0;

	if (id > KR_MAX_CHAN)
		return -EINVAL;
	k = &rtpkccb[id];
	spin_lock_bh(&rtp_kccb_lock);
	if (kccb_ready(k) && rtp_rd32(k->send_len_off)) {
		__rtp_send_pending(k);
		ret = 1;
	}
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}
EXPORT_SYMBOL(rtp_send_data);

int rtp_flush(void)
{
	spin_lock_bh(&rtp_kccb_lock);
	__rtp_flush();
	spin_unlock_bh(&rtp_kccb_lock);
	return 0;
}
EXPORT_SYMBOL(rtp_flush);

/*
 * Flushes count send records from offset in the send area. The walk stays in
 * its window and visits at most as many records as the window can hold; a
 * record is used only when its header and payload lie inside the window and its
 * length is below the payload limit. Offsets, not pointers, are compared, so
 * nothing the application writes can make the walk wrap.
 */
int __event_rtp_flush(u32 count, u32 offset)
{
	u32 ws, we, p, len, id, last = 0, remaining = count, visits;
	u8 *sa = rtpdev.send_area;

	if (offset >= KR_AREA_SIZE) {
		printk(KERN_INFO "event rtp flush:cmd data error %u,pbuf [%x,%p]\n", offset,
		       offset, sa);
		return -1;
	}
	if (method_type & KR_METHOD_BIT_MULTI) {
		ws = offset & ~(KR_SEND_SLICE - 1);
		we = min_t(u32, ws + KR_SEND_SLICE, KR_AREA_SIZE);
	} else {
		ws = 0;
		we = KR_AREA_SIZE;
	}
	p = offset;
	for (visits = (we - ws) / KR_SEND_REC_NEXT(0); remaining > 0 && visits > 0; visits--) {
		struct kccb *k;

		if (p < ws || p > we - 8) {
			printk(KERN_INFO "event rtp flush:bad address ,pbuf[%x,%p]\n", p, sa);
			return -1;
		}
		len = rtp_rd32(KR_SEND_AREA + p);
		if (!len) {
			if (p <= we - 256) {
				printk(KERN_INFO "event rtp flush:bad data[%u,%u],pbuf[%x,%p]\n",
				       count, remaining, p, sa);
				if (!last)
					return 0;
				p += KR_SEND_REC_NEXT(last);
				remaining--;
				continue;
			}
			p = ws;
			len = rtp_rd32(KR_SEND_AREA + p);
			if (!len) {
				printk(KERN_INFO "event rtp flush:data empty[%u,%u],pbuf[%x,%p]\n",
				       count, remaining, p, sa);
				return 0;
			}
		}
		id = rtp_rd32(KR_SEND_AREA + p + 4);
		if (id > KR_MAX_CHAN) {
			printk(KERN_INFO "event rtp flush:bad chanid[%u,%u,%u],pbuf[%x,%p]\n", id,
			       count, remaining, p, sa);
			if (!last)
				return 0;
			p += KR_SEND_REC_NEXT(last);
			remaining--;
			continue;
		}
		if (rtp_log_level > 6)
			printk(KERN_INFO "kestrun: chanid[%u,%u,%u],len=%u,pbuf[%x,%p],buff[%x->%x]\n",
			       id, count, remaining, len, p, sa, ws, we);
		k = &rtpkccb[id];
		if (len >= KR_MAX_PAYLOAD || p + KR_SEND_REC_HDR + len > we) {
			/* Refused: the next record cannot be found past this one. */
			if (kccb_ready(k) && len >= KR_MAX_PAYLOAD)
				k->oversize++;
			printk(KERN_INFO "event rtp flush:bad address ,pbuf[%x,%p]\n", p, sa);
			return -1;
		}
		k->send_len_off = KR_SEND_AREA + p + 8;
		k->send_data_off = KR_SEND_AREA + p + KR_SEND_REC_HDR;
		if (kccb_ready(k)) {
			__rtp_send_count(k, len);
			rtp_wr32(k->send_len_off, 0);
			last = len;
			rtp_wr32(KR_SEND_AREA + p, 0);
			rtp_wr32(KR_SEND_AREA + p + 4, 0);
		}
		p += KR_SEND_REC_NEXT(len);
		remaining--;
	}
	return 0;
}

int event_rtp_flush(u32 count, u32 offset)
{
	int ret;

	spin_lock_bh(&rtp_kccb_lock);
	ret = __event_rtp_flush(count, offset);
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}
