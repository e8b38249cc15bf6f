#include "krivi/iviwrapper/IviEngineLoader.h"

#include <cstdio>
#include <cstring>

#include "platform/win32/win32.h"

namespace krivi {

std::atomic<int> IviEngineLoader::loaded_{0};

namespace detail {

EngineEntryPoint engineEntryPoints[kEngineEntryPointCount] = {};

namespace {

// The engine module; null until a library is loaded, null again when a load is abandoned.
// Written only under the load lock.
HMODULE engineModule = nullptr;

ViReal64 specialValue = 0.0;  // never written here

constexpr char kCannotLoadText[] = "Unable to load IVI Engine (ivi.dll)";

// Holds the process's engine-load mutex for a scope. The name carries the process id, so every
// module of this process that binds the engine this way shares the lock, and no other process.
class LoadLock {
public:
    LoadLock() {
        char name[64];
        std::snprintf(name, sizeof name, "Quorvane Cravix IVI Engine Library %lu",
                      static_cast<unsigned long>(GetCurrentProcessId()));
        handle_ = CreateMutexA(nullptr, FALSE, name);
        if (handle_ != nullptr) {
            // An abandoned mutex counts as acquired: the wait result is not examined.
            WaitForSingleObject(handle_, INFINITE);
        }
    }
    ~LoadLock() {
        if (handle_ != nullptr) {
            ReleaseMutex(handle_);
            CloseHandle(handle_);
        }
    }
    LoadLock(const LoadLock&) = delete;
    LoadLock& operator=(const LoadLock&) = delete;

    bool held() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace

ViStatus cannotLoadMessage(ViStatus loadStatus, ViStatus statusCode, ViChar* message) {
    if (statusCode != ivierrors::ERR_CANNOT_LOAD_IVI_ENGINE) {
        return loadStatus;
    }
    if (message == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    std::memcpy(message, kCannotLoadText, sizeof kCannotLoadText);
    return 0;
}

ViReal64* specialValueFallback() {
    return &specialValue;
}

}  // namespace detail

ViStatus IviEngineLoader::loadUnderLock() {
    using detail::engineEntryPoints;
    using detail::engineModule;
    using detail::kEngineEntryPointNames;

    detail::LoadLock lock;
    if (!lock.held()) {
        return ivierrors::ERR_CANNOT_LOAD_IVI_ENGINE;
    }
    if (loaded_.load(std::memory_order_acquire) != 0) {
        return 0;  // another thread completed the load while this one waited
    }
    engineModule = LoadLibraryA("qvivi.dll");
    if (engineModule == nullptr) {
        engineModule = LoadLibraryA("ivi.dll");
    }
    if (engineModule == nullptr) {
        return ivierrors::ERR_CANNOT_LOAD_IVI_ENGINE;
    }
    for (int i = 0; i < kEngineMandatoryEntryPointCount; ++i) {
        engineEntryPoints[i] = GetProcAddress(engineModule, kEngineEntryPointNames[i]);
        if (engineEntryPoints[i] == nullptr) {
            // Slots stored so far keep their values; no stub calls them before a complete load.
            FreeLibrary(engineModule);
            engineModule = nullptr;
            return ivierrors::ERR_ENGINE_FUNCTION_NOT_FOUND;
        }
    }
    for (int i = kEngineMandatoryEntryPointCount; i < kEngineEntryPointCount; ++i) {
        engineEntryPoints[i] = GetProcAddress(engineModule, kEngineEntryPointNames[i]);
    }
    loaded_.store(1, std::memory_order_release);
    return 0;
}

}  // namespace krivi
