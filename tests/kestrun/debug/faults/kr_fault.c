// SPDX-License-Identifier: GPL-2.0
/*
 * kr_fault: one deliberate fault per checker of the debug kernel, so that the VM harness can
 * show that each report reaches the console and that its grep sees it. Writing a fault's
 * name to /proc/kr_fault commits that fault once, in the writer's context:
 *
 *   none          nothing (a control: no report may follow)
 *   kasan         reads a freed allocation (use after free)
 *   ubsan         shifts an int by more than its width
 *   lockdep       takes two locks in one order, then in the other
 *   irqlock       takes a lock in softirq context, then with softirqs enabled
 *   rcu           dereferences an RCU pointer outside any RCU read-side section
 *   sleep         allocates with GFP_KERNEL under a spinlock
 *   list          deletes a list entry twice
 *   objects       frees memory holding an armed timer
 *   leak          drops the only pointer to an allocation (found by a kmemleak scan)
 *   softlockup    spins with preemption disabled for longer than the soft lockup threshold
 *   stall         spins with preemption disabled while a grace period waits for this CPU
 *   hung          sleeps uninterruptibly for longer than the hung task timeout
 *
 * Lockdep switches itself off after its first report, and so does a KASAN report (it taints
 * the kernel): a boot commits at most one of lockdep and irqlock, and kasan last.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/rcupdate.h>
#include <linux/list.h>
#include <linux/timer.h>
#include <linux/delay.h>
#include <linux/timekeeping.h>
#include <linux/interrupt.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>
#include <linux/string.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("deliberate faults for the debug kernel's checkers");

static DEFINE_MUTEX(fault_lock_a);
static DEFINE_MUTEX(fault_lock_b);
static DEFINE_SPINLOCK(fault_spin);
static DEFINE_SPINLOCK(fault_irq_spin);

struct fault_item {
	struct list_head node;
	int value;
};

struct fault_timed {
	struct timer_list timer;
	int value;
};

static int __rcu *fault_rcu_ptr;
static void *fault_leaked;

/* Volatile so that the compiler can neither fold the faults away nor warn about them. */
static volatile int fault_shift = 40;

static noinline void fault_kasan(void)
{
	char *p = kmalloc(32, GFP_KERNEL);

	if (!p)
		return;
	kfree(p);
	OPTIMIZER_HIDE_VAR(p);
	pr_info("kr_fault: read after free: %d\n", READ_ONCE(p[3]));
}

static noinline void fault_ubsan(void)
{
	int one = 1;

	pr_info("kr_fault: shifted: %d\n", one << fault_shift);
}

static noinline void fault_lockdep(void)
{
	mutex_lock(&fault_lock_a);
	mutex_lock(&fault_lock_b);
	mutex_unlock(&fault_lock_b);
	mutex_unlock(&fault_lock_a);

	mutex_lock(&fault_lock_b);
	mutex_lock(&fault_lock_a);
	mutex_unlock(&fault_lock_a);
	mutex_unlock(&fault_lock_b);
}

static bool fault_irq_ran;

static void fault_irq_timer(struct timer_list *t)
{
	spin_lock(&fault_irq_spin);
	WRITE_ONCE(fault_irq_ran, true);
	spin_unlock(&fault_irq_spin);
}

static noinline void fault_irqlock(void)
{
	struct timer_list t;
	int i;

	/* First the lock's use in softirq context, by a timer... */
	timer_setup_on_stack(&t, fault_irq_timer, 0);
	mod_timer(&t, jiffies + 1);
	for (i = 0; i < 100 && !READ_ONCE(fault_irq_ran); i++)
		msleep(10);
	del_timer_sync(&t);
	destroy_timer_on_stack(&t);
	/* ...then in process context with softirqs enabled: a timer may interrupt it here. */
	spin_lock(&fault_irq_spin);
	spin_unlock(&fault_irq_spin);
}

static noinline void fault_rcu(void)
{
	int *p = rcu_dereference(fault_rcu_ptr);

	pr_info("kr_fault: rcu pointer %p\n", p);
}

static noinline void fault_sleep(void)
{
	void *p;

	spin_lock(&fault_spin);
	p = kmalloc(64, GFP_KERNEL);
	spin_unlock(&fault_spin);
	kfree(p);
}

static noinline void fault_list(void)
{
	LIST_HEAD(head);
	struct fault_item item = { .value = 1 };

	list_add(&item.node, &head);
	list_del(&item.node);
	list_del(&item.node);
}

static void fault_timer_fn(struct timer_list *t)
{
}

static noinline void fault_objects(void)
{
	struct fault_timed *f = kzalloc(sizeof(*f), GFP_KERNEL);

	if (!f)
		return;
	timer_setup(&f->timer, fault_timer_fn, 0);
	mod_timer(&f->timer, jiffies + 60 * HZ);
	/* The object tracker deactivates the timer when it reports the free. */
	kfree(f);
}

static noinline void fault_leak(void)
{
	fault_leaked = kmalloc(200, GFP_KERNEL);
	pr_info("kr_fault: leaking %px\n", fault_leaked);
	WRITE_ONCE(fault_leaked, NULL);
}

/*
 * Spins with preemption disabled for this long by the clock, not by a delay loop: loops_per_jiffy
 * is calibrated at boot, and when the host was busier then than now, mdelay(20000) ends after 6 s.
 */
static void fault_spin_for(unsigned int seconds)
{
	u64 end;

	preempt_disable();
	end = ktime_get_ns() + (u64)seconds * NSEC_PER_SEC;
	while (ktime_get_ns() < end)
		cpu_relax();
	preempt_enable();
}

static noinline void fault_softlockup(void)
{
	fault_spin_for(5);
}

struct fault_rcu_item {
	struct rcu_head rcu;
};

static void fault_rcu_free(struct rcu_head *head)
{
	kfree(container_of(head, struct fault_rcu_item, rcu));
}

/* The stall timeout is 3 s at the least, and lockdep's RCU checking adds 5. */
static noinline void fault_stall(void)
{
	struct fault_rcu_item *item = kmalloc(sizeof(*item), GFP_KERNEL);

	if (!item)
		return;
	call_rcu(&item->rcu, fault_rcu_free);
	fault_spin_for(20);
	rcu_barrier();
}

static noinline void fault_hung(void)
{
	schedule_timeout_uninterruptible(4 * HZ);
}

static const struct {
	const char *name;
	void (*commit)(void);
} faults[] = {
	{ "none", NULL },
	{ "kasan", fault_kasan },
	{ "ubsan", fault_ubsan },
	{ "lockdep", fault_lockdep },
	{ "irqlock", fault_irqlock },
	{ "rcu", fault_rcu },
	{ "sleep", fault_sleep },
	{ "list", fault_list },
	{ "objects", fault_objects },
	{ "leak", fault_leak },
	{ "softlockup", fault_softlockup },
	{ "stall", fault_stall },
	{ "hung", fault_hung },
};

static ssize_t fault_write(struct file *file, const char __user *buf, size_t len, loff_t *pos)
{
	char name[32];
	size_t n = min(len, sizeof(name) - 1);
	size_t i;

	if (copy_from_user(name, buf, n))
		return -EFAULT;
	name[n] = '\0';
	strim(name);
	for (i = 0; i < ARRAY_SIZE(faults); i++) {
		if (strcmp(name, faults[i].name) == 0) {
			pr_info("kr_fault: committing %s\n", name);
			if (faults[i].commit)
				faults[i].commit();
			return len;
		}
	}
	return -EINVAL;
}

static const struct proc_ops fault_ops = {
	.proc_write = fault_write,
};

static int __init fault_init(void)
{
	return proc_create("kr_fault", 0200, NULL, &fault_ops) ? 0 : -ENOMEM;
}

static void __exit fault_exit(void)
{
	remove_proc_entry("kr_fault", NULL);
}

module_init(fault_init);
module_exit(fault_exit);
