/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: the channel table (rtp_chan.c). Functions named __rtp_* expect rtp_kccb_lock held. */
#ifndef _KESTRUN_RTP_CHAN_H
#define _KESTRUN_RTP_CHAN_H

#include "rtp_common.h"

#define RTP_REOPEN_LIMIT_MS	(28800u * 1000u)
#define RTP_QLIMIT_DEFAULT	50u

/* All under rtp_kccb_lock. */
extern struct kccb rtp_kccb[KR_NUM_CHAN];
extern struct list_head rtp_active_list;
extern struct hlist_head rtp_sport_hash_table[KR_HASH_SIZE];

void rtp_kccb_init(void);
void rtp_kccb_hash_init(void);
int __rtp_open_chan(const struct ccb *blk);
int __rtp_close_chan(u32 id);
void __rtp_close_all(void);
int __rtp_change_remote(u32 id, u32 daddr, u16 dport);
int __rtp_set_remote(u32 id, u32 daddr, u16 dport);
int __rtp_setccb_raw(const struct ccb *blk);
void __rtp_set_sport(struct kccb *k, u16 sport);
void __rtp_kccb_check(void);
void rtp_kccb_release(void);
void rtp_chan_counts_reset(void);
void rtp_chan_watch(u8 id);
void rtp_kccb_exit(void);
int __rtp_set_forwarding(const struct ccb *blk);
/* For the ioctl; each takes rtp_kccb_lock itself. */
int rtp_chan_pair(unsigned int cmd, struct kr_pair *pr);
int rtp_chan_get_ccb(u32 id, struct ccb *blk);

/* The two status lines of a channel (/proc/kestrun/N and the control file's C command). */
#define RTP_KCCB_TEXT_SIZE	160
int rtp_read_kccb_summary(u32 id, char *buf, size_t size);

/* For kernel clients; each takes rtp_kccb_lock itself. */
int rtp_open_chan(struct ccb *blk);
int rtp_close_chan(u32 id);
int rtp_change_remote(u32 id, u32 daddr, u16 dport);

#endif /* _KESTRUN_RTP_CHAN_H */
