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
 * The receive path does a bounded amount of work per packet, whatever the
 * application sets and whichever sources send: the rules are indexed by port
 * (the ports split into segments at the rules' ends, each segment holding the
 * first rule of each protocol that covers it, rebuilt when a rule changes),
 * the rate entries and the block entries are hashed by source and port, and
 * the entries to evict are kept at hand (the oldest rate entry that is not
 * limited heads a list of its own; the block entries are sorted by age). The
 * limits the application may set are capped at what these are sized for.
 *
 * rtp_iprule_lock guards the three lists, their indexes and their counts, from
 * ioctl, the receive softirq and the statistics timer alike.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/list.h>
#include <linux/rbtree.h>
#include <linux/jhash.h>
#include <linux/hash.h>
#include <linux/random.h>
#include <linux/sort.h>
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
#define RTP_PKT_HASH_BITS	10	/* 1024 buckets for at most 1000 entries */
#define RTP_IPBLOCK_HASH_BITS	10	/* 1024 buckets for at most RTP_IPBLOCK_CAP entries */

/* A rule is added while the count is not above the limit: one more than the cap fits. */
#define RTP_IPRULE_ROOM		(RTP_IPRULE_CAP + 1)
/* Each rule's range starts a segment and ends before one, beside the segment at port 0. */
#define RTP_RULE_SEGS_MAX	(2 * RTP_IPRULE_ROOM + 1)

enum { RTP_PKT_OTHER = 0, RTP_PKT_UDP = 1, RTP_PKT_TCP = 2, RTP_PKT_TYPES };
/* A segment's match bits: bit t, a rule for packet type t; RTP_SEG_COVERED, any rule at all. */
#define RTP_SEG_COVERED		BIT(RTP_PKT_TYPES)

struct rtp_iprule_ent {
	struct list_head list;
	struct kr_iprule rule;
};

struct rtp_pkt_ent {
	struct list_head list;		/* the table, oldest first */
	struct list_head unlimited;	/* the entries not limited, oldest first */
	struct hlist_node hash;		/* hashed: the oldest entry of its source and port only */
	struct list_head same;		/* the entries of its source and port, oldest first */
	u32 port;
	u32 source;
	u32 count;
	u32 avg;
	u32 index;
	u32 limited;
};

struct rtp_ipblock_ent {
	struct list_head list;
	struct hlist_node hash;		/* by source, port and type */
	struct rb_node by_age;		/* by time, then by list order */
	u64 seq;			/* list order: entries are only ever appended */
	u32 port;
	u32 time;
	u32 source;
	u32 count;
	u32 type;
};

/* The ports from start to the next segment's start, and the first rule of each type there. */
struct rtp_rule_seg {
	u32 limit[RTP_PKT_TYPES];
	u8 match;
};

static u32 rtp_iprule_max = 20;
static u32 rtp_ipblock_max = 20;
static DEFINE_SPINLOCK(rtp_iprule_lock);
static LIST_HEAD(rtp_iprule_list);
static LIST_HEAD(global_pkt_list);
static LIST_HEAD(pkt_unlimited);
static LIST_HEAD(global_ipblock_list);
static struct hlist_head pkt_hash[1 << RTP_PKT_HASH_BITS];
static struct hlist_head ipblock_hash[1 << RTP_IPBLOCK_HASH_BITS];
static struct rb_root_cached ipblock_ages = RB_ROOT_CACHED;
static u64 ipblock_seq;
static u32 rtp_iprule_seed;
static u32 iprule_count;
static u32 pkt_count;
static u32 ipblock_count;

/* The port index: rule_seg_count segments, in order of their first ports. */
static u32 rule_seg_start[RTP_RULE_SEGS_MAX];
static struct rtp_rule_seg rule_seg[RTP_RULE_SEGS_MAX];
static u32 rule_seg_count = 1;
/* Scratch space of the rebuild: the rules' segment spans and the next segment not yet decided. */
static struct rtp_rule_span {
	u16 first, last;
	u32 proto, limit;
} rule_span[RTP_IPRULE_ROOM];
static u16 rule_seg_next[RTP_RULE_SEGS_MAX + 1];

module_param(iprule_count, uint, 0444);
MODULE_PARM_DESC(iprule_count, "IP rules in the list (read-only)");
module_param(pkt_count, uint, 0444);
MODULE_PARM_DESC(pkt_count, "entries of the packet-rate table (read-only)");
module_param(ipblock_count, uint, 0444);
MODULE_PARM_DESC(ipblock_count, "entries of the IP block list (read-only)");
module_param(rtp_iprule_max, uint, 0444);
MODULE_PARM_DESC(rtp_iprule_max, "most IP rules the list takes (the application sets it; at most 1024)");
module_param(rtp_ipblock_max, uint, 0444);
MODULE_PARM_DESC(rtp_ipblock_max, "most entries the IP block list takes (the application sets it; at most 1024)");

static void __rtp_rules_index(void);

static void __rtp_pkt_table_init(void)
{
	lockdep_assert_held(&rtp_iprule_lock);
	INIT_LIST_HEAD(&global_pkt_list);
	INIT_LIST_HEAD(&pkt_unlimited);
	memset(pkt_hash, 0, sizeof(pkt_hash));
	pkt_count = 0;
}

static void __rtp_ipblock_table_init(void)
{
	lockdep_assert_held(&rtp_iprule_lock);
	INIT_LIST_HEAD(&global_ipblock_list);
	memset(ipblock_hash, 0, sizeof(ipblock_hash));
	ipblock_ages = RB_ROOT_CACHED;
	ipblock_count = 0;
}

void rtp_iprule_lists_init(void)
{
	spin_lock_bh(&rtp_iprule_lock);
	/* Sources are chosen by remotes: where they land in the hashes is not. */
	rtp_iprule_seed = get_random_u32();
	INIT_LIST_HEAD(&rtp_iprule_list);
	__rtp_pkt_table_init();
	__rtp_ipblock_table_init();
	iprule_count = 0;
	__rtp_rules_index();
	/* Limits given at load are capped like those set by ioctl. */
	rtp_iprule_max = min_t(u32, rtp_iprule_max, RTP_IPRULE_CAP);
	rtp_ipblock_max = min_t(u32, rtp_ipblock_max, RTP_IPBLOCK_CAP);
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
	__rtp_rules_index();
	__rtp_pkt_table_init();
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
	__rtp_ipblock_table_init();
	spin_unlock_bh(&rtp_iprule_lock);
	list_for_each_entry_safe(b, bn, &blocks, list)
		kfree(b);
}

/* The ports a rule covers, within the 16 bits of a port; false when none. */
static bool rtp_rule_span(const struct kr_iprule *r, u32 *lo, u32 *hi)
{
	if (r->port_lo > U16_MAX || r->port_hi < r->port_lo)
		return false;
	*lo = r->port_lo;
	*hi = min_t(u32, r->port_hi, U16_MAX);
	return true;
}

/* The segment of the port index that holds port. */
static u32 __rtp_rule_seg_of(u32 port)
{
	u32 lo = 0, hi = rule_seg_count - 1;

	while (lo < hi) {
		u32 mid = (lo + hi + 1) / 2;

		if (rule_seg_start[mid] <= port)
			lo = mid;
		else
			hi = mid - 1;
	}
	return lo;
}

static int rtp_cmp_u32(const void *a, const void *b)
{
	u32 x = *(const u32 *)a, y = *(const u32 *)b;

	return x < y ? -1 : x > y;
}

/* The first segment from s on that is not decided yet (rule_seg_count when none). */
static u32 rtp_seg_undecided(u32 s)
{
	while (rule_seg_next[s] != s) {
		rule_seg_next[s] = rule_seg_next[rule_seg_next[s]];
		s = rule_seg_next[s];
	}
	return s;
}

/*
 * Rebuilds the port index from the rules. For each packet type, and for rules
 * of any protocol, the rules are taken in list order and each decides the
 * segments of its range that no earlier rule decided: every segment is
 * written once per pass, so a rebuild costs the rules and the segments, not
 * their product.
 */
static void __rtp_rules_index(void)
{
	struct rtp_iprule_ent *r;
	u32 i, n = 0, pts = 0, lo, hi, pass, s;

	lockdep_assert_held(&rtp_iprule_lock);
	rule_seg_start[pts++] = 0;
	list_for_each_entry(r, &rtp_iprule_list, list) {
		if (n == RTP_IPRULE_ROOM)
			break;	/* the additions keep within it */
		if (!rtp_rule_span(&r->rule, &lo, &hi))
			continue;
		rule_seg_start[pts++] = lo;
		if (hi < U16_MAX)
			rule_seg_start[pts++] = hi + 1;
		rule_span[n].first = lo;
		rule_span[n].last = hi;
		rule_span[n].proto = r->rule.proto;
		rule_span[n].limit = r->rule.limit;
		n++;
	}
	sort(rule_seg_start, pts, sizeof(rule_seg_start[0]), rtp_cmp_u32, NULL);
	rule_seg_count = 1;
	for (i = 1; i < pts; i++)
		if (rule_seg_start[i] != rule_seg_start[rule_seg_count - 1])
			rule_seg_start[rule_seg_count++] = rule_seg_start[i];
	memset(rule_seg, 0, rule_seg_count * sizeof(rule_seg[0]));
	for (i = 0; i < n; i++) {
		rule_span[i].first = __rtp_rule_seg_of(rule_span[i].first);
		rule_span[i].last = __rtp_rule_seg_of(rule_span[i].last);
	}
	for (pass = 0; pass <= RTP_PKT_TYPES; pass++) {
		for (s = 0; s <= rule_seg_count; s++)
			rule_seg_next[s] = s;
		for (i = 0; i < n; i++) {
			const struct rtp_rule_span *sp = &rule_span[i];

			/* Pass RTP_PKT_TYPES: any rule covers; pass t: a rule of any protocol or of t. */
			if (pass < RTP_PKT_TYPES && sp->proto && sp->proto != pass)
				continue;
			for (s = rtp_seg_undecided(sp->first); s <= sp->last;
			     s = rtp_seg_undecided(s + 1)) {
				if (pass < RTP_PKT_TYPES) {
					rule_seg[s].match |= BIT(pass);
					rule_seg[s].limit[pass] = sp->limit;
				} else {
					rule_seg[s].match |= RTP_SEG_COVERED;
				}
				rule_seg_next[s] = s + 1;
			}
		}
	}
}

/* The limits the application sets, capped at what the rule index and the block hash are sized for. */
void rtp_iprule_set_max(u32 max)
{
	WRITE_ONCE(rtp_iprule_max, min_t(u32, max, RTP_IPRULE_CAP));
	RTP_DBG(6, "set rtp_iprule_max=%u.\n", READ_ONCE(rtp_iprule_max));
}

void rtp_ipblock_set_max(u32 max)
{
	WRITE_ONCE(rtp_ipblock_max, min_t(u32, max, RTP_IPBLOCK_CAP));
	RTP_DBG(6, "set rtp_ipblock_max=%u.\n", READ_ONCE(rtp_ipblock_max));
}

int rtp_iprule_kparam_add(const void __user *arg)
{
	struct rtp_iprule_ent *ent, *r, *rn;
	struct kr_iprule rule;
	LIST_HEAD(gone);

	if (copy_from_user(&rule, arg, sizeof(rule)))
		return -EFAULT;
	ent = rule.port_lo ? kmalloc(sizeof(*ent), GFP_KERNEL) : NULL;
	spin_lock_bh(&rtp_iprule_lock);
	if (iprule_count > READ_ONCE(rtp_iprule_max)) {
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
				__rtp_rules_index();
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
			list_move(&r->list, &gone);
			iprule_count--;
		}
	}
	ent->rule = rule;
	list_add_tail(&ent->list, &rtp_iprule_list);
	iprule_count++;
	__rtp_rules_index();
	spin_unlock_bh(&rtp_iprule_lock);
	list_for_each_entry_safe(r, rn, &gone, list)
		kfree(r);
	return 0;
}

bool rtp_iprule_active(void)
{
	return !list_empty(&rtp_iprule_list);
}

static struct hlist_head *rtp_pkt_bucket(u32 source, u32 port)
{
	return &pkt_hash[hash_32(jhash_2words(source, port, rtp_iprule_seed), RTP_PKT_HASH_BITS)];
}

/* The oldest packet-rate entry of the source and port. */
static struct rtp_pkt_ent *__rtp_pkt_find(u32 source, u32 port)
{
	struct rtp_pkt_ent *p;

	lockdep_assert_held(&rtp_iprule_lock);
	hlist_for_each_entry(p, rtp_pkt_bucket(source, port), hash)
		if (p->source == source && p->port == port)
			return p;
	return NULL;
}

/* Takes an entry out of the table and its indexes; the next of its source and port is hashed. */
static void __rtp_pkt_unlink(struct rtp_pkt_ent *p)
{
	lockdep_assert_held(&rtp_iprule_lock);
	list_del(&p->list);
	if (!p->limited)
		list_del(&p->unlimited);
	if (!hlist_unhashed(&p->hash)) {
		if (!list_empty(&p->same))
			hlist_add_before(&list_first_entry(&p->same, struct rtp_pkt_ent, same)->hash,
					 &p->hash);
		hlist_del_init(&p->hash);
	}
	list_del(&p->same);
	pkt_count--;
}

/*
 * A new packet-rate entry for a source and a protected port (the caller has
 * checked that a rule covers it). Only a packet that is going to be counted
 * makes room in a full table, so that traffic to other ports cannot push the
 * entries of the counted sources out; the entry pushed out is reused.
 */
static void __pkt_list_add(u32 source, u32 port)
{
	struct rtp_pkt_ent *p = NULL, *first;

	lockdep_assert_held(&rtp_iprule_lock);
	if (pkt_count >= RTP_PKT_LIST_MAX && !list_empty(&global_pkt_list)) {
		p = list_first_entry_or_null(&pkt_unlimited, struct rtp_pkt_ent, unlimited);
		if (!p)
			p = list_first_entry(&global_pkt_list, struct rtp_pkt_ent, list);
		__rtp_pkt_unlink(p);
	}
	if (!p)
		p = kmalloc(sizeof(*p), GFP_ATOMIC);
	if (!p)
		return;
	*p = (struct rtp_pkt_ent){ .port = port, .source = source, .count = 1 };
	INIT_HLIST_NODE(&p->hash);
	first = __rtp_pkt_find(source, port);
	if (first) {
		list_add_tail(&p->same, &first->same);
	} else {
		INIT_LIST_HEAD(&p->same);
		hlist_add_head(&p->hash, rtp_pkt_bucket(source, port));
	}
	list_add_tail(&p->list, &global_pkt_list);
	list_add_tail(&p->unlimited, &pkt_unlimited);
	pkt_count++;
}

static struct hlist_head *rtp_ipblock_bucket(u32 source, u32 port, u32 type)
{
	return &ipblock_hash[hash_32(jhash_3words(source, port, type, rtp_iprule_seed),
				     RTP_IPBLOCK_HASH_BITS)];
}

/* Files a block entry by its time, equal times in list order. */
static void __rtp_ipblock_age_insert(struct rtp_ipblock_ent *b)
{
	struct rb_node **link = &ipblock_ages.rb_root.rb_node, *parent = NULL;
	bool leftmost = true;

	lockdep_assert_held(&rtp_iprule_lock);
	while (*link) {
		struct rtp_ipblock_ent *e = rb_entry(*link, struct rtp_ipblock_ent, by_age);

		parent = *link;
		if (b->time < e->time || (b->time == e->time && b->seq < e->seq)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&b->by_age, parent, link);
	rb_insert_color_cached(&b->by_age, &ipblock_ages, leftmost);
}

static void __rtp_ipblock_unlink(struct rtp_ipblock_ent *b)
{
	lockdep_assert_held(&rtp_iprule_lock);
	list_del(&b->list);
	hlist_del(&b->hash);
	rb_erase_cached(&b->by_age, &ipblock_ages);
	ipblock_count--;
}

/* Evicts the oldest block entry (the first of equally old ones). */
static void __rtp_ipblock_evict(void)
{
	struct rb_node *first = rb_first_cached(&ipblock_ages);
	struct rtp_ipblock_ent *oldest;

	lockdep_assert_held(&rtp_iprule_lock);
	if (!first)
		return;
	oldest = rb_entry(first, struct rtp_ipblock_ent, by_age);
	__rtp_ipblock_unlink(oldest);
	kfree(oldest);
}

/* A source over its limit: blocked, or its block refreshed. True when the block is new. */
static bool __rtp_ipblock_add(u32 source, u32 port, u32 type, u32 avg)
{
	u32 now = (u32)ktime_get_real_seconds();
	struct hlist_head *bucket = rtp_ipblock_bucket(source, port, type);
	struct rtp_ipblock_ent *b;

	lockdep_assert_held(&rtp_iprule_lock);
	hlist_for_each_entry(b, bucket, hash) {
		if (b->source == source && b->port == port && b->type == type) {
			b->count = avg;
			rb_erase_cached(&b->by_age, &ipblock_ages);
			b->time = now;
			__rtp_ipblock_age_insert(b);
			return false;
		}
	}
	if (ipblock_count >= READ_ONCE(rtp_ipblock_max))
		__rtp_ipblock_evict();
	b = kmalloc(sizeof(*b), GFP_ATOMIC);
	if (!b)
		return false;
	*b = (struct rtp_ipblock_ent){ .seq = ipblock_seq++, .port = port, .time = now,
				       .source = source, .count = avg, .type = type };
	list_add_tail(&b->list, &global_ipblock_list);
	hlist_add_head(&b->hash, bucket);
	__rtp_ipblock_age_insert(b);
	ipblock_count++;
	return true;
}

/*
 * The rate limiter for a validated IPv4 packet (source in network order,
 * destination port and protocol). True: the packet is refused. The first rule
 * in list order that covers the port and takes the packet's protocol decides
 * by the oldest entry of the source and port; without one, or without such an
 * entry, a new entry is made (when a rule of any protocol covers the port).
 */
bool rtp_iprule_kparam_lookup(u32 saddr, u16 dport, u8 proto)
{
	u32 type = proto == IPPROTO_TCP ? RTP_PKT_TCP : proto == IPPROTO_UDP ? RTP_PKT_UDP : RTP_PKT_OTHER;
	const struct rtp_rule_seg *seg;
	struct rtp_pkt_ent *pcnt;
	bool signal;

	spin_lock_bh(&rtp_iprule_lock);
	seg = &rule_seg[__rtp_rule_seg_of(dport)];
	if (!(seg->match & RTP_SEG_COVERED)) {
		spin_unlock_bh(&rtp_iprule_lock);
		return false;
	}
	pcnt = __rtp_pkt_find(saddr, dport);
	if (!pcnt || !(seg->match & BIT(type))) {
		__pkt_list_add(saddr, dport);
		spin_unlock_bh(&rtp_iprule_lock);
		return false;
	}
	if (pcnt->avg < seg->limit[type]) {
		pcnt->count++;
		spin_unlock_bh(&rtp_iprule_lock);
		return false;
	}
	RTP_DBG(6, "--limit--pcnt->avg_count = %u--\n", pcnt->avg);
	if (!pcnt->limited) {
		pcnt->limited = 1;
		list_del(&pcnt->unlimited);
	}
	signal = __rtp_ipblock_add(saddr, dport, type, pcnt->avg);
	spin_unlock_bh(&rtp_iprule_lock);
	if (signal)
		kill_fasync(&rtp_state.warn_async, SIGIO, POLL_IN);
	return true;
}

/* Once a second: each 5-second window gives the entries that are not limited their average. */
void rtp_pkt_list_age(void)
{
	struct rtp_pkt_ent *p;

	spin_lock_bh(&rtp_iprule_lock);
	list_for_each_entry(p, &pkt_unlimited, unlimited) {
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

/* Deletes the block entry at position pos (from 1); its source may send again. */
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
	__rtp_ipblock_unlink(found);
	/*
	 * The rate entries of the block's source at its port or a lower one start
	 * counting again, not limited; the list of entries not limited is rebuilt
	 * in table order.
	 */
	INIT_LIST_HEAD(&pkt_unlimited);
	list_for_each_entry(p, &global_pkt_list, list) {
		if (p->source == found->source && p->port <= found->port) {
			p->count = 0;
			p->avg = 0;
			p->limited = 0;
		}
		if (!p->limited)
			list_add_tail(&p->unlimited, &pkt_unlimited);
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
