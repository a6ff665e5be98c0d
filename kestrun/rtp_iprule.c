// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: IP rules and the IP block list.
 *
 * The limits are kept; rules are read and checked but not yet applied, and the
 * block list stays empty.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/uaccess.h>

#include "kestrun_priv.h"

u32 rtp_iprule_max = 20;
u32 rtp_ipblock_max = 20;

void rtp_iprule_lists_init(void)
{
}

void rtp_iprule_free_all(void)
{
}

int rtp_iprule_kparam_add(const void __user *arg)
{
	struct kr_iprule rule;

	if (copy_from_user(&rule, arg, sizeof(rule)))
		return -EFAULT;
	return 0;
}

int ipblock_list_del(u32 pos)
{
	return 0;
}

void rtp_ipblock_free_all(void)
{
}

bool rtp_iprule_active(void)
{
	return false;
}

bool rtp_iprule_kparam_lookup(u32 saddr, u16 dport, u8 proto)
{
	return false;
}

void rtp_pkt_list_age(void)
{
}

int rtp_ipblock_show(struct seq_file *m, void *v)
{
	return 0;
}
