/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: the polling and statistics timers (rtp_timer.c). */
#ifndef _KESTRUN_RTP_TIMER_H
#define _KESTRUN_RTP_TIMER_H

#include "rtp_common.h"

extern u16 dump_log_timer;

void rtp_timers_start(void);
void rtp_timers_stop(void);
void rtp_stat_dump(void);
void rtp_store_time_dump(void);

#endif /* _KESTRUN_RTP_TIMER_H */
