/*
 * Loads the system-configuration library on first need and calls its framework factory through the
 * cached entry point. bind fills that cache under one mutex, so only one thread at a time tries to
 * load. A failed load or lookup leaves the cache empty, and the next call tries again.
 */
#include "sysapiwrap/framework/SysApiLibrary.h"

#include <mutex>

namespace sysapiwrap {

namespace {

std::mutex g_loadLock;
qvsysInstantiateFramework3_fn g_instantiate = nullptr;  // set once, under g_loadLock

qvsysInstantiateFramework3_fn bind(HRESULT& failure) {
    std::lock_guard<std::mutex> hold(g_loadLock);
    if (g_instantiate != nullptr) {
        return g_instantiate;
    }
    HMODULE module = LoadLibraryA(kQvsysLibraryName);
    if (module == nullptr) {
        // GetLastError is read straight after the failing call, before anything else can overwrite
        // it.
        failure = HRESULT_FROM_WIN32(GetLastError());
        return nullptr;
    }
    auto entry = reinterpret_cast<qvsysInstantiateFramework3_fn>(GetProcAddress(module, kQvsysInstantiateFramework3));
    if (entry == nullptr) {
        failure = HRESULT_FROM_WIN32(GetLastError());
        // The module is freed when its entry point is missing, so a later call starts again from
        // LoadLibraryA.
        FreeLibrary(module);
        return nullptr;
    }
    g_instantiate = entry;  // the module stays loaded for the process's life
    return entry;
}

}  // namespace

HRESULT instantiateFramework(LPCWSTR experts, ISysFramework** framework) {
    HRESULT failure = E_FAIL;
    qvsysInstantiateFramework3_fn entry = bind(failure);
    if (entry == nullptr) {
        // A loader error of 0 maps to S_OK, which is not a failure, so E_FAIL is returned instead.
        return FAILED(failure) ? failure : E_FAIL;
    }
    return entry(1, 0, 2, experts, framework);
}

}  // namespace sysapiwrap
