// SPDX-License-Identifier: GPL-2.0
/*
 * kestrun: the character device and the shared region.
 *
 * The voice application opens the device, maps the 2 MiB shared region and
 * drives channels through ioctl or the command queue.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/personality.h>
#include <linux/sched.h>
#include <linux/gfp.h>
#include <linux/poll.h>
#include <linux/uaccess.h>
#include <linux/device.h>
#include <linux/version.h>

#include "rtp_common.h"
#include "rtp_chan.h"
#include "rtp_cmd.h"
#include "rtp_collect.h"
#include "rtp_dev.h"
#include "rtp_iprule.h"
#include "rtp_queue.h"
#include "rtp_timer.h"

struct rtp_dev_state rtp_dev;

static int rtp_major = KR_MAJOR;
module_param(rtp_major, int, 0444);
MODULE_PARM_DESC(rtp_major, "character device major (0: dynamic)");

static u8 app_open_cnt;
static u8 app_close_cnt;

/* Read-only views of the device's state and counters. */
module_param(app_open_cnt, byte, 0444);
MODULE_PARM_DESC(app_open_cnt, "opens of the device since load (read-only)");
module_param(app_close_cnt, byte, 0444);
MODULE_PARM_DESC(app_close_cnt, "releases of the device since load (read-only)");

/* Event-queue size of each layout, as logged by mmap. */
static u32 rtp_event_queue_size(u8 method)
{
	switch (method) {
	case KR_METHOD_1024:
		return KR_Q1024_SET_SIZE;
	case KR_METHOD_256:
		return KR_Q256_SET_SIZE;
	case KR_METHOD_256_MULTI:
		return KR_EVENT_AREA_MAX;
	case KR_METHOD_V6:
		return KR_QV6_SET_SIZE;
	case KR_METHOD_V6_MULTI:
		return KR_EVENT_AREA_MAX;
	default:
		return 0;
	}
}

/*
 * Guards the device's open flags and the open and release counters, so that
 * opens and releases from several processes or kernel callers take turns.
 * Kernel callers may come from any context but hard interrupts: a spinlock,
 * taken before rtp_kccb_lock and rtp_iprule_lock.
 */
static DEFINE_SPINLOCK(rtp_dev_lock);

int rtp_open(struct inode *inode, struct file *file)
{
	spin_lock_bh(&rtp_dev_lock);
	if (rtp_dev.flags & RTP_DEV_OPENED) {
		rtp_dev.flags = 0;
		if (file)
			file->private_data = NULL;
		spin_lock_bh(&rtp_kccb_lock);
		__rtp_close_all();
		spin_unlock_bh(&rtp_kccb_lock);
		printk_ratelimited(KERN_DEBUG "kestrun: re-opened\n");
	}
	rtp_dev.flags = RTP_DEV_OPENED;
	if (file)
		file->private_data = &rtp_dev;
	rtp_kccb_init();
	printk_ratelimited(KERN_DEBUG "kestrun: opened\n");
	WRITE_ONCE(rtp_accel_stat, 1);
	if (app_open_cnt < 255)
		app_open_cnt++;
	spin_unlock_bh(&rtp_dev_lock);
	return 0;
}
EXPORT_SYMBOL(rtp_open);

static int rtpdrv_fasync(int fd, struct file *file, int on)
{
	return fasync_helper(fd, file, on, &rtp_state.warn_async);
}

int rtp_release(struct inode *inode, struct file *file)
{
	spin_lock_bh(&rtp_dev_lock);
	if (app_close_cnt < 127)
		app_close_cnt++;
	if (rtp_dev.flags & RTP_DEV_OPENED) {
		rtp_dev.flags = 0;
		if (file)
			file->private_data = NULL;
		rtp_kccb_release();
		rtp_iprule_free_all();
		printk_ratelimited(KERN_DEBUG "kestrun: releasing...\n");
	} else {
		printk_ratelimited(KERN_DEBUG "kestrun: not activated\n");
	}
	rtp_collect_restart();
	rtp_chan_counts_reset();
	spin_unlock_bh(&rtp_dev_lock);
	if (file)
		rtpdrv_fasync(-1, file, 0);
	return 0;
}
EXPORT_SYMBOL(rtp_release);

/*
 * read and write move bytes between the caller and the region at the file
 * position; the bound is computed in 64 bits so no position or count can wrap
 * past it.
 */
static int rtp_rw_check(loff_t pos, size_t count)
{
	if (pos < 0 || (u64)pos + (u64)count >= KR_DEV_SIZE)
		return -EACCES;
	if (count > INT_MAX)
		return -EFAULT;
	return 0;
}

static ssize_t rtp_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	int err = rtp_rw_check(*ppos, count);

	if (err)
		return err;
	if (copy_to_user(buf, rtp_dev.region + *ppos, count))
		return -EFAULT;
	*ppos += count;
	return count;
}

static ssize_t rtp_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	int err = rtp_rw_check(*ppos, count);

	if (err)
		return err;
	if (copy_from_user(rtp_dev.region + *ppos, buf, count))
		return -EFAULT;
	*ppos += count;
	return count;
}

static __poll_t rtp_poll(struct file *file, poll_table *wait)
{
	return rtp_poll_pacing(file, wait);
}

static void rtp_vm_flags_mod(struct vm_area_struct *vma, unsigned long set, unsigned long clear)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
	vm_flags_mod(vma, set, clear);
#else
	vma->vm_flags = (vma->vm_flags | set) & ~clear;
#endif
}

/*
 * The mapping always starts at the region's first byte; its size selects the
 * event-area layout. The mapping keeps the file, and so the module, referenced
 * until it is gone: the module cannot unload under an application's mapping.
 */
static int rtp_mmap(struct file *file, struct vm_area_struct *vma)
{
	unsigned long size = vma->vm_end - vma->vm_start;
	u8 method;

	if (!rtp_dev.region)
		return -ENOMEM;
	/*
	 * Shared mappings only, with the flags the kernel gave them: the region is
	 * one memory for the application and the module, which a private copy
	 * would not be. Nor does the module make a mapping shared itself: 5.10
	 * counts a file's writable mappings by the flags asked for but uncounts
	 * them by the mapping's, so one private (or read-only) mapping turned
	 * shared here would refuse every later shared mapping of the device (EPERM).
	 */
	if (!(vma->vm_flags & VM_MAYSHARE))
		return -EINVAL;
	/*
	 * Never executable: a request for it is refused, and mprotect cannot add
	 * it later. A process whose personality makes every readable mapping
	 * executable gets the mapping without it.
	 */
	if (vma->vm_flags & VM_EXEC) {
		if (!(current->personality & READ_IMPLIES_EXEC))
			return -EPERM;
		rtp_vm_flags_mod(vma, 0, VM_EXEC);
		vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	}
	rtp_dev.dev_size = KR_DEV_SIZE;
	method = kr_method_for_size(size);
	rtp_queue_set_method(method);
	if (size > KR_REGION_SIZE) {
		printk_ratelimited(KERN_CRIT "kestrun: ERROR: Request mmap size:%lu out of range(%u)\n",
				   size, KR_REGION_SIZE);
		return -EINVAL;
	}
	rtp_vm_flags_mod(vma, 0, VM_MAYEXEC);
	if (remap_pfn_range(vma, vma->vm_start, virt_to_phys(rtp_dev.region) >> PAGE_SHIFT,
			    size, vma->vm_page_prot))
		return -EAGAIN;
	if (method)
		rtp_queue_set_use(1);
	rtp_queue_sync();
	printk_ratelimited(KERN_INFO "kestrun: version %s(%s)\n", KR_VERSION, RTP_BUILD_DATE);
	printk_ratelimited(KERN_INFO "kestrun: mmap: %p --> %lx ~ %lx(vm size=%lu,dev size=%u,mmap size=%u,pageorder:%d,event queue size=%u,method[%d]:%s)\n",
			   rtp_dev.region, vma->vm_start, vma->vm_end, size, KR_DEV_SIZE,
			   KR_REGION_SIZE, KR_REGION_ORDER, rtp_event_queue_size(method), method,
			   method ? "queue" : "ioctl");
	spin_lock_bh(&rtp_dev_lock);
	rtp_dev.flags |= RTP_DEV_MAPPED;
	spin_unlock_bh(&rtp_dev_lock);
	return 0;
}

static const struct file_operations rtp_fops = {
	.owner = THIS_MODULE,
	.open = rtp_open,
	.release = rtp_release,
	.read = rtp_read,
	.write = rtp_write,
	.poll = rtp_poll,
	.mmap = rtp_mmap,
	.unlocked_ioctl = rtp_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.fasync = rtpdrv_fasync,
};

static void rtp_region_reserve(bool on)
{
	unsigned long i;

	for (i = 0; i < KR_REGION_SIZE / PAGE_SIZE; i++) {
		struct page *page = virt_to_page(rtp_dev.region + i * PAGE_SIZE);

		if (on)
			SetPageReserved(page);
		else
			ClearPageReserved(page);
	}
}

static void rtp_region_free(void)
{
	if (!rtp_dev.region)
		return;
	rtp_region_reserve(false);
	free_pages((unsigned long)rtp_dev.region, KR_REGION_ORDER);
	rtp_dev.region = NULL;
	rtp_dev.send_area = NULL;
	rtp_dev.recv_area = NULL;
	rtp_dev.event_area = NULL;
}


/* The device in a class of its own, so that devtmpfs and mdev make /dev/kestrun. */
static struct class *rtp_class;

static int rtp_devnode_create(void)
{
	struct device *dev;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	rtp_class = class_create(RTP_DRV_NAME);
#else
	rtp_class = class_create(THIS_MODULE, RTP_DRV_NAME);
#endif
	if (IS_ERR(rtp_class))
		return PTR_ERR(rtp_class);
	dev = device_create(rtp_class, NULL, MKDEV(rtp_major, 0), NULL, RTP_DRV_NAME);
	if (IS_ERR(dev)) {
		class_destroy(rtp_class);
		return PTR_ERR(dev);
	}
	return 0;
}

static void rtp_devnode_remove(void)
{
	device_destroy(rtp_class, MKDEV(rtp_major, 0));
	class_destroy(rtp_class);
}

/*
 * The shared region, the character device and its node. Everything a system
 * call can reach is ready before: the device is registered here.
 */
int rtp_dev_init(void)
{
	int ret;

	rtp_dev.region = (u8 *)__get_free_pages(GFP_KERNEL, KR_REGION_ORDER);
	if (!rtp_dev.region) {
		printk(KERN_WARNING "kestrun: unable to alloc mem\n");
		return -ENOMEM;
	}
	/* A mapping may cover the whole region: no stale kernel memory may reach it. */
	memset(rtp_dev.region, 0, KR_REGION_SIZE);
	rtp_region_reserve(true);
	rtp_dev.send_area = rtp_dev.region + KR_SEND_AREA;
	rtp_dev.recv_area = rtp_dev.region + KR_RECV_AREA;
	rtp_dev.event_area = rtp_dev.region + KR_EVENT_AREA;

	ret = register_chrdev(rtp_major, RTP_DRV_NAME, &rtp_fops);
	if (ret < 0) {
		printk(KERN_WARNING "kestrun: unable to get major %d,result %d\n", rtp_major, ret);
		goto err_chrdev;
	}
	if (rtp_major == 0)
		rtp_major = ret;
	ret = rtp_devnode_create();
	if (ret) {
		printk(KERN_WARNING "kestrun: unable to create the device node, result %d\n", ret);
		goto err_devnode;
	}

	printk(KERN_INFO "kestrun: version %s(%s)\n", KR_VERSION, RTP_BUILD_DATE);
	printk(KERN_INFO "kestrun: mmap buffer (0x%p/%p tatal-%d bytes, %d/%d/%d) initialized.\n",
	       rtp_dev.region, rtp_dev.event_area, KR_DEV_SIZE, KR_AREA_SIZE, KR_AREA_SIZE,
	       KR_EVENT_AREA_MAX);
	printk(KERN_INFO "kestrun: event size-%d / que size-%d / ccb size-%d\n",
	       KR_REC_SIZE, KR_Q256_SET_SIZE, KR_CCB_V4_SIZE);
	return 0;

err_devnode:
	unregister_chrdev(rtp_major, RTP_DRV_NAME);
err_chrdev:
	rtp_region_free();
	return ret;
}

void rtp_dev_exit(void)
{
	rtp_devnode_remove();
	unregister_chrdev(rtp_major, RTP_DRV_NAME);
	rtp_region_free();
}
