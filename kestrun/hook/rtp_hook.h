/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Kernel hooks of the RTP accelerator.
 *
 * The appliance's kernel provides these three symbols itself; on a stock
 * kernel kestrun_hook.ko defines and exports them and calls rtp_process
 * from netfilter pre-routing hooks (IPv4 and IPv6, initial namespace,
 * ahead of conntrack).
 *
 * rtp_process: called in the receive softirq, on any CPU, inside an RCU
 *   read-side section, for every received packet while it is set and
 *   rtp_accel_stat is non-zero.  skb->data points at the network header.
 *   Return 0 when the callee has taken the packet (queued or freed it; the
 *   caller never touches it again), anything else to let the kernel carry
 *   on with it unchanged.  From this module's hooks the packet is not
 *   shared and has passed the IP layer's header checks; the appliance's
 *   kernel calls earlier, so the entry checks whatever it reads itself.
 * rtp_accel_stat: non-zero while the accelerator is active.
 * rtp_capture: capture mode, owned by the accelerator (the hook module only
 *   holds the storage).
 *
 * Publishing and withdrawing the receive entry:
 *   load:   set everything the entry uses up first, then
 *           WRITE_ONCE(rtp_process, entry); WRITE_ONCE(rtp_accel_stat, 1);
 *   unload: WRITE_ONCE(rtp_accel_stat, 0); WRITE_ONCE(rtp_process, NULL);
 *           synchronize_net();
 *           and only then stop timers and free what the entry uses.
 *   synchronize_net() waits for every hook invocation that may still be
 *   running the old entry on another CPU.
 */
#ifndef KESTRUN_RTP_HOOK_H
#define KESTRUN_RTP_HOOK_H

struct sk_buff;

extern int (*rtp_process)(struct sk_buff *skb);
extern int rtp_accel_stat;
extern int rtp_capture;

#endif /* KESTRUN_RTP_HOOK_H */
