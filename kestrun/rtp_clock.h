/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: the module clock (rtp_clock.c). */
#ifndef _KESTRUN_RTP_CLOCK_H
#define _KESTRUN_RTP_CLOCK_H

#include <linux/types.h>

u32 rtp_clock_ms(void);
void rtp_clock_advance(u32 ms);

#endif /* _KESTRUN_RTP_CLOCK_H */
