// SPDX-License-Identifier: GPL-2.0
/*
 * kr_txfloor: what the kernel's output path alone costs a sent packet, for the
 * transmit benchmark, and a clock that shows when the benchmark's CPU stood
 * still. Never installed.
 *
 * The floor: one prebuilt packet per channel (Ethernet, IPv4 and UDP headers
 * with their checksums and the payload, all made once), each send a clone of
 * it (a buffer head sharing the data, which the device frees) handed to the
 * device's transmit entry. No payload copy, no header or checksum work, no
 * route or neighbour: what is left is what any sender of such packets pays.
 *   setup (write) "IFNAME CHANNELS SADDR DADDR SPORT DPORT LEN": channel i's
 *         packet from SADDR:SPORT+i to DADDR:DPORT+i with LEN bytes of
 *         payload; "-" frees them (so does the device's removal)
 *   send  (write) N: N packets at once, the channels in turn, in the
 *         writer's context (as kestrun's flush ioctl sends)
 *   rate  (read, write) packets per second from a 10 ms timer on the
 *         writer's CPU, in its softirq (as kestrun's command queue sends);
 *         0 stops it
 *   sent  (read) packets the device took
 * The probe: a 10 ms timer on the CPU that loaded the module, as long as it is
 * loaded.
 *   late_ms (read) the longest time one of its runs started after its due
 *         time since the last read, which starts it again
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/etherdevice.h>
#include <linux/inet.h>
#include <linux/ip.h>
#include <linux/jiffies.h>
#include <linux/math64.h>
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/udp.h>
#include <linux/version.h>
#include <net/checksum.h>
#include <net/ip.h>

#define KR_TICKS_PER_SEC	100
#define KR_MAX_CHANNELS		4096
#define KR_MAX_PAYLOAD		1400

static DEFINE_MUTEX(kr_setup_lock);	/* setup and removal */
static DEFINE_SPINLOCK(kr_lock);	/* the packets while they are sent */
static struct net_device *kr_dev;
static struct sk_buff **kr_pkts;
static u32 kr_npkts, kr_next;
static atomic64_t kr_sent = ATOMIC64_INIT(0);

static struct timer_list kr_rate_timer, kr_probe_timer;
static bool kr_stopping;
static u32 kr_rate;
static unsigned long kr_rate_base, kr_probe_base;
static u64 kr_rate_ticks, kr_rate_done, kr_probe_ticks;
static u32 kr_late_ms;

/* Tick n of a 10 ms timer started at base is due then, whatever the tick rate. */
static unsigned long kr_due(unsigned long base, u64 n)
{
	return base + (unsigned long)div_u64(n * HZ, KR_TICKS_PER_SEC);
}

/* Sends n packets, the channels in turn. */
static void kr_send(u64 n)
{
	spin_lock_bh(&kr_lock);
	for (; n && kr_npkts; n--) {
		struct sk_buff *c = skb_clone(kr_pkts[kr_next], GFP_ATOMIC);

		kr_next = (kr_next + 1) % kr_npkts;
		if (!c)
			break;
		if (dev_queue_xmit(c) == NET_XMIT_SUCCESS)
			atomic64_inc(&kr_sent);
	}
	spin_unlock_bh(&kr_lock);
}

static struct sk_buff *kr_build(struct net_device *dev, __be32 saddr, __be32 daddr, u16 sport,
				u16 dport, u32 len)
{
	struct sk_buff *skb = alloc_skb(LL_RESERVED_SPACE(dev) + sizeof(struct iphdr) +
					sizeof(struct udphdr) + len, GFP_KERNEL);
	struct udphdr *uh;
	struct iphdr *iph;
	struct ethhdr *eth;

	if (!skb)
		return NULL;
	skb_reserve(skb, LL_RESERVED_SPACE(dev) + sizeof(struct iphdr) + sizeof(struct udphdr));
	memset(skb_put(skb, len), 'g', len);
	uh = skb_push(skb, sizeof(*uh));
	skb_reset_transport_header(skb);
	uh->source = htons(sport);
	uh->dest = htons(dport);
	uh->len = htons(sizeof(*uh) + len);
	uh->check = 0;
	uh->check = csum_tcpudp_magic(saddr, daddr, sizeof(*uh) + len, IPPROTO_UDP,
				      csum_partial(uh, sizeof(*uh) + len, 0));
	if (!uh->check)
		uh->check = CSUM_MANGLED_0;
	iph = skb_push(skb, sizeof(*iph));
	skb_reset_network_header(skb);
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->tot_len = htons(sizeof(*iph) + sizeof(*uh) + len);
	iph->saddr = saddr;
	iph->daddr = daddr;
	ip_send_check(iph);
	eth = skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	ether_addr_copy(eth->h_dest, dev->dev_addr);
	ether_addr_copy(eth->h_source, dev->dev_addr);
	eth->h_proto = htons(ETH_P_IP);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = CHECKSUM_NONE;
	return skb;
}

/* Frees the packets and the device (kr_setup_lock held); the rate timer is stopped first. */
static void kr_release(void)
{
	struct sk_buff **pkts;
	u32 i, n;

	WRITE_ONCE(kr_rate, 0);
	del_timer_sync(&kr_rate_timer);
	spin_lock_bh(&kr_lock);
	pkts = kr_pkts;
	n = kr_npkts;
	kr_pkts = NULL;
	kr_npkts = 0;
	kr_next = 0;
	spin_unlock_bh(&kr_lock);
	for (i = 0; i < n; i++)
		kfree_skb(pkts[i]);
	kfree(pkts);
	if (kr_dev)
		dev_put(kr_dev);
	kr_dev = NULL;
}

static int kr_setup_set(const char *val, const struct kernel_param *kp)
{
	char name[IFNAMSIZ], s[16], d[16];
	struct sk_buff **pkts;
	struct net_device *dev;
	__be32 saddr, daddr;
	u32 n, len, i;
	u16 sport, dport;
	int ret = 0;

	mutex_lock(&kr_setup_lock);
	kr_release();
	if (sysfs_streq(val, "-"))
		goto out;
	if (sscanf(val, "%15s %u %15s %15s %hu %hu %u", name, &n, s, d, &sport, &dport, &len) != 7 ||
	    !n || n > KR_MAX_CHANNELS || len > KR_MAX_PAYLOAD || !in4_pton(s, -1, (u8 *)&saddr, -1, NULL) ||
	    !in4_pton(d, -1, (u8 *)&daddr, -1, NULL)) {
		ret = -EINVAL;
		goto out;
	}
	dev = dev_get_by_name(&init_net, name);
	if (!dev) {
		ret = -ENODEV;
		goto out;
	}
	pkts = kcalloc(n, sizeof(*pkts), GFP_KERNEL);
	for (i = 0; pkts && i < n; i++) {
		pkts[i] = kr_build(dev, saddr, daddr, sport + i, dport + i, len);
		if (!pkts[i])
			break;
	}
	if (!pkts || i < n) {
		while (pkts && i--)
			kfree_skb(pkts[i]);
		kfree(pkts);
		dev_put(dev);
		ret = -ENOMEM;
		goto out;
	}
	kr_dev = dev;
	spin_lock_bh(&kr_lock);
	kr_pkts = pkts;
	kr_npkts = n;
	spin_unlock_bh(&kr_lock);
out:
	mutex_unlock(&kr_setup_lock);
	return ret;
}

static int kr_send_set(const char *val, const struct kernel_param *kp)
{
	u32 n;
	int ret = kstrtou32(val, 0, &n);

	if (ret)
		return ret;
	kr_send(n);
	return 0;
}

static void kr_rate_fn(struct timer_list *t)
{
	u32 rate = READ_ONCE(kr_rate);
	u64 want;

	if (!rate)
		return;
	/* Fixed rate: a late run sends for the ticks it missed. */
	while (time_after_eq(jiffies, kr_due(kr_rate_base, kr_rate_ticks)))
		kr_rate_ticks++;
	want = div_u64((u64)rate * kr_rate_ticks, KR_TICKS_PER_SEC);
	kr_send(want - kr_rate_done);
	kr_rate_done = want;
	if (!READ_ONCE(kr_stopping))
		mod_timer(&kr_rate_timer, kr_due(kr_rate_base, kr_rate_ticks));
}

static int kr_rate_set(const char *val, const struct kernel_param *kp)
{
	u32 rate;
	int ret = kstrtou32(val, 0, &rate);

	if (ret)
		return ret;
	mutex_lock(&kr_setup_lock);
	WRITE_ONCE(kr_rate, 0);
	del_timer_sync(&kr_rate_timer);
	if (rate) {
		kr_rate_base = jiffies;
		kr_rate_ticks = 1;
		kr_rate_done = 0;
		WRITE_ONCE(kr_rate, rate);
		/* Armed from here, pinned: it runs on the writer's CPU. */
		mod_timer(&kr_rate_timer, kr_due(kr_rate_base, 1));
	}
	mutex_unlock(&kr_setup_lock);
	return 0;
}

static int kr_rate_get(char *buf, const struct kernel_param *kp)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", READ_ONCE(kr_rate));
}

static int kr_sent_get(char *buf, const struct kernel_param *kp)
{
	return scnprintf(buf, PAGE_SIZE, "%lld\n", (long long)atomic64_read(&kr_sent));
}

static void kr_probe_fn(struct timer_list *t)
{
	unsigned long late = jiffies - kr_due(kr_probe_base, kr_probe_ticks);

	if ((long)late > 0 && jiffies_to_msecs(late) > READ_ONCE(kr_late_ms))
		WRITE_ONCE(kr_late_ms, jiffies_to_msecs(late));
	while (time_after_eq(jiffies, kr_due(kr_probe_base, kr_probe_ticks)))
		kr_probe_ticks++;
	if (!READ_ONCE(kr_stopping))
		mod_timer(&kr_probe_timer, kr_due(kr_probe_base, kr_probe_ticks));
}

static int kr_late_get(char *buf, const struct kernel_param *kp)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", xchg(&kr_late_ms, 0));
}

static const struct kernel_param_ops kr_setup_ops = { .set = kr_setup_set };
static const struct kernel_param_ops kr_send_ops = { .set = kr_send_set };
static const struct kernel_param_ops kr_rate_ops = { .set = kr_rate_set, .get = kr_rate_get };
static const struct kernel_param_ops kr_sent_ops = { .get = kr_sent_get };
static const struct kernel_param_ops kr_late_ops = { .get = kr_late_get };
module_param_cb(setup, &kr_setup_ops, NULL, 0200);
MODULE_PARM_DESC(setup, "IFNAME CHANNELS SADDR DADDR SPORT DPORT LEN, or - to free the packets");
module_param_cb(send, &kr_send_ops, NULL, 0200);
MODULE_PARM_DESC(send, "packets to send at once");
module_param_cb(rate, &kr_rate_ops, NULL, 0644);
MODULE_PARM_DESC(rate, "packets per second from a timer on the writer's CPU, 0 to stop");
module_param_cb(sent, &kr_sent_ops, NULL, 0444);
MODULE_PARM_DESC(sent, "packets the device took");
module_param_cb(late_ms, &kr_late_ops, NULL, 0444);
MODULE_PARM_DESC(late_ms, "the probe's longest lateness since the last read, in ms");

/* The device going away takes the packets with it (they hold it). */
static int kr_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (event == NETDEV_UNREGISTER && dev == READ_ONCE(kr_dev)) {
		mutex_lock(&kr_setup_lock);
		if (dev == kr_dev)
			kr_release();
		mutex_unlock(&kr_setup_lock);
	}
	return NOTIFY_DONE;
}

static struct notifier_block kr_netdev_nb = { .notifier_call = kr_netdev_event };

static int __init kr_txfloor_init(void)
{
	int ret;

	timer_setup(&kr_rate_timer, kr_rate_fn, TIMER_PINNED);
	timer_setup(&kr_probe_timer, kr_probe_fn, TIMER_PINNED);
	ret = register_netdevice_notifier(&kr_netdev_nb);
	if (ret)
		return ret;
	kr_probe_base = jiffies;
	kr_probe_ticks = 1;
	mod_timer(&kr_probe_timer, kr_due(kr_probe_base, 1));
	return 0;
}

static void __exit kr_txfloor_exit(void)
{
	WRITE_ONCE(kr_stopping, true);
	del_timer_sync(&kr_probe_timer);
	unregister_netdevice_notifier(&kr_netdev_nb);
	mutex_lock(&kr_setup_lock);
	kr_release();
	mutex_unlock(&kr_setup_lock);
}

module_init(kr_txfloor_init);
module_exit(kr_txfloor_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kestrun benchmark: transmit floor and standstill probe");
