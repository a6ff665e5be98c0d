/* SPDX-License-Identifier: GPL-2.0 */
/* kestrun: the command queue's service (rtp_cmdq.c). */
#ifndef _KESTRUN_RTP_CMDQ_H
#define _KESTRUN_RTP_CMDQ_H

int check_app_cmd(void);

#endif /* _KESTRUN_RTP_CMDQ_H */
