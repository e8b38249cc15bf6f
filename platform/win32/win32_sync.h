// Platform layer: handles, waits, events, mutexes, semaphores, threads, critical sections,
// interlocked operations, thread-local storage and the last-error value.
#pragma once

#include "platform/win32/win32_types.h"

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// --- Last error ------------------------------------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD code);

// --- Handles and waits -----------------------------------------------------------------------
// (HANDLE)-1 is the current process: waits accept it and it never becomes signalled.
HANDLE GetCurrentProcess();
// The processors the process may run on (bit n: processor n; the first 64) and those of the
// machine. Only the current process; its processors are those of the calling thread.
BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processAffinityMask, PDWORD_PTR systemAffinityMask);
// The time all processors of the machine have spent idle, in the system (idle time included, as
// on Windows) and in user mode since the machine started, in 100 ns units; any pointer may be
// null.
BOOL GetSystemTimes(PFILETIME idleTime, PFILETIME kernelTime, PFILETIME userTime);
BOOL CloseHandle(HANDLE handle);
#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
void Sleep(DWORD milliseconds);
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// --- Events ----------------------------------------------------------------------------------
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// --- Mutexes and semaphores (machine-wide when named) -----------------------------------------
// A named object lives while any process holds a handle to it, also when a holder was killed:
// Create creates it or opens it (ERROR_ALREADY_EXISTS; its parameters then do not apply), Open
// fails with ERROR_FILE_NOT_FOUND when it does not exist. "Global\NAME" and "Local\NAME" (or
// "NAME") are two namespaces; a name is at most 260 characters (ERROR_FILENAME_EXCED_RANGE) and
// holds no further backslash (ERROR_PATH_NOT_FOUND); a name used by an object of the other kind
// fails with ERROR_INVALID_HANDLE. Without a name (or with an empty one) an object is local to
// the process.

// Mutexes: owned by a thread, recursively; ReleaseMutex by any other thread fails with
// ERROR_NOT_OWNER. A wait returns WAIT_ABANDONED (taking ownership) when the owner thread ended
// without releasing it, in this or another process (killed included).
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

// Semaphores: ReleaseSemaphore beyond the maximum count fails with ERROR_TOO_MANY_POSTS and
// changes nothing.
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCSTR name);
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name);
HANDLE OpenSemaphoreA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define EVENT_ALL_ACCESS 0x001F0003u
#define EVENT_MODIFY_STATE 0x0002u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u
#define SEMAPHORE_MODIFY_STATE 0x0002u

// --- Processes and threads -------------------------------------------------------------------
// Makes no system call once the process has asked (the id is kept on a page that the system
// clears in every child, however the child was made).
DWORD GetCurrentProcessId();
// The C run-time's form: the same id as a signed int.
int _getpid();
DWORD GetCurrentThreadId();
HANDLE GetCurrentThread();

// An extension of this layer, with no Windows counterpart (Windows has no fork(); there it would
// always be FALSE): TRUE while the calling thread runs inside the layer's own handling of a
// fork(), where fork handlers that the application registered before the library was loaded run.
// The layer makes no descriptor there (in a child, its child handler would close it at once), so
// a call made there cannot do its work whole and is refused. Makes no system call.
BOOL QvLayer_InsideForkHandling();

#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_SYNCHRONIZE SYNCHRONIZE
#define STILL_ACTIVE 259u
// A handle to a running process (also this one), waitable: signalled when the process ends. An
// id that names no process fails with ERROR_INVALID_PARAMETER, as on Windows. The access rights
// are not checked.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// STILL_ACTIVE while the process runs; afterwards its exit code when this process can learn it
// (a child not reaped yet: its exit status, or 128 + the signal that ended it), else 1.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

#define CREATE_SUSPENDED 0x00000004u
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*startAddress)(void*), void* argList,
                         unsigned initFlag, unsigned* threadId);
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetThreadId(HANDLE thread);

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
// Names a thread for debuggers (the system's thread name holds its first 15 bytes).
HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description);

// --- Critical sections (recursive, process-local) --------------------------------------------
// The storage is opaque to callers; the layer keeps its own lock object behind it.
typedef struct _RTL_CRITICAL_SECTION {
    void* impl;
    LONG recursionCount;
    DWORD owningThread;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);

// --- Interlocked operations ------------------------------------------------------------------
LONG InterlockedIncrement(LONG volatile* target);
LONG InterlockedDecrement(LONG volatile* target);
LONG InterlockedExchange(LONG volatile* target, LONG value);
LONG InterlockedExchangeAdd(LONG volatile* target, LONG value);
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);
LONGLONG InterlockedIncrement64(LONGLONG volatile* target);
LONGLONG InterlockedDecrement64(LONGLONG volatile* target);
LONGLONG InterlockedExchange64(LONGLONG volatile* target, LONGLONG value);
LONGLONG InterlockedCompareExchange64(LONGLONG volatile* destination, LONGLONG exchange, LONGLONG comparand);
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand);

// Interlocked singly linked list (lock-free stack of entries the caller owns).
typedef struct _SLIST_ENTRY {
    struct _SLIST_ENTRY* Next;
} SLIST_ENTRY, *PSLIST_ENTRY;
typedef struct alignas(16) _SLIST_HEADER {
    ULONGLONG Alignment;
    ULONGLONG Region;
} SLIST_HEADER, *PSLIST_HEADER;
void InitializeSListHead(PSLIST_HEADER head);
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry);
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head);
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head);
USHORT QueryDepthSList(PSLIST_HEADER head);

// --- Thread-local storage --------------------------------------------------------------------
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
DWORD TlsAlloc();
BOOL TlsFree(DWORD index);
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);
