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
 * scanned: they are reached from the thread's descriptor through the loader's allocations. */
const char* __asan_default_options(void);

const char* __asan_default_options(void) {
    return "intercept_tls_get_addr=0";
}

/* The ThreadSanitizer build (QV_TSAN): a report of a lock-order inversion shows where both locks
 * were taken, not only the second. TSAN_OPTIONS given at run time still override it. */
const char* __tsan_default_options(void);

const char* __tsan_default_options(void) {
    return "second_deadlock_stack=1";
}
