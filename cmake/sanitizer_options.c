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
 * malloc_context_size=0, in an executable that defines qv_asan_forks_exiting_children: the GCC 12
 * run-time stores each allocation's and each free's stack in a depot whose region allocator takes
 * a spin lock when it maps a new region, and nothing takes that lock around fork(). A child forked
 * while another thread of its parent was mapping such a region inherits the lock held, and its
 * first free that stores a new stack (its exit handlers and destructors, in a child that ends
 * through exit()) spins for ever (a third of the runs of the forking application's test did). The
 * run-time keeps at least one frame a stack, so the depot then holds one stack per call site,
 * filled by the parent long before its forks, and a child's exit needs no new region of it (none
 * of 200 runs hung). Reports of such an executable show where the fault happened, with one frame
 * of the allocation's and the free's stacks. */
const char* __asan_default_options(void);
extern const int qv_asan_forks_exiting_children __attribute__((weak));

const char* __asan_default_options(void) {
    if (&qv_asan_forks_exiting_children != 0) {
        return "intercept_tls_get_addr=0:malloc_context_size=0";
    }
    return "intercept_tls_get_addr=0";
}

/* The ThreadSanitizer build (QV_TSAN): a report of a lock-order inversion shows where both locks
 * were taken, not only the second. TSAN_OPTIONS given at run time still override it. */
const char* __tsan_default_options(void);

const char* __tsan_default_options(void) {
    return "second_deadlock_stack=1";
}
