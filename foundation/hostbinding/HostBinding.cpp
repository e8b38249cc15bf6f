// Late binding of the graphical host environment's run-time: module search, per-entry cache of
// resolved exports, the fatal failure, and the exports through which a host names its run-time.
//
// The cache. Each entry has eight slots. A slot holds a pointer to an immutable binding record
// {module, key, entry}: a record is filled completely before it is published with one atomic
// compare-exchange of the slot, and never changes afterwards, so a reader that matches module
// and key always takes the entry resolved in that very module. (Storing the three fields one by
// one would let a reader pair one module with another module's entry while a slot is being
// taken over.) A record that a later one replaces is kept, not freed: a reader on another thread
// may still be looking at it. Records are replaced only when a run-time module was unloaded, or
// reloaded as another version at the same address, so the kept ones stay few.
//
// The key of a module is the 32-bit word holding the major and minor image version of its
// optional header; a module without a version gets a fixed non-zero key, so a key is never 0.
//
// A slot is taken only when it is free, when it holds the same module under another version, or
// when its module has been unloaded. A slot of another live module is never taken over: two
// live run-times (two copies, or two versions) then keep one slot each instead of evicting each
// other on every call.
#include "foundation/hostbinding/HostBinding.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace hostbinding {
namespace {

constexpr int kSlotCount = 8;
constexpr DWORD kNoTlsIndex = TLS_OUT_OF_INDEXES;
// The key of a module whose image version word is 0 (a key of 0 would mean "free").
constexpr std::uint32_t kKeyOfUnversionedModule = 0xFFFFFFFFu;
// The buffer in which a module's file name is asked for to learn whether it is still loaded.
constexpr DWORD kModulePathChars = 261;
// The fatal message is cut to this many characters.
constexpr std::size_t kFatalTextChars = 255;

constexpr const char* kNotInHostText = "graviov.lib was not called from a Gravio process.";
constexpr const char* kFatalCaption = "Fatal Error";

// One export resolved in one module; immutable once published in a slot.
struct Binding {
    HMODULE module;
    std::uint32_t key;
    FARPROC entry;
    Binding* nextRetired;  // chains records replaced in their slot (see retire)
};

// The cache slots of one entry and the name of the run-time's export.
struct LazyEntry {
    constexpr explicit LazyEntry(const char* name) : slots{}, exportName(name) {}
    std::atomic<Binding*> slots[kSlotCount];
    const char* exportName;
};

LazyEntry g_handleDispose("GvHandleDispose");
LazyEntry g_handleNewZeroed("GvHandleNewZeroed");
LazyEntry g_handleResizeZeroed("GvHandleResizeZeroed");
LazyEntry g_pascalCompare("GvPascalCompare");
LazyEntry g_languageText("GvLanguageText");

// Records replaced in their slot, kept for readers that may still hold them.
std::atomic<Binding*> g_retired{nullptr};

// Set by the host through SetGVRTModule and SetGVRTTLSIndex.
std::atomic<HMODULE> g_runtimeModule{nullptr};
std::atomic<DWORD> g_tlsIndex{kNoTlsIndex};

// The binding's own lookups set the thread's last error; the caller's value is kept.
class LastErrorKeeper {
public:
    LastErrorKeeper() : saved_(GetLastError()) {}
    ~LastErrorKeeper() {
        SetLastError(saved_);
    }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    DWORD saved_;
};

[[noreturn]] void fatal(const char* text) {
    MessageBoxA(nullptr, text, kFatalCaption, MB_TASKMODAL | MB_ICONERROR);
    ExitProcess(1);
}

[[noreturn]] void fatalUnresolvable(const char* exportName) {
    char text[kFatalTextChars + 1];
    std::snprintf(text, sizeof text,
                  "graviov.lib was unable to locate a suitable location to resolve \"%s\". This may happen "
                  "when too many instances of Gravio have been loaded into the same process.",
                  exportName);
    fatal(text);
}

// The image version word of a module (major version in the low, minor in the high half), read
// through its image headers; never 0.
std::uint32_t keyOf(HMODULE module) {
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const std::uint32_t word = static_cast<std::uint32_t>(nt->OptionalHeader.MajorImageVersion) |
                               (static_cast<std::uint32_t>(nt->OptionalHeader.MinorImageVersion) << 16);
    return word != 0 ? word : kKeyOfUnversionedModule;
}

bool isLoaded(HMODULE module) {
    char path[kModulePathChars];
    return GetModuleFileNameA(module, path, kModulePathChars) != 0;
}

bool holds(const Binding* b, HMODULE module, std::uint32_t key) {
    return b != nullptr && b->module == module && b->key == key;
}

void retire(Binding* b) {
    Binding* head = g_retired.load(std::memory_order_relaxed);
    do {
        b->nextRetired = head;
    } while (!g_retired.compare_exchange_weak(head, b, std::memory_order_release, std::memory_order_relaxed));
}

// A record not yet published; deleted unless a slot took it.
class FreshBinding {
public:
    FreshBinding(HMODULE module, std::uint32_t key, FARPROC entry)
        : b_(new (std::nothrow) Binding{module, key, entry, nullptr}) {}
    ~FreshBinding() {
        delete b_;
    }
    FreshBinding(const FreshBinding&) = delete;
    FreshBinding& operator=(const FreshBinding&) = delete;

    explicit operator bool() const {
        return b_ != nullptr;
    }

    // Publishes the record in `slot` if the slot still holds `expected`; otherwise `expected`
    // receives what the slot holds now.
    bool publish(std::atomic<Binding*>& slot, Binding*& expected) {
        if (!slot.compare_exchange_strong(expected, b_, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return false;
        }
        if (expected != nullptr) {
            retire(expected);
        }
        b_ = nullptr;
        return true;
    }

private:
    Binding* b_;
};

FARPROC resolve(const LazyEntry& entry, HMODULE module) {
    return GetProcAddress(module, entry.exportName);
}

// The cached entry of (module, key), without locking; null when no slot holds the pair.
FARPROC cached(const LazyEntry& entry, HMODULE module, std::uint32_t key) {
    for (const std::atomic<Binding*>& slot : entry.slots) {
        const Binding* b = slot.load(std::memory_order_acquire);
        if (holds(b, module, key)) {
            return b->entry;
        }
    }
    return nullptr;
}

// The export of `entry` in (module, key): from the cache, else resolved and stored in the first
// slot that is free or holds this module under another version. Null when the module lacks the
// export or no such slot is left. Two threads resolving the same pair at once end with one slot.
FARPROC gvBindLookupCache(LazyEntry& entry, HMODULE module, std::uint32_t key) {
    if (FARPROC hit = cached(entry, module, key)) {
        return hit;
    }
    const FARPROC address = resolve(entry, module);
    if (address == nullptr) {
        return nullptr;
    }
    FreshBinding fresh(module, key, address);
    if (!fresh) {
        return address;  // no memory for a record: used once, uncached
    }
    for (std::atomic<Binding*>& slot : entry.slots) {
        Binding* current = slot.load(std::memory_order_acquire);
        for (;;) {
            if (holds(current, module, key)) {
                return current->entry;  // another thread stored the same pair meanwhile
            }
            if (current != nullptr && current->module != module) {
                break;  // another module's slot
            }
            if (fresh.publish(slot, current)) {
                return address;
            }
        }
    }
    return nullptr;
}

// The run-time's export of `entry` for the calling thread's run-time module; fatal when there is
// no run-time module or the export cannot be resolved and cached.
FARPROC gvBindResolveProc(LazyEntry& entry) {
    LastErrorKeeper keepLastError;
    const HMODULE module = gvBindFindRuntimeModule();
    if (module == nullptr) {
        fatal(kNotInHostText);
    }
    const std::uint32_t key = keyOf(module);
    if (FARPROC hit = gvBindLookupCache(entry, module, key)) {
        return hit;
    }
    // Every slot is held by another module: take over one whose module has been unloaded.
    if (const FARPROC address = resolve(entry, module)) {
        FreshBinding fresh(module, key, address);
        if (!fresh) {
            return address;
        }
        for (std::atomic<Binding*>& slot : entry.slots) {
            Binding* current = slot.load(std::memory_order_acquire);
            while (current != nullptr && !holds(current, module, key) && !isLoaded(current->module)) {
                if (fresh.publish(slot, current)) {
                    return address;
                }
            }
            if (holds(current, module, key)) {
                return current->entry;
            }
        }
    }
    if (FARPROC hit = gvBindLookupCache(entry, module, key)) {
        return hit;
    }
    fatalUnresolvable(entry.exportName);
}

}  // namespace

HMODULE gvBindFindRuntimeModule() {
    LastErrorKeeper keepLastError;
    const DWORD index = g_tlsIndex.load(std::memory_order_acquire);
    if (index != kNoTlsIndex) {
        if (void* value = TlsGetValue(index)) {
            return static_cast<HMODULE>(value);
        }
    }
    if (const HMODULE set = g_runtimeModule.load(std::memory_order_acquire)) {
        return set;
    }
    if (const HMODULE program = GetModuleHandleA(nullptr)) {
        if (GetProcAddress(program, "gGVRTVersion") != nullptr || GetProcAddress(program, "GvAppHandleNew") != nullptr) {
            return program;
        }
    }
    if (const HMODULE runtime = GetModuleHandleA("gvrt.dll")) {
        return runtime;
    }
    return GetModuleHandleA("gvffrt.dll");
}

bool handleFunctionsAvailable() {
    const HMODULE runtime = gvBindFindRuntimeModule();
    return runtime != nullptr && GetProcAddress(runtime, "GvHandleNewZeroed") != nullptr &&
           GetProcAddress(runtime, "GvHandleResizeZeroed") != nullptr &&
           GetProcAddress(runtime, "GvHandleDispose") != nullptr;
}

namespace {

// The entry's export as a function of type Fn.
template <class Fn>
Fn bound(LazyEntry& entry) {
    return reinterpret_cast<Fn>(gvBindResolveProc(entry));
}

}  // namespace

Handle handleNewZeroed(std::size_t size) {
    return bound<Handle (*)(std::size_t)>(g_handleNewZeroed)(size);
}

ResultCode handleResizeZeroed(Handle handle, std::size_t size) {
    return bound<ResultCode (*)(Handle, std::size_t)>(g_handleResizeZeroed)(handle, size);
}

ResultCode handleDispose(Handle handle) {
    return bound<ResultCode (*)(Handle)>(g_handleDispose)(handle);
}

int countedStringCompare(const unsigned char* a, const unsigned char* b) {
    return bound<int (*)(const unsigned char*, const unsigned char*)>(g_pascalCompare)(a, b);
}

ResultCode languageText(Handle* text) {
    return bound<ResultCode (*)(Handle*)>(g_languageText)(text);
}

}  // namespace hostbinding

QV_EXPORT void SetGVRTModuleHook(void) {
    // Empty on purpose; the barrier keeps the call from being optimised away.
    __asm__ __volatile__("" ::: "memory");
}

// The same body under the second name.
QV_EXPORT void SetGVRTTLSIndexHook(void) __attribute__((alias("SetGVRTModuleHook")));

QV_EXPORT void SetGVRTModule(HMODULE module) {
    hostbinding::g_runtimeModule.store(module, std::memory_order_release);
    SetGVRTModuleHook();
}

QV_EXPORT void SetGVRTTLSIndex(std::uint32_t index) {
    hostbinding::g_tlsIndex.store(index, std::memory_order_release);
    SetGVRTTLSIndexHook();
}
