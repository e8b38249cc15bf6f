// The object through which the system calls the IVI engine on one session.
//
// One operation per engine entry point (all but Ivi_WriteInstrData, Ivi_ReadInstrData,
// Ivi_DefaultBufferedIOCallback, Ivi_AttributeUpdateIsPending, Ivi_Update and Ivi_BufWrite),
// generated from krivi/iviwrapper/ivi_functions.txt. An operation takes the engine function's
// parameters less its leading session (the wrapper passes its own), and:
//   - a checking operation takes a last parameter noThrow (default 0). With 0, a negative
//     status throws qverr::Exception and a positive one is recorded with the engine as the
//     session's error information (without overwrite) and returned; six operations whose
//     positive result is a size (getAttributeViString, getAttributeName, getNthLogicalName,
//     getNextCoercionString, getNextInterchangeCheckString, getErrorMessageLocalized) record
//     nothing. With any other value the status is returned as it is.
//   - a forwarding operation (the engine's value-returning functions, the availability tests,
//     the dispose-list functions and the class functions) takes no flag and returns the engine's
//     result as it is.
#pragma once

#include "krivi/iviwrapper/ivi.h"

namespace krivi {

class IviWrapperInterface {
public:
    virtual ~IviWrapperInterface() = default;

    // The engine session the wrapper is bound to (0: none).
    virtual ViSession getSession() const = 0;

#include "krivi/iviwrapper/IviWrapperInterface.ops.gen.h"
};

}  // namespace krivi
