/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: the polling and statistics timers (rtp_timer.c). */
#ifndef _KESTRUN_RTP_TIMER_H
#define _KESTRUN_RTP_TIMER_H

#include <linux/poll.h>

#include "rtp_common.h"

struct seq_file;

void rtp_timer_set_dump_period(u16 ticks);
__poll_t rtp_poll_pacing(struct file *file, poll_table *wait);

void rtp_timers_start(void);
void rtp_timers_stop(void);
void rtp_stat_dump(void);
void rtp_store_time_dump(void);
void rtp_timer_late_show(struct seq_file *m);

#endif /* _KESTRUN_RTP_TIMER_H */
