// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: routing. Resolves a channel's route once and prepares its UDP and IP
 * header templates, so that a send only fills in lengths and checksums.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/netdevice.h>
#include <linux/inetdevice.h>
#include <linux/in.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>

#include "rtp_common.h"
#include "rtp_chan.h"
#include "rtp_route.h"


/* Route and templates go together; the caller holds rtp_kccb_lock. */
void __rtp_free_route(struct kccb *k)
{
	// Works on a channel that was never routed, since kfree and dst_release accept NULL, and
	// clearing the pointers makes a second call harmless. KR_CCB_ROUTED is left as it is.
	lockdep_assert_held(&rtp_kccb_lock);
	kfree(k->udp_tmpl);
	k->udp_tmpl = NULL;
	kfree(k->ip_tmpl);
	k->ip_tmpl = NULL;
	kfree(k->ip6_tmpl);
	k->ip6_tmpl = NULL;
	dst_release(k->dst);
	k->dst = NULL;
}

static __be32 getIfaddr(const char *name)
{
	struct net_device *dev;
	struct in_device *in_dev;
	const struct in_ifaddr *ifa;
	__be32 addr = 0;

	RTP_DBG(6, "%s get wan dev:%s\n", __func__, name);
	dev = dev_get_by_name(&init_net, name);
	if (!dev)
		return 0;
	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (in_dev) {
		in_dev_for_each_ifa_rcu(ifa, in_dev) {
			// An interface can carry several addresses; the first one labelled exactly like the
			// device is taken, so an alias such as eth0:1 is passed over. Without a match the
			// result stays 0.
			if (!strcmp(ifa->ifa_label, name)) {
				addr = ifa->ifa_local;
				break;
			}
		}
	}
	rcu_read_unlock();
	RTP_DBG(6, "%s WAN_DEV=%s, IP_ADDR=%x\n", __func__, name, (__force u32)addr);
	dev_put(dev);
	return addr;
}

// Returns 0 for an unknown name. Real indexes start at 1, so __rtp_reroute can read 0 as "not
// bound".
int getIfidx(const char *name)
{
	struct net_device *dev = dev_get_by_name(&init_net, name);
	int idx;

	if (!dev)
		return 0;
	idx = dev->ifindex;
	dev_put(dev);
	return idx;
}

int rtp_route_bind(const char *name)
{
	int idx = name[0] ? getIfidx(name) : 0;

	spin_lock_bh(&rtp_kccb_lock);
	strscpy(rtp_state.bind_if, name, sizeof(rtp_state.bind_if));
	rtp_state.bind_ifidx = idx;
	spin_unlock_bh(&rtp_kccb_lock);
	return idx;
}

static void rtp_route_log(const char *what, const struct kccb *k, u32 id)
{
	rtp_trace(KERN_CRIT "%s:chanid:[%u],bound_dev_if:%u,V4[saddr:%x, daddr:%x],V6[%pI6c,%pI6c],gw:%x,sport:%u,dport:%u,tos:%u,flags:%u,ipv6 flags:%u\n",
		  what, id, k->ccb.bound_dev_if, k->ccb.saddr, k->ccb.daddr, k->ccb.saddr6.byte,
		  k->ccb.daddr6.byte, k->ccb.gateway, k->ccb.sport, k->ccb.dport,
		  k->ccb.tos, k->ccb.flags, k->ipv6);
}

static struct dst_entry *rtp_lookup_v4(struct kccb *k, u32 id, int *err)
{
	struct flowi4 fl4;
	struct rtable *rt;

	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_oif = k->ccb.bound_dev_if;
	fl4.flowi4_tos = (u8)k->ccb.tos;
	fl4.flowi4_proto = IPPROTO_UDP;
	fl4.saddr = (__force __be32)k->ccb.saddr;
	fl4.daddr = (__force __be32)k->ccb.daddr;
	fl4.fl4_sport = htons(k->ccb.sport);
	fl4.fl4_dport = htons(k->ccb.dport);
	rt = ip_route_output_key(&init_net, &fl4);
	if (IS_ERR(rt)) {
		*err = PTR_ERR(rt);
		printk_ratelimited(KERN_CRIT "rtp_reroute: ip_route_connect returns %d,chanid:%u, saddr:%x, daddr:%x\n",
				   *err, id, k->ccb.saddr, k->ccb.daddr);
		return NULL;
	}
	return &rt->dst;
}

static struct dst_entry *rtp_lookup_v6(struct kccb *k, int *err)
{
	const u32 *s = (const u32 *)k->ccb.saddr6.byte;
	const u32 *d = (const u32 *)k->ccb.daddr6.byte;
	struct dst_entry *dst;
	struct flowi6 fl6;

	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_oif = k->ccb.bound_dev_if;
	fl6.flowi6_proto = IPPROTO_UDP;
	memcpy(&fl6.daddr, k->ccb.daddr6.byte, sizeof(fl6.daddr));
	memcpy(&fl6.saddr, k->ccb.saddr6.byte, sizeof(fl6.saddr));
	fl6.flowlabel = (__force __be32)(u32)k->ccb.tos;
	fl6.fl6_sport = htons(k->ccb.sport);
	fl6.fl6_dport = htons(k->ccb.dport);
	dst = ip6_route_output(&init_net, NULL, &fl6);
	if (!dst) {
		printk_ratelimited(KERN_CRIT "ip6 route error,src addr[%x:%x:%x:%x],dst addr[%x:%x:%x:%x],dst flag:%x\n",
				   s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3], 0xFFFFFFFFu);
		*err = -1;
		return NULL;
	}
	if (dst->error) {
		*err = dst->error;
		printk_ratelimited(KERN_CRIT "ip6 route error %d\n", *err);
		dst_release(dst);
		return NULL;
	}
	RTP_DBG(3, "Src addr[%x:%x:%x:%x],dst addr[%x:%x:%x:%x],dst flag:%x\n",
		s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3], dst->flags);
	return dst;
}

static void rtp_fill_udp(struct udphdr *uh, const struct kccb *k)
{
	memset(uh, 0, sizeof(*uh));
	uh->source = htons(k->ccb.sport);
	uh->dest = htons(k->ccb.dport);
}

static void rtp_fill_ipv4(struct iphdr *iph, const struct kccb *k, __be32 saddr)
{
	// Total length, identification and checksum stay 0 in the template. A header length of 5 words
	// means 20 bytes, without options.
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = (u8)k->ccb.tos;
	iph->frag_off = htons(IP_DF);
	iph->ttl = 128;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = saddr;
	iph->daddr = (__force __be32)k->ccb.daddr;
}

static void rtp_fill_ipv6(struct ipv6hdr *ip6h, const struct kccb *k)
{
	u8 tos = (u8)k->ccb.tos;
	u8 *b = (u8 *)ip6h;

	memset(ip6h, 0, sizeof(*ip6h));
	// The traffic class straddles two bytes, after the version nibble: a tos of 0xB8 gives 0x6B
	// and 0x80. The flow label stays 0.
	b[0] = 0x60 | (tos >> 4);
	b[1] = (tos & 0x0F) << 4;
	ip6h->nexthdr = IPPROTO_UDP;
	ip6h->hop_limit = 64;
	memcpy(&ip6h->saddr, k->ccb.saddr6.byte, sizeof(ip6h->saddr));
	memcpy(&ip6h->daddr, k->ccb.daddr6.byte, sizeof(ip6h->daddr));
}

int __rtp_reroute(u32 id)
{
	struct dst_entry *dst;
	struct kccb *k;
	int err = 0;

	lockdep_assert_held(&rtp_kccb_lock);
	if (id > KR_MAX_CHAN)
		return -EINVAL;
	k = &rtp_kccb[id];
	if (rtp_state.log_level > 5)
		rtp_route_log("rtp_reroute begin", k, id);
	if (k->ccb.saddr == (__force u32)htonl(INADDR_LOOPBACK))
		k->ccb.saddr = 0;
	if (rtp_state.bind_ifidx)
		k->ccb.bound_dev_if = rtp_state.bind_ifidx;

	dst = k->ipv6 ? rtp_lookup_v6(k, &err) : rtp_lookup_v4(k, id, &err);
	if (!dst)
		return err;
	/* Nothing outside rtp_kccb_lock holds the old route; the packets sent hold their own. */
	dst_release(k->dst);
	k->dst = dst;

	kfree(k->udp_tmpl);
	k->udp_tmpl = kmalloc(sizeof(*k->udp_tmpl), GFP_ATOMIC);
	if (!k->udp_tmpl)
		return -ENOMEM;
	rtp_fill_udp(k->udp_tmpl, k);
	kfree(k->ip_tmpl);
	k->ip_tmpl = NULL;
	kfree(k->ip6_tmpl);
	k->ip6_tmpl = NULL;

	if (k->ipv6) {
		k->ip6_tmpl = kmalloc(sizeof(*k->ip6_tmpl), GFP_ATOMIC);
		if (!k->ip6_tmpl)
			goto nomem;
		rtp_fill_ipv6(k->ip6_tmpl, k);
	} else {
		__be32 saddr = (__force __be32)k->ccb.saddr;

		k->ip_tmpl = kmalloc(sizeof(*k->ip_tmpl), GFP_ATOMIC);
		if (!k->ip_tmpl)
			goto nomem;
		if (!saddr) {
			saddr = getIfaddr(dst->dev->name);
			if (saddr)
				k->ccb.saddr = (__force u32)saddr;
		}
		rtp_fill_ipv4(k->ip_tmpl, k, saddr);
	}

	k->ccb.flags |= KR_CCB_ROUTED;
	if (rtp_state.log_level > 5)
		rtp_trace(KERN_CRIT "rtp_reroute:chanid:[%u],bound_dev_if:%u,V4[saddr:%x, daddr:%x],V6[%pI6c,%pI6c],gw:%x,sport:%u,dport:%u,tos:%u,flags:%u,ipv6 flags:%u,dst cache:%p,ip cache:%p,udp cache:%p\n",
			  id, k->ccb.bound_dev_if, k->ccb.saddr, k->ccb.daddr, k->ccb.saddr6.byte,
			  k->ccb.daddr6.byte, k->ccb.gateway, k->ccb.sport, k->ccb.dport,
			  k->ccb.tos, k->ccb.flags, k->ipv6, k->dst,
			  k->ipv6 ? (void *)k->ip6_tmpl : (void *)k->ip_tmpl, k->udp_tmpl);
	return 0;

nomem:
	kfree(k->udp_tmpl);
	k->udp_tmpl = NULL;
	return -ENOMEM;
}

int rtp_reroute(u32 id)
{
	int ret;

	// The lock does not nest: code already holding it must call __rtp_reroute directly.
	spin_lock_bh(&rtp_kccb_lock);
	ret = __rtp_reroute(id);
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}
