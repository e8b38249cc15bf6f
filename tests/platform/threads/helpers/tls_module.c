/* A module with 48 bytes of thread-local data, as a stand-in with a thread_local has: loaded with
 * dlopen, it gets each thread's block from malloc on the thread's first use. */
static __thread long data[6];

void* qvtest_threadBlock(void);

void* qvtest_threadBlock(void) {
    data[0] = 1;
    return data;
}
