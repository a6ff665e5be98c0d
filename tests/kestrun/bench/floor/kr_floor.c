// SPDX-License-Identifier: GPL-2.0
/*
 * kr_floor: what the kernel costs to bring a received packet to kestrun, for
 * the receive benchmark. kestrun's own per-CPU backlog poll and the same hook
 * entry hand every packet to a classifier that takes each UDP packet over IPv4
 * or IPv6 and frees it at once, counting it; everything else goes back to the
 * kernel as kestrun hands it back. Loaded instead of kestrun, never beside it.
 *
 * "taken" (module parameter, read-only): the UDP packets freed so far.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/percpu.h>
#include <linux/skbuff.h>
#include <net/ip.h>
#include <net/ipv6.h>

/* kestrun's backlog poll and hook entry as they are, with the hot-plug handling. */
#include "rtp_backlog.c"

static DEFINE_PER_CPU(u64, kr_floor_taken);

static int kr_floor_taken_get(char *buf, const struct kernel_param *kp)
{
	u64 sum = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		sum += READ_ONCE(per_cpu(kr_floor_taken, cpu));
	return scnprintf(buf, PAGE_SIZE, "%llu\n", sum);
}

static const struct kernel_param_ops kr_floor_taken_ops = {
	.get = kr_floor_taken_get,
};
module_param_cb(taken, &kr_floor_taken_ops, NULL, 0444);
MODULE_PARM_DESC(taken, "UDP packets taken and freed");

/* The IP protocol of an IPv4 or IPv6 packet (data at the network header), or -1. */
static int kr_floor_proto(struct sk_buff *skb)
{
	if (skb->protocol == htons(ETH_P_IP)) {
		if (!pskb_may_pull(skb, sizeof(struct iphdr)))
			return -1;
		return ip_hdr(skb)->protocol;
	}
	if (skb->protocol == htons(ETH_P_IPV6)) {
		if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
			return -1;
		return ipv6_hdr(skb)->nexthdr;
	}
	return -1;
}

/* As kestrun's classifier: 0 when taken, else the packet goes back to the kernel. */
int rtp_receive_skb(struct sk_buff *skb, struct sk_buff **capture)
{
	if (skb_shared(skb) || kr_floor_proto(skb) != IPPROTO_UDP)
		return 1;
	this_cpu_inc(kr_floor_taken);
	consume_skb(skb);
	return 0;
}

static int __init kr_floor_init(void)
{
	int ret;

	/* The hook module is kestrun's: it must not be serving kestrun now. */
	if (READ_ONCE(rtp_process))
		return -EBUSY;
	ret = rtp_backlog_install();
	if (ret)
		return ret;
	WRITE_ONCE(rtp_process, rtp_receive_process);
	WRITE_ONCE(rtp_accel_stat, 1);
	return 0;
}

static void __exit kr_floor_exit(void)
{
	WRITE_ONCE(rtp_accel_stat, 0);
	WRITE_ONCE(rtp_process, NULL);
	synchronize_net();
	rtp_backlog_restore();
}

module_init(kr_floor_init);
module_exit(kr_floor_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Receive floor of the kestrun benchmark: frees every UDP packet");
