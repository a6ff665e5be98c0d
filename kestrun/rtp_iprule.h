/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: IP rules and blocking (rtp_iprule.c). */
#ifndef _KESTRUN_RTP_IPRULE_H
#define _KESTRUN_RTP_IPRULE_H

#include "rtp_common.h"

struct seq_file;

/*
 * The highest limits the application may set: the port index holds one rule
 * more than RTP_IPRULE_CAP (a rule is added while the count is not above the
 * limit), the block hash is sized for RTP_IPBLOCK_CAP entries.
 */
#define RTP_IPRULE_CAP		KR_IPRULE_MAX_CAP
#define RTP_IPBLOCK_CAP		KR_IPBLOCK_MAX_CAP

void rtp_iprule_lists_init(void);
void rtp_iprule_free_all(void);
void rtp_ipblock_free_all(void);
int rtp_iprule_kparam_add(const void __user *arg);
void rtp_iprule_set_max(u32 max);
void rtp_ipblock_set_max(u32 max);
bool rtp_iprule_active(void);
bool rtp_iprule_kparam_lookup(u32 saddr, u16 dport, u8 proto);
void rtp_pkt_list_age(void);
int ipblock_list_del(u32 pos);
int rtp_ipblock_show(struct seq_file *m, void *v);

#endif /* _KESTRUN_RTP_IPRULE_H */
