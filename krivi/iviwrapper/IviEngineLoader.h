// The lazy binding of the IVI engine.
//
// The system does not link against the engine. It defines one stub per engine entry point, under
// the engine's own name and prototype (generated from ivi_functions.txt); the first stub call in
// the process loads "qvivi.dll" (else "ivi.dll") and resolves every entry point by name, and
// each stub then forwards its call. A failed load is not remembered: the next stub call tries the
// whole load again. Once loaded, the engine stays loaded until the process ends.
#pragma once

#include <atomic>

#include "krivi/iviwrapper/ivi.h"

namespace krivi {

class IviEngineLoader {
public:
    // 0 when the engine is bound; ivierrors::ERR_CANNOT_LOAD_IVI_ENGINE (0xBFFA0000) when no
    // engine library can be loaded (or the load lock cannot be made); and
    // ivierrors::ERR_ENGINE_FUNCTION_NOT_FOUND (0xBFFA0009) when the library lacks a mandatory
    // entry point (it is then unloaded again). After a complete load this costs one read of the
    // loaded flag and takes no lock.
    static ViStatus load() { return loaded_.load(std::memory_order_acquire) != 0 ? 0 : loadUnderLock(); }

private:
    static ViStatus loadUnderLock();
    // 0 until a load completes, then 1; published after the last entry point has been stored.
    static std::atomic<int> loaded_;
};

namespace detail {

using EngineEntryPoint = void (*)();

// The engine's names in resolution order (the mandatory ones first) and the resolved entry
// points (null until resolved; an optional entry point the engine lacks stays null). The slots
// are written only under the load lock and before the loaded flag is set, and only read after it.
extern const char* const kEngineEntryPointNames[kEngineEntryPointCount];
extern EngineEntryPoint engineEntryPoints[kEngineEntryPointCount];

inline EngineEntryPoint engineEntryPoint(int index) { return engineEntryPoints[index]; }

// What the stub of Ivi_GetErrorMessage answers when the engine cannot be bound: the text
// "Unable to load IVI Engine (ivi.dll)" and 0 for the cannot-load code, else the load status.
ViStatus cannotLoadMessage(ViStatus loadStatus, ViStatus statusCode, ViChar* message);

// The address the stub of Ivi_GetPtrToSpecialViReal64Value returns when it cannot forward: a
// 0.0 owned by the binding and never written.
ViReal64* specialValueFallback();

}  // namespace detail
}  // namespace krivi
