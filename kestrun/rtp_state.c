// SPDX-License-Identifier: GPL-2.0
/* kestrun: the module-wide state (rtp_state.h says who owns each field). */
#include "rtp_state.h"

struct rtp_state rtp_state = {
	.log_level = 3,
	.debug_level = 3,
	.poll_ticks = ATOMIC_INIT(0),
	.poll_wait = __WAIT_QUEUE_HEAD_INITIALIZER(rtp_state.poll_wait),
	.dump_period = 21600,
	.counters = {
		.other_packet = ATOMIC_INIT(0),
		.other_drop = ATOMIC_INIT(0),
	},
};
