// The binding of the instrument driver qvtavrel_64.dll.
//
// The driver is loaded through the platform layer the first time one of its functions is called
// (qvtavrelRemote/common/DriverFunctions.gen.h declares them, one stub each). A load that fails
// is tried again at the next call; once loaded the module stays loaded for the life of the
// process, as a module bound through the import table would. Each export is looked up once, on
// its first call, by ordinal or by name; a missing export stays missing, and its stub answers
// ivierrors::ERR_FUNCTION_NOT_SUPPORTED.
#pragma once

#include <cstddef>

namespace qvtavreldriver {

// The file name the driver is loaded under.
constexpr const char* kModuleName = "qvtavrel_64.dll";

// The address of driver function `index` of kExports, or null when the driver cannot be loaded
// (now) or does not export it. Thread-safe.
void* entry(std::size_t index);

}  // namespace qvtavreldriver
