// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the per-CPU receive-backlog poll. Packets queued by netif_rx() (the
 * loopback device, veth and most virtual devices) meet the classifier before
 * the kernel's protocol handlers; what it hands back goes on into the kernel.
 *
 * The module replaces the poll function of the backlog NAPI instance of every
 * possible CPU at load and puts the saved one back at unload.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/percpu.h>
#include <linux/skbuff.h>
#include <net/net_namespace.h>

#include "kestrun_priv.h"

#define RTP_BACKLOG_WEIGHT	64

typedef int (*rtp_poll_fn)(struct napi_struct *napi, int budget);

/* One save slot per possible CPU, whatever their number. */
static DEFINE_PER_CPU(rtp_poll_fn, rtp_saved_poll);
DEFINE_PER_CPU(int, rtp_backlog_busy);

/* The queues of the backlog are guarded as the kernel guards them. */
static void rtp_backlog_lock(struct softnet_data *sd)
{
	if (IS_ENABLED(CONFIG_RPS))
		spin_lock_irq(&sd->input_pkt_queue.lock);
	else
		local_irq_disable();
}

static void rtp_backlog_unlock(struct softnet_data *sd)
{
	if (IS_ENABLED(CONFIG_RPS))
		spin_unlock_irq(&sd->input_pkt_queue.lock);
	else
		local_irq_enable();
}

/*
 * Hands a packet to the kernel's receive path as the kernel's own backlog poll
 * does (steering and generic XDP ran when it was queued). The hook entry sees
 * it on this CPU meanwhile and lets it pass.
 */
static void rtp_backlog_pass(struct sk_buff *skb)
{
	__this_cpu_write(rtp_backlog_busy, 1);
	netif_receive_skb_core(skb);
	__this_cpu_write(rtp_backlog_busy, 0);
}

static int rtp_process_backlog(struct napi_struct *napi, int budget)
{
	struct softnet_data *sd = container_of(napi, struct softnet_data, backlog);
	bool again = true;
	int work = 0;

	napi->weight = RTP_BACKLOG_WEIGHT;
	while (again) {
		struct sk_buff *skb;

		while ((skb = __skb_dequeue(&sd->process_queue))) {
			struct sk_buff *copy = NULL;

			/*
			 * The backlog serves every namespace; the module's channels and
			 * hook are those of the initial one.
			 */
			if (!skb->dev || !net_eq(dev_net(skb->dev), &init_net))
				rtp_backlog_pass(skb);
			else if (rtp_receive_skb(skb, &copy))
				rtp_backlog_pass(skb);
			else if (copy)
				rtp_backlog_pass(copy);
			input_queue_head_incr(sd);
			if (++work >= budget)
				return work;
		}

		rtp_backlog_lock(sd);
		if (skb_queue_empty(&sd->input_pkt_queue)) {
			/* Only this CPU runs its backlog: a plain write completes it. */
			napi->state = 0;
			again = false;
		} else {
			skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
		}
		rtp_backlog_unlock(sd);
	}
	return work;
}

int rtp_backlog_install(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct napi_struct *napi = &per_cpu(softnet_data, cpu).backlog;

		per_cpu(rtp_saved_poll, cpu) = READ_ONCE(napi->poll);
		WRITE_ONCE(napi->poll, rtp_process_backlog);
		printk(KERN_WARNING "kestrun: NET_RX_SOFTIRQ(%d) is replaced!\n", cpu);
	}
	return 0;
}

/* Once this returns no CPU runs the module's poll any more. */
void rtp_backlog_restore(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct napi_struct *napi = &per_cpu(softnet_data, cpu).backlog;
		rtp_poll_fn saved = per_cpu(rtp_saved_poll, cpu);

		if (!saved)
			continue;
		WRITE_ONCE(napi->poll, saved);
		per_cpu(rtp_saved_poll, cpu) = NULL;
		printk(KERN_WARNING "kestrun: NET_RX_SOFTIRQ(%d) is restored!\n", cpu);
	}
	synchronize_net();
}
