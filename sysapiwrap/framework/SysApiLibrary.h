// The binding of the system-configuration library qvsysapi.dll, loaded at its first use.
#pragma once

#include "sysapiwrap/qvsysapi.h"

namespace sysapiwrap {

// Calls qvsysInstantiateFramework3(1, 0, 2, experts, framework). The library is loaded by the
// first call that finds it and stays loaded; a library that cannot be loaded, or lacks the entry
// point, gives HRESULT_FROM_WIN32 of the loader's error (126, 127) and is tried again by the
// next call.
HRESULT instantiateFramework(LPCWSTR experts, ISysFramework** framework);

}  // namespace sysapiwrap
