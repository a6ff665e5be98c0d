/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: the CPU description logged at load (rtp_cpuinfo.c). */
#ifndef _KESTRUN_RTP_CPUINFO_H
#define _KESTRUN_RTP_CPUINFO_H

void get_cpuinfo(void);

#endif /* _KESTRUN_RTP_CPUINFO_H */
