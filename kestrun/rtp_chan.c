// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the channel table and the operations on its channels. 1025
 * channel records, the active list (most recently opened first) and the port
 * hash (local port mod 1025, newest first).
 *
 * Invariant, kept under rtp_kccb_lock: a channel is on the active list and in
 * the bucket of its current local port exactly when its flags bit 0 is set.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/string.h>

#include "rtp_common.h"
#include "rtp_clock.h"
#include "rtp_chan.h"
#include "rtp_route.h"

DEFINE_SPINLOCK(rtp_kccb_lock);
struct kccb rtp_kccb[KR_NUM_CHAN];
LIST_HEAD(rtp_active_list);
struct hlist_head rtp_sport_hash_table[KR_HASH_SIZE];
static bool rtp_selfcheck;
static bool rtp_kccb_links_ready;

module_param_named(rtp_channels, rtp_state.counters.rtp_channels, int, 0444);
MODULE_PARM_DESC(rtp_channels, "open RTP channels, ids below 512 (read-only)");
module_param_named(rtcp_channels, rtp_state.counters.rtcp_channels, int, 0444);
MODULE_PARM_DESC(rtcp_channels, "open RTCP channels, ids from 512 (read-only)");
module_param_named(rtp_open_count, rtp_state.counters.open_count, uint, 0444);
MODULE_PARM_DESC(rtp_open_count, "channel opens since load (read-only)");
module_param_named(rtp_close_count, rtp_state.counters.close_count, uint, 0444);
MODULE_PARM_DESC(rtp_close_count, "channel closes since load (read-only)");
module_param_named(reopen_channels, rtp_state.counters.reopen_channels, uint, 0444);
MODULE_PARM_DESC(reopen_channels, "opens of channels that were already open (read-only)");
module_param_named(testid, rtp_state.testid, byte, 0644);
MODULE_PARM_DESC(testid, "channel id whose counters the next close logs once (0: none)");
module_param(rtp_selfcheck, bool, 0644);
MODULE_PARM_DESC(rtp_selfcheck, "verify the channel table's lists after every change");

static struct hlist_head *rtp_bucket(u16 port)
{
	// Ports 1025 apart share a bucket: 5000 and 6025 both give 900. A bucket hit is therefore no
	// match until the port itself is compared.
	return &rtp_sport_hash_table[port % KR_HASH_SIZE];
}

// Resets the bucket heads only, not the records' hash links, so it must run while no channel is
// open; an open one would drop out of its bucket yet stay on the active list.
void rtp_kccb_hash_init(void)
{
	u32 i;

	spin_lock_bh(&rtp_kccb_lock);
	for (i = 0; i < KR_HASH_SIZE; i++)
		INIT_HLIST_HEAD(&rtp_sport_hash_table[i]);
	spin_unlock_bh(&rtp_kccb_lock);
}

/* Drop what a record owns: route, templates and queued packets. */
static void __rtp_kccb_drop(struct kccb *k)
{
	lockdep_assert_held(&rtp_kccb_lock);
	__rtp_free_route(k);
	__skb_queue_purge(&k->rxq);
}

static void __rtp_kccb_reset(struct kccb *k, u32 id)
{
	lockdep_assert_held(&rtp_kccb_lock);
	__rtp_kccb_drop(k);
	// The two memsets skip everything from active up to qlimit: zeroing the list links or the
	// queue head would undo their one-time initialisation.
	memset((u8 *)k, 0, offsetof(struct kccb, active));
	memset((u8 *)k + offsetof(struct kccb, qlimit), 0, sizeof(*k) - offsetof(struct kccb, qlimit));
	k->ccb.chan_id = id;
	k->send_len_off = KR_SLOT_OFFSET(id) + KR_SLOT_LEN;
	k->send_data_off = KR_SLOT_OFFSET(id) + KR_SLOT_DATA;
	k->qlimit = RTP_QLIMIT_DEFAULT;
}

void rtp_kccb_init(void)
{
	u32 id;

	spin_lock_bh(&rtp_kccb_lock);
	if (!rtp_kccb_links_ready) {
		for (id = 0; id < KR_NUM_CHAN; id++) {
			INIT_LIST_HEAD(&rtp_kccb[id].active);
			INIT_HLIST_NODE(&rtp_kccb[id].hash);
			skb_queue_head_init(&rtp_kccb[id].rxq);
		}
		rtp_kccb_links_ready = true;
	}
	__rtp_close_all();
	for (id = 0; id < KR_NUM_CHAN; id++)
		__rtp_kccb_reset(&rtp_kccb[id], id);
	INIT_LIST_HEAD(&rtp_active_list);
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);
}

void __rtp_close_all(void)
{
	u32 id;

	lockdep_assert_held(&rtp_kccb_lock);
	for (id = 0; id < KR_NUM_CHAN; id++)
		__rtp_close_chan(id);
}

void rtp_kccb_release(void)
{
	spin_lock_bh(&rtp_kccb_lock);
	__rtp_close_all();
	/* Every channel closed has left the list; nothing is left to unlink. */
	WARN_ON(!list_empty(&rtp_active_list));
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);
}

/* The open-channel counts start again from 0 when the application lets the device go. */
void rtp_chan_counts_reset(void)
{
	spin_lock_bh(&rtp_kccb_lock);
	rtp_state.counters.rtp_channels = 0;
	rtp_state.counters.rtcp_channels = 0;
	rtp_state.counters.reopen_channels = 0;
	spin_unlock_bh(&rtp_kccb_lock);
}

/* The next close of channel id logs its counters once (0: none). */
void rtp_chan_watch(u8 id)
{
	WRITE_ONCE(rtp_state.testid, id);
}

void rtp_kccb_exit(void)
{
	u32 id;

	spin_lock_bh(&rtp_kccb_lock);
	__rtp_close_all();
	for (id = 0; id < KR_NUM_CHAN; id++)
		__rtp_kccb_drop(&rtp_kccb[id]);
	spin_unlock_bh(&rtp_kccb_lock);
}

/* Checks the table invariant; a broken one is a kernel warning. */
void __rtp_kccb_check(void)
{
	struct kccb *k;
	u32 id, on_list = 0, open = 0;

	lockdep_assert_held(&rtp_kccb_lock);
	if (!READ_ONCE(rtp_selfcheck))
		return;
	list_for_each_entry(k, &rtp_active_list, active) {
		WARN(!(k->ccb.flags & KR_CCB_OPEN), "kestrun: closed channel %u on the active list\n",
		     k->ccb.chan_id);
		if (++on_list > KR_NUM_CHAN)
			break;
	}
	for (id = 0; id < KR_NUM_CHAN; id++) {
		struct kccb *h;
		bool found = false;

		k = &rtp_kccb[id];
		WARN(k->ccb.chan_id != id, "kestrun: record %u carries id %u\n", id, k->ccb.chan_id);
		if (!(k->ccb.flags & KR_CCB_OPEN)) {
			WARN(!list_empty(&k->active) || !hlist_unhashed(&k->hash),
			     "kestrun: closed channel %u still linked\n", id);
			continue;
		}
		open++;
		hlist_for_each_entry(h, rtp_bucket(k->ccb.sport), hash)
			if (h == k)
				found = true;
		WARN(!found, "kestrun: channel %u not in the bucket of port %u\n", id, k->ccb.sport);
		WARN(list_empty(&k->active), "kestrun: open channel %u off the active list\n", id);
	}
	WARN(on_list != open, "kestrun: %u channels on the active list, %u open\n", on_list, open);
}

int __rtp_close_chan(u32 id)
{
	struct kccb *k;

	lockdep_assert_held(&rtp_kccb_lock);
	if (id > KR_MAX_CHAN)
		return -EINVAL;
	k = &rtp_kccb[id];
	if (!(k->ccb.flags & KR_CCB_OPEN))
		return 0;
	if (rtp_state.log_level > 5)
		rtp_trace(KERN_INFO "rtp close:chanid:[%u]\n", id);
	__rtp_kccb_drop(k);
	if (rtp_state.testid && rtp_state.testid == id) {
		printk_ratelimited(KERN_CRIT "rtp chan id:%u,rx ok:%u,tx ok:%u,tx err:%u,tx drop:%u\n",
				   id, k->collected, k->sent, k->tx_err, k->oversize);
		rtp_state.testid = 0;
	}
	if (!hlist_unhashed(&k->hash))
		hlist_del_init(&k->hash);
	if (list_empty(&k->active))
		printk_ratelimited(KERN_WARNING "kestrun:try to remove an kccb-%u not on active list!\n",
				   id);
	else
		list_del_init(&k->active);
	k->ccb.flags = 0;
	if (id < KR_RTCP_FIRST) {
		if (rtp_state.counters.rtp_channels > 0)
			rtp_state.counters.rtp_channels--;
	} else if (rtp_state.counters.rtcp_channels > 0) {
		rtp_state.counters.rtcp_channels--;
	}
	rtp_state.counters.close_count++;
	if (rtp_state.log_level > 5)
		rtp_trace(KERN_CRIT "rtp_close_chan: %u closed,total:%u,V4[saddr:%x, daddr:%x],V6[%pI6c,%pI6c],sport:%u,dport:%u,send total:%u,recv total:%u.\n",
			  id, rtp_state.counters.close_count, k->ccb.saddr, k->ccb.daddr, k->ccb.saddr6.byte,
			  k->ccb.daddr6.byte, k->ccb.sport, k->ccb.dport, k->sent, k->collected);
	return 0;
}

int __rtp_open_chan(const struct ccb *blk)
{
	u32 id = blk->chan_id;
	struct kccb *k;
	u32 now;
	int i, ret;

	lockdep_assert_held(&rtp_kccb_lock);
	if (id > KR_MAX_CHAN)
		return -EINVAL;
	RTP_DBG(3, "channel %u flag in ccb %u.\n", id, blk->flags);
	k = &rtp_kccb[id];
	now = rtp_clock_ms();
	if (k->ccb.flags & KR_CCB_OPEN) {
		/* The age is a difference of the 32-bit clock: right across its wrap. */
		u32 age = now - k->open_ms;

		rtp_state.counters.reopen_channels++;
		k->reopen++;
		if (age >= RTP_REOPEN_LIMIT_MS)
			return -EBUSY;
		printk_ratelimited(KERN_CRIT "rtp_open_chan: %u was opened %u seconds,V4[saddr:%x, daddr:%x],V6[%pI6c,%pI6c],sport:%u,dport:%u,reopen count:%u.\n",
				   id, age / 1000, k->ccb.saddr, k->ccb.daddr, k->ccb.saddr6.byte,
				   k->ccb.daddr6.byte, k->ccb.sport, k->ccb.dport, k->reopen);
		__rtp_close_chan(id);
	}
	k->open_time = now / 1000;
	k->open_ms = now;

	memcpy(&k->ccb, blk, KR_CCB_V4_SIZE);
	k->ccb.chan_id = id;
	/* Bit 0 comes from linking the channel, bit 1 from routing it. */
	k->ccb.flags &= ~(KR_CCB_OPEN | KR_CCB_ROUTED);
	if (blk->daddr) {
		k->ipv6 = 0;
		RTP_DBG(3, "Rtp open chan %u, flag %u ,copy ccb size %u\n", id, k->ccb.flags,
			KR_CCB_V4_SIZE);
	} else {
		for (i = 0; i < 8; i++) {
			k->ccb.saddr6.group[i] = (__force u16)htons(blk->saddr6.group[i]);
			k->ccb.daddr6.group[i] = (__force u16)htons(blk->daddr6.group[i]);
		}
		if (!k->ccb.daddr6.group[0] && !k->ccb.daddr6.group[1]) {
			printk_ratelimited(KERN_CRIT "chanid:[%u] kccb ipv6 daddr error:%pI6c\n", id,
					   k->ccb.daddr6.byte);
			return -1;
		}
		RTP_DBG(3, "chanid:[%u] kccb ipv6 daddr:%pI6c\n", id, k->ccb.daddr6.byte);
		RTP_DBG(3, "Rtp open chan %u flag %u ,copy ipv6 ccb size %u\n", id, k->ccb.flags,
			KR_CCB_SIZE);
		k->ipv6 = 1;
	}
	k->fwd_chan = 0;
	k->mismatch = 0;
	if (rtp_state.log_level > 5)
		rtp_trace(KERN_CRIT "rtp open:chanid:[%u],bound_dev_if:%u,V4[saddr:%x, daddr:%x],V6[%pI6c,%pI6c],gw:%x,sport:%u,dport:%u,tos:%u,flags:%u,ipv6 flags:%u\n",
			  id, k->ccb.bound_dev_if, k->ccb.saddr, k->ccb.daddr, k->ccb.saddr6.byte,
			  k->ccb.daddr6.byte, k->ccb.gateway, k->ccb.sport, k->ccb.dport,
			  k->ccb.tos, k->ccb.flags, k->ipv6);

	ret = __rtp_reroute(id);
	if (ret)
		return ret;

	k->ccb.flags |= KR_CCB_OPEN;
	hlist_add_head(&k->hash, rtp_bucket(k->ccb.sport));
	if (!list_empty(&k->active))
		printk_ratelimited(KERN_WARNING "kestrun:try to add an kccb-%u to active list twice!\n",
				   id);
	else
		list_add(&k->active, &rtp_active_list);
	if (id < KR_RTCP_FIRST)
		rtp_state.counters.rtp_channels++;
	else
		rtp_state.counters.rtcp_channels++;
	rtp_state.counters.open_count++;
	if (rtp_state.log_level > 5)
		rtp_trace(KERN_CRIT "rtp_open_chan: %u opened,total:%u,sport:%u,dport:%u,send total:%u,recv total:%u.\n",
			  id, rtp_state.counters.open_count, k->ccb.sport, k->ccb.dport, k->sent, k->collected);
	return 0;
}

/* Moves an open channel to the bucket of its new local port. */
void __rtp_set_sport(struct kccb *k, u16 sport)
{
	lockdep_assert_held(&rtp_kccb_lock);
	if (k->ccb.sport == sport)
		return;
	k->ccb.sport = sport;
	// A closed channel is in no bucket; it just stores the port, and opening it later picks the
	// bucket.
	if (!hlist_unhashed(&k->hash)) {
		hlist_del_init(&k->hash);
		hlist_add_head(&k->hash, rtp_bucket(sport));
	}
}

/* Writes len bytes of a block over a record, keeping its id and flag bits 0-1. */
static int __rtp_write_ccb(const struct ccb *blk, size_t len)
{
	struct kccb *k;
	struct ccb tmp;

	lockdep_assert_held(&rtp_kccb_lock);
	if (blk->chan_id > KR_MAX_CHAN)
		return -EINVAL;
	k = &rtp_kccb[blk->chan_id];
	tmp = k->ccb;
	memcpy(&tmp, blk, len);
	tmp.chan_id = k->ccb.chan_id;
	tmp.flags = (tmp.flags & ~(KR_CCB_OPEN | KR_CCB_ROUTED)) |
		    (k->ccb.flags & (KR_CCB_OPEN | KR_CCB_ROUTED));
	__rtp_set_sport(k, tmp.sport);
	k->ccb = tmp;
	return 0;
}

static int __rtp_getccb(struct ccb *blk)
{
	lockdep_assert_held(&rtp_kccb_lock);
	if (blk->chan_id > KR_MAX_CHAN)
		return -EINVAL;
	memcpy(blk, &rtp_kccb[blk->chan_id].ccb, KR_CCB_V4_SIZE);
	return 0;
}

static int __rtp_setccb(const struct ccb *blk)
{
	lockdep_assert_held(&rtp_kccb_lock);
	return __rtp_write_ccb(blk, KR_CCB_V4_SIZE);
}

// Writes the full block, unlike __rtp_setccb. It does not reroute, so a caller that changes
// addresses has to do that itself.
int __rtp_setccb_raw(const struct ccb *blk)
{
	lockdep_assert_held(&rtp_kccb_lock);
	return __rtp_write_ccb(blk, KR_CCB_SIZE);
}

/* The remote address and port of a channel; a change routes it again. */
int __rtp_set_remote(u32 id, u32 daddr, u16 dport)
{
	struct kccb *k;

	lockdep_assert_held(&rtp_kccb_lock);
	if (id > KR_MAX_CHAN)
		return -EINVAL;
	k = &rtp_kccb[id];
	if (k->ccb.daddr != daddr || k->ccb.dport != dport) {
		k->ccb.daddr = daddr;
		k->ccb.dport = dport;
		__rtp_reroute(id);
	}
	return 0;
}

// Reads the block, changes the remote address and port, and writes it back, so the other settings
// survive. The channel need not be open.
int __rtp_change_remote(u32 id, u32 daddr, u16 dport)
{
	struct ccb blk;
	int ret;

	lockdep_assert_held(&rtp_kccb_lock);
	memset(&blk, 0, sizeof(blk));
	blk.chan_id = id;
	ret = __rtp_getccb(&blk);
	if (ret)
		return ret;
	blk.daddr = daddr;
	blk.dport = dport;
	ret = __rtp_setccb(&blk);
	if (ret)
		return ret;
	// The route was worked out for the old destination, so it is renewed after the new one is
	// stored.
	__rtp_reroute(id);
	return 0;
}

int __rtp_set_forwarding(const struct ccb *blk)
{
	u32 fwd = blk->bound_dev_if;	/* the forward channel id sits at offset 4 */
	struct kccb *k;

	lockdep_assert_held(&rtp_kccb_lock);
	printk_ratelimited(KERN_CRIT "rtp_set_forwarding:%u\n", fwd);
	if (blk->chan_id > KR_MAX_CHAN)
		return -EINVAL;
	k = &rtp_kccb[blk->chan_id];
	k->fwd_chan = fwd;
	k->ccb.flags &= ~KR_CCB_FWD_DELIVER;
	if (fwd && blk->flags)
		k->ccb.flags |= KR_CCB_FWD_DELIVER;
	if (rtp_state.log_level > 8)
		rtp_trace(KERN_INFO "rtpset_fwd:%u to %u fg=%x\n", blk->chan_id, fwd, k->ccb.flags);
	return 0;
}

static void rtp_endpoint(char *buf, size_t size, u32 addr, u16 port)
{
	const u8 *b = (const u8 *)&addr;

	snprintf(buf, size, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], port);
}

/* The two status lines of a channel, from one snapshot of its record. */
int rtp_read_kccb_summary(u32 id, char *buf, size_t size)
{
	char local[32], remote[32];
	const struct kccb *k;
	struct ccb blk;
	u32 c[8];

	if (id > KR_MAX_CHAN)
		return 0;
	k = &rtp_kccb[id];
	spin_lock_bh(&rtp_kccb_lock);
	blk = k->ccb;
	c[0] = k->sent;
	c[1] = k->tx_err;
	c[2] = k->oversize;
	c[3] = k->reserved;
	c[4] = k->collected;
	c[5] = k->fwd_chan;
	c[6] = k->rx_drop;
	c[7] = skb_queue_len(&k->rxq);
	spin_unlock_bh(&rtp_kccb_lock);

	rtp_endpoint(local, sizeof(local), blk.saddr, blk.sport);
	rtp_endpoint(remote, sizeof(remote), blk.daddr, blk.dport);
	return scnprintf(buf, size,
			 "%3.3u#:(%c%c) %21.21s ==> %21.21s\n %-10u %-10u %-10u %-10u %-10u %-10u %-10u %-2u\n",
			 id, blk.flags & KR_CCB_OPEN ? 'A' : '-', blk.flags & KR_CCB_ROUTED ? 'R' : '-',
			 local, remote, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
}

/* Set a u32 field; a change routes the channel again. */
static void __rtp_pair_set32(struct kccb *k, u32 *field, u32 value)
{
	lockdep_assert_held(&rtp_kccb_lock);
	if (*field == value)
		return;
	*field = value;
	__rtp_reroute(k->ccb.chan_id);
}

/* One field of a channel by a pair command's code: into pr->value, or set from it. */
int rtp_chan_pair(unsigned int cmd, struct kr_pair *pr)
{
	struct kccb *k;
	u16 v16;

	if (pr->chan_id > KR_MAX_CHAN)
		return -EINVAL;
	k = &rtp_kccb[pr->chan_id];
	v16 = (u16)pr->value;

	spin_lock_bh(&rtp_kccb_lock);
	switch (cmd) {
	case RTP_IOC_GET_SADDR:
		pr->value = k->ccb.saddr;
		break;
	case RTP_IOC_GET_DADDR:
		pr->value = k->ccb.daddr;
		break;
	case RTP_IOC_GET_SPORT:
		pr->value = k->ccb.sport;
		break;
	case RTP_IOC_GET_DPORT:
		pr->value = k->ccb.dport;
		break;
	case RTP_IOC_GET_QLIMIT:
		pr->value = k->qlimit;
		break;
	case RTP_IOC_SET_SADDR:
		__rtp_pair_set32(k, &k->ccb.saddr, pr->value);
		break;
	case RTP_IOC_SET_DADDR:
		__rtp_pair_set32(k, &k->ccb.daddr, pr->value);
		break;
	case RTP_IOC_SET_SPORT:
		if (k->ccb.sport != v16) {
			__rtp_set_sport(k, v16);
			__rtp_reroute(pr->chan_id);
		}
		break;
	case RTP_IOC_SET_DPORT:
		if (k->ccb.dport != v16) {
			k->ccb.dport = v16;
			__rtp_reroute(pr->chan_id);
		}
		break;
	case RTP_IOC_SET_QLIMIT:
		k->qlimit = v16;
		break;
	}
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);
	return 0;
}

/* A copy of the channel block of channel id. */
int rtp_chan_get_ccb(u32 id, struct ccb *blk)
{
	if (id > KR_MAX_CHAN)
		return -EINVAL;
	spin_lock_bh(&rtp_kccb_lock);
	*blk = rtp_kccb[id].ccb;
	spin_unlock_bh(&rtp_kccb_lock);
	return 0;
}

int rtp_open_chan(struct ccb *blk)
{
	int ret;

	if (!blk)
		return -EINVAL;
	// Bottom halves stay off because the same lock is taken from the receive softirq, which could
	// otherwise interrupt this CPU and spin on it forever.
	spin_lock_bh(&rtp_kccb_lock);
	ret = __rtp_open_chan(blk);
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}
EXPORT_SYMBOL(rtp_open_chan);

int rtp_close_chan(u32 id)
{
	int ret;

	spin_lock_bh(&rtp_kccb_lock);
	ret = __rtp_close_chan(id);
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}
EXPORT_SYMBOL(rtp_close_chan);

int rtp_change_remote(u32 id, u32 daddr, u16 dport)
{
	int ret;

	spin_lock_bh(&rtp_kccb_lock);
	ret = __rtp_change_remote(id, daddr, dport);
	__rtp_kccb_check();
	spin_unlock_bh(&rtp_kccb_lock);
	return ret;
}
EXPORT_SYMBOL(rtp_change_remote);
