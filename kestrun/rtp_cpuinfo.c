// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the platform's "system type" from /proc/cpuinfo, logged at load.
 * Platforms without such a line (32-bit ARM, x86) log nothing.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "rtp_common.h"
#include "rtp_cpuinfo.h"

#define RTP_CPUINFO_READ	480

void get_cpuinfo(void)
{
	const char *key = "system type";
	char *buf, *p, *v;
	struct file *f;
	loff_t pos = 0;
	ssize_t n;

	f = filp_open("/proc/cpuinfo", O_RDONLY, 0);
	if (IS_ERR(f)) {
		printk(KERN_INFO "read file error\n");
		return;
	}
	/* One byte more than is read, so that the text always ends. */
	buf = kzalloc(RTP_CPUINFO_READ + 1, GFP_KERNEL);
	n = buf ? kernel_read(f, buf, RTP_CPUINFO_READ, &pos) : -ENOMEM;
	filp_close(f, NULL);
	if (n <= 0)
		goto out;
	p = strstr(buf, key);
	if (!p)
		goto out;
	v = strchr(p, ':');
	if (!v)
		goto out;
	v = skip_spaces(v + 1);
	printk(KERN_INFO "system type=%.*s\n", strchr(p + strlen(key), '0') ? 7 : 5, v);
out:
	kfree(buf);
}
