#include "krivi/iviwrapper/OptionStringInformation.h"

#include <cstring>
#include <vector>

#include "foundation/qverr/Exception.h"
#include "foundation/qvploma/Errors.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvtxu/CodePage.h"
#include "foundation/qvxlator/qvxlator.h"
#include "krivi/iviwrapper/Guards.h"
#include "krivi/iviwrapper/IviWrapper.h"

namespace krivi {
namespace {

constexpr const char* kDriverPrefix = "qvTavrelRemote";

// The resolved resource name in UTF-8, decoded from the code page of `languageId`; a text the
// code page refuses (-52027) or a buffer that cannot be had (-52000) is thrown with the
// conversion's elaboration.
std::string toUtf8(const char* text, std::int32_t languageId) {
    qverr::Status status;
    qvtpl::BasicString utf8;
    qvtxu::mbsToUtf8(text, languageId, qvtxu::StringTarget{utf8, status}, status);
    status.throwIfError();
    return std::string(utf8.c_str(), static_cast<std::size_t>(utf8.size()));
}

// The whole DriverSetup value of the session. A value longer than the engine's usual buffer is
// read again with the size the engine reports for it, so it is never cut.
std::string readDriverSetup(IviWrapperInterface& session) {
    ViInt32 size = OptionStringInformation::kEngineBufferSize;
    std::vector<ViChar> value(static_cast<std::size_t>(size), '\0');
    const ViStatus needed = session.getAttributeViString("", IVI_ATTR_DRIVER_SETUP, 0, size, value.data());
    if (needed > size && needed <= OptionStringInformation::kLargestDriverSetup) {
        size = needed;
        value.assign(static_cast<std::size_t>(size), '\0');
        const ViStatus again = session.getAttributeViString("", IVI_ATTR_DRIVER_SETUP, 0, size, value.data());
        if (again > size) {
            // The value changed between the two reads: nobody else holds this session, so the
            // engine is not keeping its word; refuse rather than hand on a cut value.
            qverr::throwError(qvploma::kSoftwareFault, "qvplomaerr_softwareFaultPLOMAInternalUseOnly",
                              QVERR_SOURCE_LOCATION());
        }
    }
    value.back() = '\0';  // an engine that filled the buffer without a terminator
    return std::string(value.data());
}

}  // namespace

OptionStringInformation::OptionStringInformation(const char* resourceName, const char* optionString,
                                                 std::int32_t language) {
    IviWrapper noSession(0);

    // The engine writes the option string back into fixed buffers: hand it at most 255 characters.
    ViChar options[kEngineBufferSize] = {};
    if (optionString != nullptr) {
        std::memcpy(options, optionString, strnlen(optionString, kEngineBufferSize - 1));
    }
    ViChar newResourceName[kEngineBufferSize] = {};
    ViChar newOptionString[kEngineBufferSize] = {};
    ViBoolean logicalName = VI_FALSE;
    noSession.getInfoFromResourceName(resourceName, options, newResourceName, newOptionString, &logicalName);
    newResourceName[kEngineBufferSize - 1] = '\0';
    newOptionString[kEngineBufferSize - 1] = '\0';

    // An unknown language is reported after the name has been decoded as English, so a name the
    // conversion refuses is reported first.
    qverr::Status languageStatus;
    const std::int32_t languageId = qvxlator::toLanguageId(language, languageStatus);
    resourceName_ = toUtf8(newResourceName, languageId);
    languageStatus.throwIfError();

    optionString_ = newOptionString;
    isLogicalName_ = logicalName == 1;

    ViSession temporary = 0;
    noSession.specificDriverNew(kDriverPrefix, optionString_.c_str(), &temporary);
    IviWrapper session(temporary);
    IviWrapperInterface* toClose = &session;
    DisposeGuard closeOnFailure(toClose);

    simulating_ = session.simulating() == 1;
    driverSetup_ = readDriverSetup(session);

    toClose = nullptr;
    session.dispose(1);  // a session that cannot be closed does not fail the construction
}

}  // namespace krivi
