// Process-local synchronisation: critical sections, interlocked operations, the interlocked
// singly linked list and thread-local storage.
#include "platform/win32/layer/kernel.h"
#include "platform/win32/layer/threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

using namespace qvplatform;

// --- Critical sections -----------------------------------------------------------------------

namespace {

// The lock behind a CRITICAL_SECTION. Only the owning thread changes `recursion`; `owner` is
// read by other threads only to learn that they are not the owner.
struct SectionLock {
    std::mutex mutex;
    std::atomic<DWORD> owner{0};
    LONG recursion = 0;
};

std::atomic<bool> g_failSectionInitialization{false};

SectionLock* sectionLock(LPCRITICAL_SECTION section) {
    auto* lock = section != nullptr ? static_cast<SectionLock*>(section->impl) : nullptr;
    if (lock == nullptr) {
        // Windows fails in undefined ways here; stop with a clear message instead.
        std::fprintf(stderr, "qvplatform: use of an uninitialised or deleted critical section\n");
        std::abort();
    }
    return lock;
}

// Mirrors the lock's state into the caller-visible fields (for diagnostics only).
void publish(LPCRITICAL_SECTION section, const SectionLock* lock) {
    __atomic_store_n(&section->recursionCount, lock->recursion, __ATOMIC_RELAXED);
    __atomic_store_n(&section->owningThread, lock->owner.load(std::memory_order_relaxed), __ATOMIC_RELAXED);
}

void initialize(LPCRITICAL_SECTION section, SectionLock* lock) {
    section->impl = lock;
    section->recursionCount = 0;
    section->owningThread = 0;
}

}  // namespace

namespace qvplatform {
namespace testhooks {
void failNextCriticalSectionInitialization() {
    g_failSectionInitialization = true;
}
}  // namespace testhooks
}  // namespace qvplatform

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    // Windows raises an out-of-memory exception here; the layer's form of it is std::bad_alloc.
    if (g_failSectionInitialization.exchange(false)) {
        throw std::bad_alloc();
    }
    initialize(section, new SectionLock);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD /*spinCount*/) {
    if (section == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    SectionLock* lock = g_failSectionInitialization.exchange(false) ? nullptr : new (std::nothrow) SectionLock;
    if (lock == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    initialize(section, lock);
    return TRUE;
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (section == nullptr || section->impl == nullptr) {
        return;
    }
    delete static_cast<SectionLock*>(section->impl);
    section->impl = nullptr;
    section->recursionCount = 0;
    section->owningThread = 0;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    SectionLock* lock = sectionLock(section);
    const DWORD self = GetCurrentThreadId();
    if (lock->owner.load(std::memory_order_relaxed) != self) {
        lock->mutex.lock();
        lock->owner.store(self, std::memory_order_relaxed);
    }
    ++lock->recursion;
    publish(section, lock);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    SectionLock* lock = sectionLock(section);
    const DWORD self = GetCurrentThreadId();
    if (lock->owner.load(std::memory_order_relaxed) != self) {
        if (!lock->mutex.try_lock()) {
            return FALSE;
        }
        lock->owner.store(self, std::memory_order_relaxed);
    }
    ++lock->recursion;
    publish(section, lock);
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    SectionLock* lock = sectionLock(section);
    if (lock->owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) {
        return;  // not entered by this thread: nothing to leave
    }
    if (--lock->recursion == 0) {
        lock->owner.store(0, std::memory_order_relaxed);
        publish(section, lock);
        lock->mutex.unlock();
        return;
    }
    publish(section, lock);
}

// --- Interlocked operations ------------------------------------------------------------------
// Full barriers, as on Windows.

namespace {

// Stores `exchange` when the destination holds `comparand`; returns the value found either way.
template <class T>
T compareExchange(T volatile* destination, T exchange, T comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

}  // namespace

LONG InterlockedIncrement(LONG volatile* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(LONG volatile* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
    return compareExchange(destination, exchange, comparand);
}

LONGLONG InterlockedIncrement64(LONGLONG volatile* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}

LONGLONG InterlockedDecrement64(LONGLONG volatile* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}

LONGLONG InterlockedExchange64(LONGLONG volatile* target, LONGLONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONGLONG InterlockedCompareExchange64(LONGLONG volatile* destination, LONGLONG exchange, LONGLONG comparand) {
    return compareExchange(destination, exchange, comparand);
}

PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand) {
    return compareExchange(destination, exchange, comparand);
}

// --- Interlocked singly linked list ----------------------------------------------------------
// The header holds the first entry (Alignment) and the depth (Region). Each list is guarded by
// one of a few striped locks chosen by the header's address: short critical sections, no ABA
// problem, and no 16-byte compare-and-swap needed. The depth alone is read without the lock.

namespace {

std::mutex& listLock(PSLIST_HEADER head) {
    constexpr size_t kStripes = 64;
    static auto* locks = new std::mutex[kStripes];
    return locks[(reinterpret_cast<uintptr_t>(head) / alignof(SLIST_HEADER)) % kStripes];
}

PSLIST_ENTRY firstEntry(PSLIST_HEADER head) {
    return reinterpret_cast<PSLIST_ENTRY>(static_cast<uintptr_t>(head->Alignment));
}

void setFirstEntry(PSLIST_HEADER head, PSLIST_ENTRY entry) {
    head->Alignment = static_cast<ULONGLONG>(reinterpret_cast<uintptr_t>(entry));
}

// The depth is read without the lock (QueryDepthSList), so it is always stored atomically.
void setDepth(PSLIST_HEADER head, ULONGLONG depth) {
    __atomic_store_n(&head->Region, depth, __ATOMIC_RELEASE);
}

}  // namespace

void InitializeSListHead(PSLIST_HEADER head) {
    auto g = lockSpinning(listLock(head));
    head->Alignment = 0;
    setDepth(head, 0);
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry) {
    auto g = lockSpinning(listLock(head));
    PSLIST_ENTRY previous = firstEntry(head);
    entry->Next = previous;
    setFirstEntry(head, entry);
    setDepth(head, static_cast<USHORT>(head->Region + 1));
    return previous;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head) {
    auto g = lockSpinning(listLock(head));
    PSLIST_ENTRY entry = firstEntry(head);
    if (entry != nullptr) {
        setFirstEntry(head, entry->Next);
        setDepth(head, static_cast<USHORT>(head->Region - 1));
    }
    return entry;
}

PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head) {
    auto g = lockSpinning(listLock(head));
    PSLIST_ENTRY entries = firstEntry(head);
    head->Alignment = 0;
    setDepth(head, 0);
    return entries;
}

// Without the lock, as on Windows: a thread that looks for work asks it often.
USHORT QueryDepthSList(PSLIST_HEADER head) {
    return static_cast<USHORT>(__atomic_load_n(&head->Region, __ATOMIC_ACQUIRE));
}

// --- Thread-local storage --------------------------------------------------------------------
// Each slot has a generation that TlsAlloc advances, and each thread keeps (generation, value)
// per slot: a value stored under an earlier allocation of the slot reads as null, as Windows
// clears a freed slot in every thread.

namespace {

constexpr DWORD kTlsSlots = 1088;  // 64 plus the 1024 expansion slots of Windows

struct TlsSlots {
    std::mutex lock;
    std::atomic<bool> used[kTlsSlots] = {};
    std::atomic<uint64_t> generation[kTlsSlots] = {};
};

TlsSlots& tlsSlots() {
    static auto* slots = new TlsSlots;
    return *slots;
}

struct TlsValue {
    uint64_t generation = 0;
    void* value = nullptr;
};

std::vector<TlsValue>& tlsValues() {
    thread_local std::vector<TlsValue> values;
    return values;
}

bool isAllocated(DWORD index) {
    return index < kTlsSlots && tlsSlots().used[index].load(std::memory_order_acquire);
}

}  // namespace

DWORD TlsAlloc() {
    TlsSlots& slots = tlsSlots();
    std::lock_guard<std::mutex> g(slots.lock);
    for (DWORD i = 0; i < kTlsSlots; ++i) {
        if (!slots.used[i].load(std::memory_order_relaxed)) {
            slots.generation[i].fetch_add(1, std::memory_order_relaxed);
            slots.used[i].store(true, std::memory_order_release);
            return i;
        }
    }
    return fail(ERROR_NO_MORE_ITEMS, TLS_OUT_OF_INDEXES);
}

BOOL TlsFree(DWORD index) {
    TlsSlots& slots = tlsSlots();
    std::lock_guard<std::mutex> g(slots.lock);
    if (!isAllocated(index)) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    slots.used[index].store(false, std::memory_order_release);
    return TRUE;
}

LPVOID TlsGetValue(DWORD index) {
    if (!isAllocated(index)) {
        return fail(ERROR_INVALID_PARAMETER, static_cast<LPVOID>(nullptr));
    }
    // Callers tell a stored null from a failure by the last error.
    SetLastError(ERROR_SUCCESS);
    const std::vector<TlsValue>& values = tlsValues();
    if (index >= values.size() ||
        values[index].generation != tlsSlots().generation[index].load(std::memory_order_relaxed)) {
        return nullptr;
    }
    return values[index].value;
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
    if (!isAllocated(index)) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::vector<TlsValue>& values = tlsValues();
    if (index >= values.size()) {
        values.resize(index + 1);
    }
    values[index] = TlsValue{tlsSlots().generation[index].load(std::memory_order_relaxed), value};
    return TRUE;
}
