// SPDX-License-Identifier: GPL-2.0
/*
 * rtp_process / rtp_accel_stat / rtp_capture for a stock kernel: the
 * symbols live here and a netfilter pre-routing hook hands every received
 * IPv4 and IPv6 packet of the initial namespace to rtp_process.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6.h>
#include <net/net_namespace.h>

#include "rtp_hook.h"

int (*rtp_process)(struct sk_buff *skb);
EXPORT_SYMBOL_GPL(rtp_process);

int rtp_accel_stat;
EXPORT_SYMBOL_GPL(rtp_accel_stat);

int rtp_capture;
EXPORT_SYMBOL_GPL(rtp_capture);

/* Runs under rcu_read_lock() in the receive softirq. */
static unsigned int rtp_hook_in(void *priv, struct sk_buff *skb,
				const struct nf_hook_state *state)
{
	int (*process)(struct sk_buff *skb);

	if (!READ_ONCE(rtp_accel_stat))
		return NF_ACCEPT;
	process = READ_ONCE(rtp_process);
	if (!process)
		return NF_ACCEPT;
	/* The receive entry expects the data at the network header. */
	if (unlikely(skb_network_offset(skb) != 0))
		return NF_ACCEPT;
	if (process(skb) == 0)
		return NF_STOLEN;
	return NF_ACCEPT;
}

static const struct nf_hook_ops rtp_hook_ops[] = {
	{
		.hook = rtp_hook_in,
		.pf = NFPROTO_IPV4,
		.hooknum = NF_INET_PRE_ROUTING,
		.priority = NF_IP_PRI_FIRST,
	},
#if IS_ENABLED(CONFIG_IPV6)
	{
		.hook = rtp_hook_in,
		.pf = NFPROTO_IPV6,
		.hooknum = NF_INET_PRE_ROUTING,
		.priority = NF_IP6_PRI_FIRST,
	},
#endif
};

static int __init rtp_hook_init(void)
{
	int ret;

	ret = nf_register_net_hooks(&init_net, rtp_hook_ops,
				    ARRAY_SIZE(rtp_hook_ops));
	if (ret) {
		pr_warn("kestrun_hook: netfilter registration failed, result %d\n",
			ret);
		return ret;
	}
	pr_info("kestrun_hook: receive hooks registered\n");
	return 0;
}

static void __exit rtp_hook_exit(void)
{
	/* Waits for running hook invocations before the code goes away. */
	nf_unregister_net_hooks(&init_net, rtp_hook_ops,
				ARRAY_SIZE(rtp_hook_ops));
	pr_info("kestrun_hook: receive hooks removed\n");
}

module_init(rtp_hook_init);
module_exit(rtp_hook_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Receive hook symbols for the kestrun RTP accelerator");
