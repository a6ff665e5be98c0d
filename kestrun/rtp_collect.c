// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the collector and the event poster. The collector copies queued
 * payloads into receive records, one packet per channel and pass; the event
 * poster announces each batch with a collect event in the first event queue.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/skbuff.h>

#include "rtp_common.h"
#include "rtp_chan.h"
#include "rtp_collect.h"
#include "rtp_dev.h"
#include "rtp_queue.h"
#include "rtp_recv.h"

#define RTP_L2TP_PORT		1701
#define RTP_L2TP_LEN_BIT	0x40	/* first L2TP byte: length field present */
#define RTP_PPP_LEN		4
#define RTP_EVENTS_AHEAD	5	/* events the application may leave unread */


/* The next collect writes from the receive area's first record. */
void rtp_collect_restart(void)
{
	spin_lock_bh(&rtp_kccb_lock);
	rtp_state.collect_offset = 0;
	spin_unlock_bh(&rtp_kccb_lock);
}

void *rtp_recvbuf(void)
{
	return rtp_dev.recv_area;
}
EXPORT_SYMBOL(rtp_recvbuf);

/*
 * An L2TP packet (UDP port 1701) that carries PPP with IPv4 and UDP inside
 * delivers the inner UDP payload. The L2TP header, the inner IPv4 header (with
 * its own length) and the inner UDP header must all lie inside the outer
 * payload; otherwise the outer payload is delivered.
 */
static void rtp_l2tp_inner(const struct sk_buff *skb, u32 *pay, u32 *plen)
{
	u32 encap, ihl;
	u8 first, inner[10];

	if (*plen < 1 || skb_copy_bits(skb, *pay, &first, 1))
		return;
	encap = (first & RTP_L2TP_LEN_BIT ? 8 : 6) + RTP_PPP_LEN;
	if (*plen < encap + sizeof(struct iphdr) ||
	    skb_copy_bits(skb, *pay + encap, inner, sizeof(inner)))
		return;
	if (inner[9] != IPPROTO_UDP)
		return;
	ihl = (inner[0] & 0x0F) * 4;
	if (ihl < sizeof(struct iphdr) || encap + ihl + 8 > *plen)
		return;
	*pay += encap + ihl + 8;
	*plen -= encap + ihl + 8;
}

static void rtp_collect_trace(const struct sk_buff *skb, const struct rtp_rx_cb *cb)
{
	const u8 *nh = skb->data + cb->nh;

	if (cb->ipv6) {
		const struct ipv6hdr *ip6h = (const struct ipv6hdr *)nh;
		const u32 *s = ip6h->saddr.s6_addr32, *d = ip6h->daddr.s6_addr32;

		RTP_DBG(6, "RTP collect IPV6 version:%u,protocol:%u,vlan_len:%u,saddr:%x:%x:%x:%x,daddr:%x:%x:%x:%x,port:%u\n",
			ip6h->version, cb->proto, cb->nh, s[0], s[1], s[2], s[3], d[0], d[1], d[2],
			d[3], cb->dport);
	} else {
		RTP_DBG(6, "IPV4 version:%u,protocol:%u,vlan_len:%u,saddr:0x%x,daddr:0x%x,port:%u\n",
			((const struct iphdr *)nh)->version, cb->proto, cb->nh, cb->saddr,
			cb->daddr, cb->dport);
	}
}

/* Serialises the collectors: each writes the records it has reserved in the receive area. */
static DEFINE_SPINLOCK(rtp_collect_lock);

/*
 * Plans the receive record of one packet of channel id at off: where its
 * payload starts, its length and the record's offset go into the packet's
 * control buffer. Returns the next record's offset.
 */
static u32 rtp_collect_plan(struct sk_buff *skb, u32 id, u32 off)
{
	struct rtp_rx_cb *cb = RTP_RX_CB(skb);
	u32 pay = cb->uh + 8, plen = cb->plen;

	if (!cb->ipv6 && cb->dport == RTP_L2TP_PORT)
		rtp_l2tp_inner(skb, &pay, &plen);
	rtp_collect_trace(skb, cb);
	RTP_DBG(6, "RTP collect length: total:%u, pkt:%u, src-%x port=%u\n", cb->pktlen, plen,
		cb->saddr, cb->sport);
	if (plen > KR_RECV_MAX_PAYLOAD) {
		printk_ratelimited(KERN_CRIT " len out of range: %u!\n", plen);
		plen = 0;
	}
	/* Every byte copied lies inside the lengths the classifier checked. */
	if (pay + plen > skb->len)
		plen = 0;
	cb->pay = pay;
	cb->plen = plen;
	cb->chan = id;
	cb->rec = off;
	return off + KR_RECV_REC_NEXT(plen);
}

/* Writes a planned receive record and frees its packet. */
static void rtp_collect_write(struct sk_buff *skb)
{
	const struct rtp_rx_cb *cb = RTP_RX_CB(skb);
	u32 rec = KR_RECV_AREA + cb->rec, plen = cb->plen;

	if (plen && skb_copy_bits(skb, cb->pay, rtp_dev.region + rec + KR_RECV_REC_HDR, plen))
		plen = 0;
	rtp_wr32(rec + offsetof(struct kr_recv_rec, zero), 0);
	rtp_wr32(rec + offsetof(struct kr_recv_rec, chan_id), cb->chan);
	rtp_wr32(rec + offsetof(struct kr_recv_rec, saddr), cb->saddr);
	rtp_wr32(rec + offsetof(struct kr_recv_rec, sport), cb->sport);
	rtp_wr32(rec + offsetof(struct kr_recv_rec, len), plen);
	consume_skb(skb);
}

/*
 * One pass over the open channels from the collect offset, rtp_kccb_lock held:
 * takes one packet of each channel that has one into batch, reserves its
 * record and counts it. The records are written by rtp_collect_write_all once
 * the lock is released, so that the receive path is not held up by the copies;
 * rtp_collect_lock, held until then, keeps another collector off those records.
 */
static int __rtp_collect(struct sk_buff_head *batch)
{
	u32 off = rtp_state.collect_offset;
	struct kccb *k;
	int count = 0;

	lockdep_assert_held(&rtp_collect_lock);
	lockdep_assert_held(&rtp_kccb_lock);
	if (!rtp_dev.region || off >= KR_COLLECT_LIMIT)
		return 0;
	list_for_each_entry(k, &rtp_active_list, active) {
		struct sk_buff *skb;

		if (!(k->ccb.flags & KR_CCB_OPEN))
			continue;
		skb = __skb_dequeue(&k->rxq);
		if (!skb)
			continue;
		off = rtp_collect_plan(skb, k->ccb.chan_id, off);
		__skb_queue_tail(batch, skb);
		k->collected++;
		rtp_state.counters.collected++;
		count++;
		if (off >= KR_COLLECT_LIMIT)
			break;
	}
	rtp_state.collect_offset = off;
	return count;
}

static void rtp_collect_write_all(struct sk_buff_head *batch)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(batch)))
		rtp_collect_write(skb);
}

int rtp_collect(void)
{
	struct sk_buff_head batch;
	int n;

	__skb_queue_head_init(&batch);
	spin_lock_bh(&rtp_collect_lock);
	spin_lock(&rtp_kccb_lock);
	n = __rtp_collect(&batch);
	spin_unlock(&rtp_kccb_lock);
	rtp_collect_write_all(&batch);
	spin_unlock_bh(&rtp_collect_lock);
	return n;
}
EXPORT_SYMBOL(rtp_collect);

/*
 * Collects and posts one collect event, unless the application has more than
 * a few events unread (counted modulo the queue, so that no wrapped index can
 * let unread events be overwritten). Called with rtp_queue_lock held.
 */
void event_rtp_collect(void)
{
	u8 method = READ_ONCE(rtp_state.method_type);
	struct sk_buff_head batch;
	struct rtp_qlayout q;
	u32 set, w, r, o, rec;
	int n;

	lockdep_assert_held(&rtp_queue_lock);
	rtp_qlayout_get(method, &q);
	set = rtp_qset(method, 0);
	__skb_queue_head_init(&batch);
	spin_lock_bh(&rtp_collect_lock);
	spin_lock(&rtp_kccb_lock);
	if (rtp_state.collect_offset >= KR_COLLECT_LIMIT)
		rtp_state.collect_offset = 0;
	w = __rtp_queue_evt_w() & (q.entries - 1);
	r = rtp_qidx_read(&q, set + q.evt_r);
	if (((w - r) & (q.entries - 1)) > RTP_EVENTS_AHEAD) {
		spin_unlock(&rtp_kccb_lock);
		goto out;
	}
	o = rtp_state.collect_offset;
	n = __rtp_collect(&batch);
	spin_unlock(&rtp_kccb_lock);
	rtp_collect_write_all(&batch);
	if (n <= 0)
		goto out;
	rec = set + q.evt_rec + w * q.rec_size;
	rtp_wr32(rec + KR_EVT_CODE, RTP_IOC_COLLECT);
	rtp_wr32(rec + KR_EVT_COUNT, n);
	rtp_wr32(rec + KR_EVT_OFFSET, o);
	/* The records and the event are complete before the index shows them. */
	smp_wmb();
	__rtp_queue_evt_posted(&q, set, w);
	RTP_DBG(6, "RTP collect pktnum=%d, offset-%u, idx=%u, method=0x%02x\n", n, o, w, method);
out:
	spin_unlock_bh(&rtp_collect_lock);
}
