/* Built-in sanitizer options of every executable of the sanitized builds (QV_SANITIZE, QV_TSAN); options
 * given in ASAN_OPTIONS or TSAN_OPTIONS at run time still override them.
 *
 * intercept_tls_get_addr=0: the GCC 12 run-time records each thread's dynamically allocated TLS
 * blocks (those of modules loaded with dlopen, such as the IVI engine stand-in) by intercepting
 * __tls_get_addr, and guesses a block's bounds from the 16 bytes before it when the block starts
 * 16 bytes past a page boundary. With glibc >= 2.25 those bytes are the allocator's own chunk
 * header, so the "start" it reads is the allocation's stack id, a small number: the leak check at
 * exit then scans a near-null address and its tracer dies with SIGSEGV, failing a process that
 * passed. Where a block lands depends on every allocation made before it, so the crash came and
 * went with the set of tests linked into a binary. Without the interception the blocks are still
 * scanned: they are reached from the thread's descriptor through the loader's allocations.
 *
 * malloc_context_size=2, in an executable that defines qv_asan_forks_exiting_children (the
 * helpers whose forked children end through exit() while other threads of the parent allocate):
 * the GCC 12 run-time stores each allocation's and each free's stack in a depot. Storing a stack
 * the depot has not seen takes a spin lock of its hash bucket and, when the depot's region is
 * full, a spin lock under which it maps the next region (meanwhile every other new stack waits for
 * that lock); nothing takes these locks around fork(). A child forked while another thread of its
 * parent held one inherits it held, and the first new stack of the child that needs it (its exit
 * handlers and destructors free memory, in a child that ends through exit()) spins for ever. With
 * the default of 30 frames nearly every stack of a busy parent is new, so its depot grows all the
 * time, and such children hung (1 run in 32 of the forking application's test, 16 such tests at
 * once on 8 processors). With two frames a stack is the run-time's function and its direct
 * caller: the depot holds one stack per call site, in these helpers all of them fit in the region
 * it maps at the process's first allocation, and once the parent has passed its call sites it
 * seldom stores a new stack, so no thread of it holds either lock at a fork but by rare chance
 * (none of 264 runs of either test hung, 208 of them under that load).
 * Two is also the least that keeps the leak check: LeakSanitizer takes a block whose stack has no
 * frame past the run-time's own for reachable, so with 0 or 1 it reports no leak at all (a leaked
 * block: exit status 0 and no report). What the choice costs: every report of such an executable
 * (a leak, a use after free, a double free) shows two frames of each allocation's and free's
 * stack, the run-time's function (malloc, operator new, free, ...) and the function that called
 * it, which in a Debug build is often a library's own (std::__new_allocator<T>::allocate,
 * std::string's _M_construct); and the leaks allocated through one such caller are reported
 * together. The faulting access keeps its whole stack. ASAN_OPTIONS=malloc_context_size=30 at run
 * time gives whole stacks back, with the risk of that hang. */
const char* __asan_default_options(void);
extern const int qv_asan_forks_exiting_children __attribute__((weak));

const char* __asan_default_options(void) {
    if (&qv_asan_forks_exiting_children != 0) {
        return "intercept_tls_get_addr=0:malloc_context_size=2";
    }
    return "intercept_tls_get_addr=0";
}

/* The ThreadSanitizer build (QV_TSAN): a report of a lock-order inversion shows where both locks
 * were taken, not only the second. TSAN_OPTIONS given at run time still override it. */
const char* __tsan_default_options(void);

const char* __tsan_default_options(void) {
    return "second_deadlock_stack=1";
}
