#include "qvtavrelRemote/common/DriverBinding.h"

#include "qvtavrelRemote/common/DriverFunctions.gen.h"
#include "platform/win32/win32.h"

#include <atomic>
#include <mutex>

namespace qvtavreldriver {
namespace {

// Marks an export looked up and found missing, distinct from "not looked up yet" (null).
char missingMarker;
void* const kMissing = &missingMarker;

struct Binding {
    std::mutex mutex;  // serialises the load and the lookups
    HMODULE module = nullptr;
    std::atomic<void*> entries[kFunctionCount] = {};
};

Binding& binding() {
    // Never destroyed: stubs may run while the process ends.
    static Binding* const instance = new Binding();
    return *instance;
}

}  // namespace

void* entry(std::size_t index) {
    if (index >= kFunctionCount) {
        return nullptr;
    }
    Binding& b = binding();
    void* found = b.entries[index].load(std::memory_order_acquire);
    if (found == nullptr) {
        std::lock_guard<std::mutex> hold(b.mutex);
        found = b.entries[index].load(std::memory_order_relaxed);
        if (found == nullptr) {
            // The caller's last error survives the binding's own system calls.
            const DWORD callersError = GetLastError();
            if (b.module == nullptr) {
                b.module = LoadLibraryA(kModuleName);
            }
            if (b.module != nullptr) {
                const Export& e = kExports[index];
                const LPCSTR proc = e.ordinal != 0 ? MAKEINTRESOURCEA(e.ordinal) : e.name;
                FARPROC address = GetProcAddress(b.module, proc);
                found = address != nullptr ? reinterpret_cast<void*>(address) : kMissing;
                b.entries[index].store(found, std::memory_order_release);
            }
            SetLastError(callersError);
            if (found == nullptr) {
                return nullptr;
            }
        }
    }
    return found == kMissing ? nullptr : found;
}

}  // namespace qvtavreldriver
