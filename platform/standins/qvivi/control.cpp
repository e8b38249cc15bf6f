// The stand-in engine's control interface (qvsim_*): tests force a status on a function, pause its
// next call, and read how often each function was called and how many sessions are open. The
// system never calls it.
#include "platform/standins/qvivi/engine.h"
#include "platform/standins/function_names.h"
#include "platform/standins/qvivi/qvsim_qvivi.h"

#include <atomic>
#include <cstring>

namespace qvivi {
namespace {

// One forced status and how many more calls receive it; enter counts it down.
struct Forced {
    ViStatus status = 0;
    int32_t remaining = 0;  // negative: every call
};

struct Control {
    std::atomic<int64_t> calls[kFunctionCount] = {};
    // Equals the number of entries in `forced`, changed only under `mutex`, so enter can skip the
    // lock while nothing is forced.
    std::atomic<int> forcedCount{0};
    std::mutex mutex;
    std::map<int, Forced> forced;
    // Lets forcedString skip the lock; it is read again under the lock because a concurrent call
    // may clear it meanwhile.
    std::atomic<bool> stringForced{false};
    ViAttr stringAttribute = 0;  // guarded by mutex, as stringValue
    std::string stringValue;
    // Lets every counted call skip the lock when no pause is armed.
    std::atomic<bool> pauseArmed{false};
    int pauseIndex = -1;  // guarded by mutex, as the pause and its context
    void (*pause)(void*) = nullptr;
    void* pauseContext = nullptr;
};

Control& control() {
    static Control* c = new Control;  // never destroyed: exports may run while the process exits
    return *c;
}

int indexOf(const char* name) { return qvstandin::indexOfName(kFunctionNames, kFunctionCount, name); }

// Runs the armed pause when `index` is the function it waits for, once, outside the lock.
void pauseIfArmed(Control& c, int index) {
    // Fast path taken on nearly every call; the armed state is confirmed under the lock below.
    if (!c.pauseArmed.load(std::memory_order_acquire)) {
        return;
    }
    void (*pause)(void*) = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.pauseIndex != index || c.pause == nullptr) {
            return;
        }
        pause = c.pause;
        context = c.pauseContext;
        // Disarmed before the pause runs, so when two threads race only the first gets the
        // callback and the second sees a null pause.
        c.pause = nullptr;
        c.pauseIndex = -1;
        c.pauseArmed.store(false, std::memory_order_release);
    }
    // The mutex is not recursive, so the callback may call qvsim_* functions that take it only
    // because it runs after the lock is released.
    pause(context);
}

}  // namespace

// Counts the call before anything else, so forced and paused calls are still counted; the pause
// runs before the forced status is looked up. Example with times 2: the first call leaves
// remaining at 1, the second brings it to 0 and erases the entry, and the third finds nothing and
// returns false. A negative remaining never passes the > 0 test, so that status stays forced until
// cleared.
bool enter(int index, ViStatus* forced) {
    Control& c = control();
    c.calls[index].fetch_add(1, std::memory_order_relaxed);
    pauseIfArmed(c, index);
    // Callers passing no status pointer only get counting and pausing.
    if (forced == nullptr || c.forcedCount.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.forced.find(index);
    if (it == c.forced.end()) {
        return false;
    }
    *forced = it->second.status;
    if (it->second.remaining > 0 && --it->second.remaining == 0) {
        c.forced.erase(it);
        c.forcedCount.fetch_sub(1, std::memory_order_release);
    }
    return true;
}

bool forcedString(ViAttr id, std::string& value) {
    Control& c = control();
    if (!c.stringForced.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.stringForced.load(std::memory_order_relaxed) || c.stringAttribute != id) {
        return false;
    }
    value = c.stringValue;
    return true;
}

}  // namespace qvivi

extern "C" {

QVSIM_API int32_t qvsim_forceStatus(const char* function, int32_t status, int32_t times) {
    const int index = qvivi::indexOf(function);
    // Zero calls is rejected; a negative count forces every call.
    if (index < 0 || times == 0) {
        return -1;
    }
    qvivi::Control& c = qvivi::control();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Replacing an existing entry must not count it twice.
    if (c.forced.find(index) == c.forced.end()) {
        c.forcedCount.fetch_add(1, std::memory_order_release);
    }
    c.forced[index] = qvivi::Forced{status, times};
    return 0;
}

QVSIM_API void qvsim_clearForcedStatuses(void) {
    qvivi::Control& c = qvivi::control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.forced.clear();
    c.forcedCount.store(0, std::memory_order_release);
}

QVSIM_API void qvsim_forceStringAttribute(ViAttr attributeId, const char* value) {
    qvivi::Control& c = qvivi::control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.stringAttribute = attributeId;
    c.stringValue = value != nullptr ? value : "";
    // A null value stops forcing; the stored value becomes empty.
    c.stringForced.store(value != nullptr, std::memory_order_release);
}

QVSIM_API int64_t qvsim_callCount(const char* function) {
    if (function == nullptr) {
        int64_t all = 0;
        // A null name asks for the total over all functions.
        for (const auto& n : qvivi::control().calls) {
            all += n.load(std::memory_order_relaxed);
        }
        return all;
    }
    const int index = qvivi::indexOf(function);
    // An unknown name gives -1, so it cannot be mistaken for a count of zero.
    return index < 0 ? -1 : qvivi::control().calls[index].load(std::memory_order_relaxed);
}

QVSIM_API void qvsim_resetCallCounts(void) {
    for (auto& n : qvivi::control().calls) {
        n.store(0, std::memory_order_relaxed);
    }
}

QVSIM_API int32_t qvsim_openSessionCount(void) {
    return qvivi::openSessionCount();
}

QVSIM_API void qvsim_reuseFreedHandles(int32_t on) {
    qvivi::reuseFreedHandles(on != 0);
}

QVSIM_API int32_t qvsim_pauseNextCall(const char* function, void (*pause)(void*), void* context) {
    const int index = qvivi::indexOf(function);
    if (index < 0) {
        return -1;
    }
    qvivi::Control& c = qvivi::control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.pauseIndex = index;
    c.pause = pause;
    c.pauseContext = context;
    // A null pause disarms; the index is still stored but never matched, since pauseIfArmed also
    // needs a pause.
    c.pauseArmed.store(pause != nullptr, std::memory_order_release);
    return 0;
}

QVSIM_API int32_t qvsim_lockState(ViSession vi, int32_t* depth, int32_t* waiters) {
    // The shared pointer keeps the session alive while its lock state is read.
    qvivi::SessionPtr s = qvivi::findSession(vi);
    if (!s) {
        return -1;
    }
    // Holding lockMutex makes depth and waiters one consistent snapshot.
    std::lock_guard<std::mutex> lock(s->lockMutex);
    if (depth != nullptr) {
        *depth = s->depth;
    }
    if (waiters != nullptr) {
        *waiters = s->waiters;
    }
    return 0;
}

}  // extern "C"
