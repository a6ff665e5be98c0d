// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: IP rules, the packet-rate table and the IP block list.
 *
 * A rule protects a port range: every source sending to it is counted in the
 * packet-rate table, which the statistics timer ages in 5-second windows. A
 * source whose average reaches the rule's limit is blocked: its packets are
 * refused, it is listed in the block list (SIGIO tells the application), and
 * only deleting the block entry lets it through again.
 *
 * rtp_iprule_lock guards the three lists and their counts, from ioctl, the
 * receive softirq and the statistics timer alike.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include <linux/timekeeping.h>
#include <linux/in.h>

#include "rtp_common.h"
#include "rtp_dev.h"
#include "rtp_iprule.h"

#define RTP_PKT_LIST_MAX	1000
#define RTP_AGE_WINDOW		5	/* seconds of one averaging window */

enum { RTP_PKT_OTHER = 0, RTP_PKT_UDP = 1, RTP_PKT_TCP = 2 };

struct rtp_iprule_ent {
	struct list_head list;
	struct kr_iprule rule;
};

struct rtp_pkt_ent {
	struct list_head list;
	u32 port;
	u32 source;
	u32 count;
	u32 avg;
	u32 index;
	u32 limited;
};

struct rtp_ipblock_ent {
	struct list_head list;
	u32 port;
	u32 time;
	u32 source;
	u32 count;
	u32 type;
};

u32 rtp_iprule_max = 20;
u32 rtp_ipblock_max = 20;
static DEFINE_SPINLOCK(rtp_iprule_lock);
static LIST_HEAD(rtp_iprule_list);
static LIST_HEAD(global_pkt_list);
static LIST_HEAD(global_ipblock_list);
static u32 iprule_count;
static u32 pkt_count;
static u32 ipblock_count;
/* The block entry last chosen for eviction. */
static u32 tm_min, ip_min, port_min;

module_param(iprule_count, uint, 0444);
MODULE_PARM_DESC(iprule_count, "IP rules in the list (read-only)");
module_param(pkt_count, uint, 0444);
MODULE_PARM_DESC(pkt_count, "entries of the packet-rate table (read-only)");
module_param(ipblock_count, uint, 0444);
MODULE_PARM_DESC(ipblock_count, "entries of the IP block list (read-only)");
module_param(rtp_iprule_max, uint, 0444);
MODULE_PARM_DESC(rtp_iprule_max, "most IP rules the list takes (set by the application's ioctl)");
module_param(rtp_ipblock_max, uint, 0444);
MODULE_PARM_DESC(rtp_ipblock_max, "most entries the IP block list takes (set by the application's ioctl)");

void rtp_iprule_lists_init(void)
{
	spin_lock_bh(&rtp_iprule_lock);
	INIT_LIST_HEAD(&rtp_iprule_list);
	INIT_LIST_HEAD(&global_pkt_list);
	INIT_LIST_HEAD(&global_ipblock_list);
	iprule_count = 0;
	pkt_count = 0;
	ipblock_count = 0;
	spin_unlock_bh(&rtp_iprule_lock);
}

/* Rules and packet-rate entries go with the application; blocks stay. */
void rtp_iprule_free_all(void)
{
	struct rtp_iprule_ent *r, *rn;
	struct rtp_pkt_ent *p, *pn;
	LIST_HEAD(rules);
	LIST_HEAD(pkts);

	spin_lock_bh(&rtp_iprule_lock);
	list_splice_init(&rtp_iprule_list, &rules);
	list_splice_init(&global_pkt_list, &pkts);
	iprule_count = 0;
	pkt_count = 0;
	spin_unlock_bh(&rtp_iprule_lock);
	list_for_each_entry_safe(r, rn, &rules, list)
		kfree(r);
	list_for_each_entry_safe(p, pn, &pkts, list)
		kfree(p);
}

void rtp_ipblock_free_all(void)
{
	struct rtp_ipblock_ent *b, *bn;
	LIST_HEAD(blocks);

	spin_lock_bh(&rtp_iprule_lock);
	list_splice_init(&global_ipblock_list, &blocks);
	ipblock_count = 0;
	spin_unlock_bh(&rtp_iprule_lock);
	list_for_each_entry_safe(b, bn, &blocks, list)
		kfree(b);
}

int rtp_iprule_kparam_add(const void __user *arg)
{
	struct rtp_iprule_ent *ent, *r, *rn;
	struct kr_iprule rule;

	if (copy_from_user(&rule, arg, sizeof(rule)))
		return -EFAULT;
	ent = rule.port_lo ? kmalloc(sizeof(*ent), GFP_KERNEL) : NULL;
	spin_lock_bh(&rtp_iprule_lock);
	if (iprule_count > rtp_iprule_max) {
		spin_unlock_bh(&rtp_iprule_lock);
		RTP_DBG(6, "iprule:%u is too much\n", iprule_count);
		kfree(ent);
		return 0;
	}
	RTP_DBG(6, "index=%u,port1=%u,port2=%u,type=%u,count=%u\n", rule.index, rule.port_lo,
		rule.port_hi, rule.proto, rule.limit);
	if (!rule.port_lo) {
		/* Only a rule that exists is removed and uncounted. */
		list_for_each_entry(r, &rtp_iprule_list, list) {
			if (r->rule.index == rule.index) {
				list_del(&r->list);
				iprule_count--;
				spin_unlock_bh(&rtp_iprule_lock);
				kfree(r);
				return 0;
			}
		}
		spin_unlock_bh(&rtp_iprule_lock);
		return 0;
	}
	if (!ent) {
		spin_unlock_bh(&rtp_iprule_lock);
		return 0;
	}
	if (!rule.port_hi)
		rule.port_hi = rule.port_lo;
	list_for_each_entry_safe(r, rn, &rtp_iprule_list, list) {
		if (r->rule.index == rule.index) {
			list_del(&r->list);
			iprule_count--;
			kfree(r);
		}
	}
	ent->rule = rule;
	list_add_tail(&ent->list, &rtp_iprule_list);
	iprule_count++;
	spin_unlock_bh(&rtp_iprule_lock);
	return 0;
}

bool rtp_iprule_active(void)
{
	return !list_empty(&rtp_iprule_list);
}

static bool rtp_rule_has_port(const struct kr_iprule *r, u32 port)
{
	return port >= r->port_lo && port <= r->port_hi;
}

static bool __rtp_port_protected(u32 port)
{
	struct rtp_iprule_ent *r;

	lockdep_assert_held(&rtp_iprule_lock);
	list_for_each_entry(r, &rtp_iprule_list, list)
		if (rtp_rule_has_port(&r->rule, port))
			return true;
	return false;
}

static struct rtp_pkt_ent *__rtp_pkt_find(u32 source, u32 port)
{
	struct rtp_pkt_ent *p;

	lockdep_assert_held(&rtp_iprule_lock);
	list_for_each_entry(p, &global_pkt_list, list)
		if (p->source == source && p->port == port)
			return p;
	return NULL;
}

/*
 * A new packet-rate entry for a source and a protected port. Only a packet
 * that is going to be counted makes room in a full table, so that traffic to
 * other ports cannot push the entries of the counted sources out.
 */
static void __pkt_list_add(u32 source, u32 port)
{
	struct rtp_pkt_ent *p, *victim = NULL;

	lockdep_assert_held(&rtp_iprule_lock);
	if (!__rtp_port_protected(port))
		return;
	if (pkt_count >= RTP_PKT_LIST_MAX && !list_empty(&global_pkt_list)) {
		list_for_each_entry(p, &global_pkt_list, list) {
			if (!p->limited) {
				victim = p;
				break;
			}
		}
		if (!victim)
			victim = list_first_entry(&global_pkt_list, struct rtp_pkt_ent, list);
		list_del(&victim->list);
		pkt_count--;
		kfree(victim);
	}
	p = kzalloc(sizeof(*p), GFP_ATOMIC);
	if (!p)
		return;
	p->port = port;
	p->source = source;
	p->count = 1;
	list_add_tail(&p->list, &global_pkt_list);
	pkt_count++;
}

/* Evicts the oldest block entry (the first of equally old ones). */
static void __rtp_ipblock_evict(void)
{
	struct rtp_ipblock_ent *b, *oldest = NULL;

	lockdep_assert_held(&rtp_iprule_lock);
	list_for_each_entry(b, &global_ipblock_list, list)
		if (!oldest || b->time < oldest->time)
			oldest = b;
	if (!oldest)
		return;
	tm_min = oldest->time;
	ip_min = oldest->source;
	port_min = oldest->port;
	list_del(&oldest->list);
	ipblock_count--;
	kfree(oldest);
	tm_min = 0;
	ip_min = 0;
	port_min = 0;
}

/* A source over its limit: blocked, or its block refreshed. True when the block is new. */
static bool __rtp_ipblock_add(u32 source, u32 port, u32 type, u32 avg)
{
	u32 now = (u32)ktime_get_real_seconds();
	struct rtp_ipblock_ent *b;

	lockdep_assert_held(&rtp_iprule_lock);
	list_for_each_entry(b, &global_ipblock_list, list) {
		if (b->source == source && b->port == port && b->type == type) {
			b->count = avg;
			b->time = now;
			return false;
		}
	}
	if (ipblock_count >= rtp_ipblock_max)
		__rtp_ipblock_evict();
	b = kmalloc(sizeof(*b), GFP_ATOMIC);
	if (!b)
		return false;
	*b = (struct rtp_ipblock_ent){ .port = port, .time = now, .source = source,
				       .count = avg, .type = type };
	list_add_tail(&b->list, &global_ipblock_list);
	ipblock_count++;
	return true;
}

/*
 * The rate limiter for a validated IPv4 packet (source in network order,
 * destination port and protocol). True: the packet is refused.
 */
bool rtp_iprule_kparam_lookup(u32 saddr, u16 dport, u8 proto)
{
	u32 type = proto == IPPROTO_TCP ? RTP_PKT_TCP : proto == IPPROTO_UDP ? RTP_PKT_UDP : RTP_PKT_OTHER;
	struct rtp_pkt_ent *pcnt = NULL;
	struct rtp_iprule_ent *r;
	bool signal = false;

	spin_lock_bh(&rtp_iprule_lock);
	list_for_each_entry(r, &rtp_iprule_list, list) {
		if (!rtp_rule_has_port(&r->rule, dport))
			continue;
		pcnt = __rtp_pkt_find(saddr, dport);
		if (!pcnt || (r->rule.proto && r->rule.proto != type)) {
			pcnt = NULL;
			continue;
		}
		if (pcnt->avg < r->rule.limit) {
			pcnt->count++;
			spin_unlock_bh(&rtp_iprule_lock);
			return false;
		}
		break;
	}
	if (!pcnt) {
		__pkt_list_add(saddr, dport);
		spin_unlock_bh(&rtp_iprule_lock);
		return false;
	}
	RTP_DBG(6, "--limit--pcnt->avg_count = %u--\n", pcnt->avg);
	pcnt->limited = 1;
	signal = __rtp_ipblock_add(saddr, dport, type, pcnt->avg);
	spin_unlock_bh(&rtp_iprule_lock);
	if (signal)
		kill_fasync(&warn_async, SIGIO, POLL_IN);
	return true;
}

/* Once a second: each 5-second window gives the entries that are not limited their average. */
void rtp_pkt_list_age(void)
{
	struct rtp_pkt_ent *p;

	spin_lock_bh(&rtp_iprule_lock);
	list_for_each_entry(p, &global_pkt_list, list) {
		if (p->limited)
			continue;
		if (p->index >= RTP_AGE_WINDOW - 1) {
			p->avg = p->count / RTP_AGE_WINDOW;
			p->count = 0;
			p->index = 0;
		} else {
			p->index++;
		}
		RTP_DBG(6, "---pcnt->avg_count = %u | pcnt->count = %u | pcnt->index = %u---\n",
			p->avg, p->count, p->index);
	}
	spin_unlock_bh(&rtp_iprule_lock);
}

/* Deletes the block entry at position pos (from 1) and clears its source's rate entries. */
int ipblock_list_del(u32 pos)
{
	struct rtp_ipblock_ent *b, *found = NULL;
	struct rtp_pkt_ent *p;
	u32 i = 0;

	spin_lock_bh(&rtp_iprule_lock);
	list_for_each_entry(b, &global_ipblock_list, list) {
		if (++i == pos) {
			found = b;
			break;
		}
	}
	if (!found) {
		spin_unlock_bh(&rtp_iprule_lock);
		return 0;
	}
	list_del(&found->list);
	ipblock_count--;
	tm_min = 0;
	ip_min = 0;
	port_min = 0;
	list_for_each_entry(p, &global_pkt_list, list) {
		if (p->source == found->source && p->port <= found->port) {
			p->count = 0;
			p->avg = 0;
			p->limited = 0;
		}
	}
	spin_unlock_bh(&rtp_iprule_lock);
	kfree(found);
	return 0;
}

int rtp_ipblock_show(struct seq_file *m, void *v)
{
	struct rtp_ipblock_ent *b;

	spin_lock_bh(&rtp_iprule_lock);
	if (list_empty(&global_ipblock_list))
		seq_putc(m, '\n');
	list_for_each_entry(b, &global_ipblock_list, list) {
		const u8 *a = (const u8 *)&b->source;

		seq_printf(m, "%u %ld %u.%u.%u.%u %u %u \n", b->port, (long)b->time, a[0], a[1], a[2],
			   a[3], b->count, b->type);
	}
	spin_unlock_bh(&rtp_iprule_lock);
	return 0;
}
