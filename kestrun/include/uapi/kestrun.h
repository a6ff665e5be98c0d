/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * kestrun: the RTP accelerator's interface to the voice application.
 *
 * One definition of the shared region (offsets, queue layouts), the records that
 * travel through it, the channel block and the ioctl numbers. Every field has a
 * fixed width and a fixed offset, so the same bytes mean the same on 32-bit ARM
 * and on x86_64, in the kernel, in C user space and in C++.
 */
#ifndef _UAPI_KESTRUN_H
#define _UAPI_KESTRUN_H

#include <linux/types.h>
#include <linux/ioctl.h>

#ifdef __cplusplus
#define KR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define KR_DEV_NAME		"kestrun"
#define KR_VERSION_NUMBER	"2.5.0.0"	/* the one place of the version; MODULE_VERSION too */
#define KR_VERSION		"kestrun v" KR_VERSION_NUMBER
#define KR_MAJOR		241

/* Shared region. */
#define KR_REGION_SIZE		0x200000u	/* 2 MiB, 512 pages, order 9 */
#define KR_REGION_ORDER		9
#define KR_DEV_SIZE		0x12E020u	/* bound of read and write */
#define KR_SEND_AREA		0x000000u
#define KR_RECV_AREA		0x080000u
#define KR_EVENT_AREA		0x100000u
#define KR_AREA_SIZE		0x080000u	/* send and receive areas */
#define KR_EVENT_AREA_MAX	0x02E020u	/* largest event area in use */

/* Channels. */
#define KR_MAX_CHAN		1024u		/* highest channel id */
#define KR_NUM_CHAN		1025u
#define KR_RTCP_FIRST		512u		/* ids from here on count as RTCP */
#define KR_HASH_SIZE		1025u		/* port hash buckets: local port mod 1025 */

/* Send slot of channel n: KR_SEND_AREA + n * KR_SLOT_SIZE. */
#define KR_SLOT_SIZE		512u
#define KR_SLOT_LEN		0u		/* u32 pending payload length */
#define KR_SLOT_DATA		64u		/* payload */
#define KR_MAX_PAYLOAD		448u		/* a length of this or more is refused */
#define KR_SLOT_OFFSET(n)	(KR_SEND_AREA + (__u32)(n) * KR_SLOT_SIZE)

/* Send record (queue mode), anywhere in the send area. */
struct kr_send_rec {
	__u32 len;		/* payload length; zeroed by the module once sent */
	__u32 chan_id;		/* zeroed by the module once sent */
	__u8 reserved[64];
	/* len payload bytes follow */
};
#define KR_SEND_REC_HDR		72u
/* Distance from one send record to the next. */
#define KR_SEND_REC_NEXT(len)	(76u + ((__u32)(len) & ~3u))
/* Window of a flush with four command-queue sets. */
#define KR_SEND_SLICE		0x20000u

/* Receive record, written by the module from the receive area's start. */
struct kr_recv_rec {
	__u32 zero;
	__u32 chan_id;
	__u32 saddr;		/* IPv4 source (network order); IPv6: last 32 bits */
	__u32 sport;		/* host order */
	__u32 len;		/* 0 when the payload was longer than 400 bytes */
	/* len payload bytes follow */
};
#define KR_RECV_REC_HDR		20u
#define KR_RECV_MAX_PAYLOAD	400u
#define KR_RECV_REC_NEXT(len)	(20u + (((__u32)(len) + 3u) & ~3u))
#define KR_COLLECT_LIMIT	0x7FE2Cu	/* no record starts at or beyond this */

/* Event-area layouts (method_type). */
#define KR_METHOD_IOCTL		0x00	/* 1024-entry layout once queue mode is on */
#define KR_METHOD_1024		0x01
#define KR_METHOD_256		0x02
#define KR_METHOD_256_MULTI	0x04
#define KR_METHOD_V6		0x0A	/* 256 entries, 92-byte records */
#define KR_METHOD_V6_MULTI	0x0E	/* four sets of the above */
#define KR_METHOD_BIT_MULTI	0x04
#define KR_METHOD_BIT_V6	0x08

/* Mapping sizes that select a layout (see kr_method_for_size). */
#define KR_MAP_256_MIN		0x107008u
#define KR_MAP_MULTI_MIN	0x11C008u
#define KR_MAP_1024_MIN		0x12E021u

/* Command and event records. */
#define KR_REC_SIZE		56u
#define KR_REC_SIZE_V6		92u
struct kr_cmd_rec {
	__u16 len;
	__u16 unused;
	__u32 cmd;
	__s32 result;
	__u8 payload[44];
};
struct kr_cmd_rec_v6 {
	__u16 len;
	__u16 unused;
	__u32 cmd;
	__s32 result;
	__u8 payload[80];
};
/* Collect event: code at 4, record count at 12, receive-area offset at 16. */
#define KR_EVT_CODE		4u
#define KR_EVT_COUNT		12u
#define KR_EVT_OFFSET		16u

/* Queue set of the 1024-entry layout (16-bit indexes, masked with 0x3FF). */
#define KR_Q1024_ENTRIES	1024u
#define KR_Q1024_EVT_W		0x0000u
#define KR_Q1024_EVT_R		0x0002u
#define KR_Q1024_EVT_REC	0x0004u
#define KR_Q1024_CMD_W		0xE004u
#define KR_Q1024_CMD_R		0xE006u
#define KR_Q1024_CMD_REC	0xE008u
#define KR_Q1024_SET_SIZE	0x1C008u
/* Queue set of the 256-entry layout with 56-byte records (8-bit indexes). */
#define KR_Q256_ENTRIES		256u
#define KR_Q256_EVT_W		0x0000u
#define KR_Q256_EVT_R		0x0001u
#define KR_Q256_EVT_REC		0x0004u
#define KR_Q256_CMD_W		0x3804u
#define KR_Q256_CMD_R		0x3805u
#define KR_Q256_CMD_REC		0x3808u
#define KR_Q256_SET_SIZE	0x7008u
/* Queue set of the 256-entry layout with 92-byte records. */
#define KR_QV6_EVT_W		0x0000u
#define KR_QV6_EVT_R		0x0001u
#define KR_QV6_EVT_REC		0x0004u
#define KR_QV6_CMD_W		0x5C04u
#define KR_QV6_CMD_R		0x5C05u
#define KR_QV6_CMD_REC		0x5C08u
#define KR_QV6_SET_SIZE		0xB808u
#define KR_QUEUE_SETS		4u

/*
 * Channel block (ccb). The IPv4 form is the first 28 bytes. In a block handed to
 * open, IPv6 addresses are eight u16 groups in host order, group 0 first; the raw
 * read and write commands carry them in network order.
 */
#define KR_CCB_V4_SIZE		28u
#define KR_CCB_SIZE		60u
#define KR_CCB_OPEN		0x0001	/* flags: channel open */
#define KR_CCB_ROUTED		0x0002	/* flags: route and templates ready */
#define KR_CCB_FWD_DELIVER	0x0004	/* flags: forward and also deliver */
union kr_ip6 {
	__u16 group[8];
	__u8 byte[16];
};
struct ccb {
	__u32 chan_id;
	__u32 bound_dev_if;
	__u32 saddr;		/* network order */
	__u32 daddr;		/* network order; 0 marks an IPv6 block at open */
	__u32 gateway;
	__u16 sport;		/* host order */
	__u16 dport;		/* host order */
	__u16 tos;
	__u16 flags;
	union kr_ip6 saddr6;
	union kr_ip6 daddr6;
};

/* ioctl argument forms. */
struct kr_pair {
	__u32 chan_id;
	__u32 value;
};
struct kr_capability {
	__u32 type;
	__u32 version;
	__u32 info[4];
};
struct kr_iprule {
	__u32 index;
	__u32 port_lo;		/* 0: delete the rule with this index */
	__u32 port_hi;		/* 0: same as port_lo */
	__u32 proto;		/* 0 any, 1 UDP, 2 TCP */
	__u32 limit;		/* packets per second that block a source */
	__u32 reserved;
};
/* Forwarding block: a ccb with the forward channel id in place of bound_dev_if. */
#define KR_FWD_ID_OFFSET	4u
#define KR_FWD_FLAGS_OFFSET	26u

/* ioctl numbers (type 0xA1), also the command codes of the command queue. */
#define KR_IOC_TYPE		0xA1
#define RTP_IOC_PROBE		0x00000040u
#define RTP_IOC_CLOSE_CHAN	0x4004A101u
#define RTP_IOC_REROUTE		0x4004A104u
#define RTP_IOC_FLUSH		0x4004A105u
#define RTP_IOC_COLLECT		0x4004A106u
#define RTP_IOC_IPRULE_MAX	0x4004A11Eu
#define RTP_IOC_IPBLOCK_MAX	0x4004A11Fu
/* The highest limits these two store: a larger value is taken as this. */
#define KR_IPRULE_MAX_CAP	1024u
#define KR_IPBLOCK_MAX_CAP	1024u
#define RTP_SET_IPTAB_CHANGE	0x4004A121u
#define RTP_IOC_DEL_IPBLOCK	0x4004A122u
#define RTP_IOC_SET_POLL	0x4004A123u
#define RTP_IOC_SET_QUEUE	0x4004A124u
#define RTP_IOC_MULTI_QUEUE	0x4004A125u
#define RTP_IOC_SET_SADDR	0x4008A110u
#define RTP_IOC_GET_SADDR	0x8008A111u
#define RTP_IOC_SET_DADDR	0x4008A112u
#define RTP_IOC_GET_DADDR	0x8008A113u
#define RTP_IOC_SET_SPORT	0x4008A114u
#define RTP_IOC_GET_SPORT	0x8008A115u
#define RTP_IOC_SET_DPORT	0x4008A116u
#define RTP_IOC_GET_DPORT	0x4008A117u
#define RTP_IOC_SET_QLIMIT	0x4008A11Au
#define RTP_IOC_GET_QLIMIT	0x4008A11Bu
#define RTP_IOC_SET_FORWARD	0x4008A11Cu
#define RTP_IOC_OPEN_CHAN	0x401CA100u
#define RTP_IOC_SET_CCB		0x401CA102u
#define RTP_IOC_GET_CCB		0x801CA103u
#define RTP_IOC_IPRULE		0x4018A120u
#define RTP_IOC_V6_CAP		0x4018A126u

/* Layout checks: every offset and size above is part of the interface. */
KR_STATIC_ASSERT(sizeof(struct ccb) == KR_CCB_SIZE, "ccb size");
KR_STATIC_ASSERT(__builtin_offsetof(struct ccb, bound_dev_if) == 4, "ccb bound_dev_if");
KR_STATIC_ASSERT(__builtin_offsetof(struct ccb, saddr) == 8, "ccb saddr");
KR_STATIC_ASSERT(__builtin_offsetof(struct ccb, daddr) == 12, "ccb daddr");
KR_STATIC_ASSERT(__builtin_offsetof(struct ccb, gateway) == 16, "ccb gateway");
KR_STATIC_ASSERT(__builtin_offsetof(struct ccb, sport) == 20, "ccb sport");
KR_STATIC_ASSERT(__builtin_offsetof(struct ccb, dport) == 22, "ccb dport");
KR_STATIC_ASSERT(__builtin_offsetof(struct ccb, tos) == 24, "ccb tos");
KR_STATIC_ASSERT(__builtin_offsetof(struct ccb, flags) == KR_FWD_FLAGS_OFFSET, "ccb flags");
KR_STATIC_ASSERT(__builtin_offsetof(struct ccb, saddr6) == KR_CCB_V4_SIZE, "ccb saddr6");
KR_STATIC_ASSERT(__builtin_offsetof(struct ccb, daddr6) == 44, "ccb daddr6");
KR_STATIC_ASSERT(sizeof(union kr_ip6) == 16, "ipv6 address");
KR_STATIC_ASSERT(sizeof(struct kr_send_rec) == KR_SEND_REC_HDR, "send record header");
KR_STATIC_ASSERT(__builtin_offsetof(struct kr_send_rec, chan_id) == 4, "send record id");
KR_STATIC_ASSERT(sizeof(struct kr_recv_rec) == KR_RECV_REC_HDR, "receive record header");
KR_STATIC_ASSERT(__builtin_offsetof(struct kr_recv_rec, len) == 16, "receive record len");
KR_STATIC_ASSERT(sizeof(struct kr_cmd_rec) == KR_REC_SIZE, "command record");
KR_STATIC_ASSERT(sizeof(struct kr_cmd_rec_v6) == KR_REC_SIZE_V6, "v6 command record");
KR_STATIC_ASSERT(__builtin_offsetof(struct kr_cmd_rec, cmd) == KR_EVT_CODE, "record code");
KR_STATIC_ASSERT(__builtin_offsetof(struct kr_cmd_rec, result) == 8, "record result");
KR_STATIC_ASSERT(__builtin_offsetof(struct kr_cmd_rec, payload) == 12, "record payload");
KR_STATIC_ASSERT(sizeof(struct kr_pair) == 8, "pair");
KR_STATIC_ASSERT(sizeof(struct kr_capability) == 24, "capability block");
KR_STATIC_ASSERT(sizeof(struct kr_iprule) == 24, "ip rule");
KR_STATIC_ASSERT(KR_SEND_AREA + KR_AREA_SIZE == KR_RECV_AREA, "send area");
KR_STATIC_ASSERT(KR_RECV_AREA + KR_AREA_SIZE == KR_EVENT_AREA, "receive area");
KR_STATIC_ASSERT(KR_EVENT_AREA + KR_EVENT_AREA_MAX == KR_DEV_SIZE, "event area");
KR_STATIC_ASSERT(KR_DEV_SIZE <= KR_REGION_SIZE, "device size");
KR_STATIC_ASSERT(KR_SLOT_OFFSET(KR_MAX_CHAN) == KR_RECV_AREA, "slot 1024 lies on receive record 0");
KR_STATIC_ASSERT(KR_SLOT_DATA + KR_MAX_PAYLOAD - 1 < KR_SLOT_SIZE, "slot payload");
KR_STATIC_ASSERT(KR_Q1024_EVT_REC + KR_Q1024_ENTRIES * KR_REC_SIZE == KR_Q1024_CMD_W, "1024 events");
KR_STATIC_ASSERT(KR_Q1024_CMD_REC + KR_Q1024_ENTRIES * KR_REC_SIZE == KR_Q1024_SET_SIZE, "1024 set");
KR_STATIC_ASSERT(KR_Q256_EVT_REC + KR_Q256_ENTRIES * KR_REC_SIZE == KR_Q256_CMD_W, "256 events");
KR_STATIC_ASSERT(KR_Q256_CMD_REC + KR_Q256_ENTRIES * KR_REC_SIZE == KR_Q256_SET_SIZE, "256 set");
KR_STATIC_ASSERT(KR_QV6_EVT_REC + KR_Q256_ENTRIES * KR_REC_SIZE_V6 == KR_QV6_CMD_W, "v6 events");
KR_STATIC_ASSERT(KR_QV6_CMD_REC + KR_Q256_ENTRIES * KR_REC_SIZE_V6 == KR_QV6_SET_SIZE, "v6 set");
KR_STATIC_ASSERT(KR_QUEUE_SETS * KR_QV6_SET_SIZE == KR_EVENT_AREA_MAX, "four v6 sets");
KR_STATIC_ASSERT(KR_EVENT_AREA + KR_QUEUE_SETS * KR_Q256_SET_SIZE <= KR_DEV_SIZE, "four 256 sets");
KR_STATIC_ASSERT(KR_EVENT_AREA + KR_Q1024_SET_SIZE <= KR_DEV_SIZE, "1024 set fits");
KR_STATIC_ASSERT(KR_COLLECT_LIMIT + KR_RECV_REC_NEXT(KR_MAX_PAYLOAD) <= KR_AREA_SIZE, "collect limit");
KR_STATIC_ASSERT(RTP_IOC_CLOSE_CHAN == _IOW(KR_IOC_TYPE, 0x01, __u32), "close");
KR_STATIC_ASSERT(RTP_IOC_REROUTE == _IOW(KR_IOC_TYPE, 0x04, __u32), "reroute");
KR_STATIC_ASSERT(RTP_IOC_FLUSH == _IOW(KR_IOC_TYPE, 0x05, __u32), "flush");
KR_STATIC_ASSERT(RTP_IOC_COLLECT == _IOW(KR_IOC_TYPE, 0x06, __u32), "collect");
KR_STATIC_ASSERT(RTP_IOC_MULTI_QUEUE == _IOW(KR_IOC_TYPE, 0x25, __u32), "multi queue");
KR_STATIC_ASSERT(RTP_IOC_SET_SADDR == _IOW(KR_IOC_TYPE, 0x10, struct kr_pair), "set saddr");
KR_STATIC_ASSERT(RTP_IOC_GET_SADDR == _IOR(KR_IOC_TYPE, 0x11, struct kr_pair), "get saddr");
KR_STATIC_ASSERT(RTP_IOC_GET_DPORT == _IOW(KR_IOC_TYPE, 0x17, struct kr_pair), "get dport");
KR_STATIC_ASSERT(RTP_IOC_SET_FORWARD == _IOW(KR_IOC_TYPE, 0x1C, struct kr_pair), "forward");
KR_STATIC_ASSERT(RTP_IOC_OPEN_CHAN == _IOC(_IOC_WRITE, KR_IOC_TYPE, 0x00, KR_CCB_V4_SIZE), "open");
KR_STATIC_ASSERT(RTP_IOC_SET_CCB == _IOC(_IOC_WRITE, KR_IOC_TYPE, 0x02, KR_CCB_V4_SIZE), "set ccb");
KR_STATIC_ASSERT(RTP_IOC_GET_CCB == _IOC(_IOC_READ, KR_IOC_TYPE, 0x03, KR_CCB_V4_SIZE), "get ccb");
KR_STATIC_ASSERT(RTP_IOC_IPRULE == _IOW(KR_IOC_TYPE, 0x20, struct kr_iprule), "ip rule");
KR_STATIC_ASSERT(RTP_IOC_V6_CAP == _IOW(KR_IOC_TYPE, 0x26, struct kr_capability), "v6 ccb");

/* Layout selected by a mapping of the given size; sizes above the region are refused. */
static inline __u8 kr_method_for_size(__u64 size)
{
	if (size < KR_MAP_256_MIN)
		return KR_METHOD_IOCTL;
	if (size < KR_MAP_MULTI_MIN)
		return KR_METHOD_256;
	if (size < KR_MAP_1024_MIN)
		return KR_METHOD_256_MULTI;
	return KR_METHOD_1024;
}

/* Offset of queue set k from the event area's start for a layout. */
static inline __u32 kr_queue_set_offset(__u8 method, __u32 k)
{
	if (method & KR_METHOD_BIT_V6)
		return k * KR_QV6_SET_SIZE;
	if (method == KR_METHOD_256 || method == KR_METHOD_256_MULTI)
		return k * KR_Q256_SET_SIZE;
	return k * KR_Q1024_SET_SIZE;
}

#endif /* _UAPI_KESTRUN_H */
