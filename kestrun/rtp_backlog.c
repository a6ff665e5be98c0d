// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the two entries of the receive path, which hand packets to the
 * classifier (rtp_recv.c): the kernel hook's entry and the per-CPU
 * receive-backlog poll. Packets queued by netif_rx() (the loopback device,
 * veth and most virtual devices) meet the classifier in the poll, before the
 * kernel's protocol handlers; what it hands back goes on into the kernel, and
 * the hook's entry lets it pass once ("handed back").
 *
 * The module saves the poll function of the backlog NAPI instance of every
 * possible CPU at load and puts its own in place on every CPU that is up, and
 * on each CPU that comes up later before it runs. A CPU that goes down gets
 * the saved poll back once it is dead, before the kernel takes its backlog
 * over: the kernel hands a dead CPU's scheduled backlog to a live CPU unless
 * its poll is the kernel's own, and only the owning CPU may run that poll;
 * a scheduled mark on its backlog that no CPU will act on any more is cleared.
 * Unload puts the saved poll back everywhere.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/atomic.h>
#include <linux/cpu.h>
#include <linux/cpuhotplug.h>
#include <linux/cpumask.h>
#include <linux/moduleparam.h>
#include <linux/netdevice.h>
#include <linux/percpu.h>
#include <linux/skbuff.h>
#include <linux/smp.h>
#include <net/net_namespace.h>

#include "rtp_common.h"
#include "rtp_backlog.h"
#include "rtp_recv.h"

#define RTP_BACKLOG_WEIGHT	64

typedef int (*rtp_poll_fn)(struct napi_struct *napi, int budget);

/* One save slot per possible CPU, whatever their number. */
static DEFINE_PER_CPU(rtp_poll_fn, rtp_saved_poll);
/* The packet this CPU's backlog poll is handing to the kernel, until its first hook pass. */
static DEFINE_PER_CPU(const struct sk_buff *, rtp_backlog_skb);

static int rtp_process_backlog(struct napi_struct *napi, int budget);

/*
 * Read-only views for diagnosis: the CPUs whose backlog the module's poll
 * serves, and how often it ran for the backlog of another CPU than the one it
 * ran on (which only the CPU owning a backlog may do).
 */
static atomic_t rtp_backlog_foreign = ATOMIC_INIT(0);

static int rtp_backlog_cpus_get(char *buf, const struct kernel_param *kp)
{
	cpumask_var_t cpus;
	int cpu, len;

	if (!zalloc_cpumask_var(&cpus, GFP_KERNEL))
		return -ENOMEM;
	for_each_possible_cpu(cpu)
		if (READ_ONCE(per_cpu(softnet_data, cpu).backlog.poll) == rtp_process_backlog)
			cpumask_set_cpu(cpu, cpus);
	len = scnprintf(buf, PAGE_SIZE, "%*pbl\n", cpumask_pr_args(cpus));
	free_cpumask_var(cpus);
	return len;
}

static const struct kernel_param_ops rtp_backlog_cpus_ops = {
	.get = rtp_backlog_cpus_get,
};
module_param_cb(rtp_backlog_cpus, &rtp_backlog_cpus_ops, NULL, 0444);
MODULE_PARM_DESC(rtp_backlog_cpus, "CPUs whose receive backlog the module polls");

static int rtp_backlog_foreign_get(char *buf, const struct kernel_param *kp)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", atomic_read(&rtp_backlog_foreign));
}

static const struct kernel_param_ops rtp_backlog_foreign_ops = {
	.get = rtp_backlog_foreign_get,
};
module_param_cb(rtp_backlog_foreign, &rtp_backlog_foreign_ops, NULL, 0444);
MODULE_PARM_DESC(rtp_backlog_foreign, "backlog polls run for another CPU's backlog");

/*
 * True for the packet this CPU's backlog poll hands back, on its first pass
 * through the hook: it was classified already. Only once: the same packet
 * coming through pre-routing again (decrypted by IPsec in place) is a new
 * packet to the classifier.
 */
static bool rtp_backlog_handed_back(const struct sk_buff *skb)
{
	if (likely(this_cpu_read(rtp_backlog_skb) != skb))
		return false;
	this_cpu_write(rtp_backlog_skb, NULL);
	return true;
}

/*
 * The entry of the kernel hook: the data is at the network header. A packet the
 * module's backlog poll hands back to the kernel was classified already and
 * passes untouched.
 */
int rtp_receive_process(struct sk_buff *skb)
{
	BUILD_BUG_ON(sizeof(struct rtp_rx_cb) > sizeof_field(struct sk_buff, cb));
	if (!READ_ONCE(rtp_accel_stat) || rtp_backlog_handed_back(skb))
		return 1;
	return rtp_receive_skb(skb, NULL) ? 1 : 0;
}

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
 * As the kernel's own poll does first: the interrupts owed to other CPUs
 * whose backlogs this CPU has queued packets to (receive packet steering) go
 * out now rather than at the end of the softirq.
 */
static void rtp_backlog_send_ipis(struct softnet_data *sd)
{
#ifdef CONFIG_RPS
	struct softnet_data *remsd;

	if (!READ_ONCE(sd->rps_ipi_list))
		return;
	local_irq_disable();
	remsd = sd->rps_ipi_list;
	sd->rps_ipi_list = NULL;
	local_irq_enable();
	while (remsd) {
		struct softnet_data *next = remsd->rps_ipi_next;

		if (cpu_online(remsd->cpu))
			smp_call_function_single_async(remsd->cpu, &remsd->csd);
		remsd = next;
	}
#endif
}

/*
 * Hands one packet to the kernel through the kernel's own backlog poll, with a
 * budget of one: it is received exactly as the kernel receives a backlog
 * packet (under RCU, emergency-reserve packets apart, steering and generic XDP
 * done when it was queued) and counted off the queue head. The hook entry lets
 * it pass once meanwhile.
 */
static void rtp_backlog_pass(struct softnet_data *sd, struct napi_struct *napi,
			     struct sk_buff *skb)
{
	rtp_poll_fn poll = __this_cpu_read(rtp_saved_poll);

	__this_cpu_write(rtp_backlog_skb, skb);
	if (likely(poll)) {
		__skb_queue_head(&sd->process_queue, skb);
		poll(napi, 1);
	} else {
		netif_receive_skb_core(skb);
		input_queue_head_incr(sd);
	}
	__this_cpu_write(rtp_backlog_skb, NULL);
}

static int rtp_process_backlog(struct napi_struct *napi, int budget)
{
	struct softnet_data *sd = container_of(napi, struct softnet_data, backlog);
	bool again = true;
	int work = 0;

	if (unlikely(sd != this_cpu_ptr(&softnet_data)))
		atomic_inc(&rtp_backlog_foreign);
	rtp_backlog_send_ipis(sd);
	while (again) {
		struct sk_buff *skb;

		while ((skb = __skb_dequeue(&sd->process_queue))) {
			struct sk_buff *copy = NULL;

			/*
			 * The backlog serves every namespace; the module's channels and
			 * hook are those of the initial one. A packet taken counts off the
			 * queue head here, or through its capture copy.
			 */
			if (!skb->dev || !net_eq(dev_net(skb->dev), &init_net) ||
			    rtp_receive_skb(skb, &copy))
				rtp_backlog_pass(sd, napi, skb);
			else if (copy)
				rtp_backlog_pass(sd, napi, copy);
			else
				input_queue_head_incr(sd);
			if (++work >= budget)
				goto out;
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
out:
	/* The kernel's poll sets its own weight each time it runs. */
	napi->weight = RTP_BACKLOG_WEIGHT;
	return work;
}

/*
 * Hotplug callbacks of the preparing stage: on a CPU's way up they run before
 * it runs anything, on its way down after it died and before the kernel's own
 * dead-CPU handling of its network queues, which comes later in the teardown
 * order on every kernel the module builds for.
 */
static int rtp_backlog_cpu_up(unsigned int cpu)
{
	WRITE_ONCE(per_cpu(softnet_data, cpu).backlog.poll, rtp_process_backlog);
	return 0;
}

#ifdef CONFIG_RPS
/*
 * On every CPU that is up, with interrupts off as the owner edits it: the dead
 * CPU's backlog leaves the list of interrupts this CPU still owes.
 */
static void rtp_backlog_drop_ipi(void *info)
{
	struct softnet_data **link = &this_cpu_ptr(&softnet_data)->rps_ipi_list;
	const struct softnet_data *dead = info;

	while (*link) {
		if (*link == dead)
			*link = dead->rps_ipi_next;
		else
			link = &(*link)->rps_ipi_next;
	}
}

/*
 * Whether a dead CPU's backlog is on its poll list, which nothing changes
 * until the kernel's dead-CPU handling empties it.
 */
static bool rtp_backlog_listed(struct softnet_data *sd)
{
	struct napi_struct *napi;

	list_for_each_entry(napi, &sd->poll_list, poll_list)
		if (napi == &sd->backlog)
			return true;
	return false;
}

/*
 * A CPU that queues a packet to another CPU's backlog (receive packet
 * steering) marks that backlog scheduled and sends the interrupt that puts it
 * on its owner's poll list later, at the end of its own softirq, which under
 * load waits in ksoftirqd. If the owner goes down meanwhile, the interrupt is
 * not sent, and the kernel's dead-CPU handling resets only a backlog that is
 * on the dead CPU's poll list: the mark stays, and once the CPU is up again
 * its backlog is never polled (every packet queued there stays until the CPU
 * goes down again). Once no CPU owes the interrupt any more (taken off the
 * lists that still hold it, and a grace period for the lists being sent from
 * softirqs right now), the mark belongs to nobody and is cleared.
 */
static void rtp_backlog_unmark(unsigned int cpu)
{
	struct softnet_data *sd = &per_cpu(softnet_data, cpu);

	if (!test_bit(NAPI_STATE_SCHED, &sd->backlog.state) || rtp_backlog_listed(sd))
		return;
	on_each_cpu(rtp_backlog_drop_ipi, sd, 1);
	synchronize_rcu();
	sd->backlog.state = 0;
}
#else
static void rtp_backlog_unmark(unsigned int cpu)
{
}
#endif

static int rtp_backlog_cpu_down(unsigned int cpu)
{
	WRITE_ONCE(per_cpu(softnet_data, cpu).backlog.poll, per_cpu(rtp_saved_poll, cpu));
	return 0;
}

static int rtp_backlog_cpu_dead(unsigned int cpu)
{
	rtp_backlog_cpu_down(cpu);
	rtp_backlog_unmark(cpu);
	return 0;
}

static enum cpuhp_state rtp_backlog_state;

static void rtp_backlog_forget(void)
{
	int cpu;

	/* A poll still running hands its packets on through the saved poll. */
	synchronize_net();
	for_each_possible_cpu(cpu)
		per_cpu(rtp_saved_poll, cpu) = NULL;
}

/*
 * Under the hotplug lock no CPU is on its way up or down: the CPUs that are up
 * get the module's poll here, the others when they come up. The callbacks are
 * run here rather than by the hotplug state's set-up, which on 5.10 runs none
 * for a state of the preparing stage. Fails only when the kernel has no
 * hotplug state left.
 */
int rtp_backlog_install(void)
{
	int cpu, ret;

	cpus_read_lock();
	for_each_possible_cpu(cpu)
		per_cpu(rtp_saved_poll, cpu) = READ_ONCE(per_cpu(softnet_data, cpu).backlog.poll);
	ret = cpuhp_setup_state_nocalls_cpuslocked(CPUHP_BP_PREPARE_DYN, "net/kestrun:backlog",
						   rtp_backlog_cpu_up, rtp_backlog_cpu_dead);
	if (ret >= 0) {
		rtp_backlog_state = ret;
		for_each_online_cpu(cpu)
			rtp_backlog_cpu_up(cpu);
	}
	cpus_read_unlock();
	if (ret < 0) {
		rtp_backlog_forget();
		return ret;
	}
	for_each_possible_cpu(cpu)
		printk(KERN_WARNING "kestrun: NET_RX_SOFTIRQ(%d) is replaced!\n", cpu);
	return 0;
}

/*
 * The CPUs that are up get the saved poll back under the hotplug lock; the
 * others have it since they went down. Once this returns no CPU runs the
 * module's poll any more.
 */
void rtp_backlog_restore(void)
{
	int cpu;

	cpus_read_lock();
	cpuhp_remove_state_nocalls_cpuslocked(rtp_backlog_state);
	for_each_online_cpu(cpu)
		rtp_backlog_cpu_down(cpu);
	cpus_read_unlock();
	for_each_possible_cpu(cpu)
		printk(KERN_WARNING "kestrun: NET_RX_SOFTIRQ(%d) is restored!\n", cpu);
	rtp_backlog_forget();
}
