/*
 * Finds a device by resource name through the system-configuration service and reads its identity
 * from the device's property bag. findDevice normalizes the name by dropping a leading "DAQ::" and
 * a trailing "::INSTR", converts it to UTF-16, starts the framework with the expert list and
 * fetches the bag. readDevice then takes the product id, the optional flag and GUID, the expert
 * value and the device id from the bag. The device id comes from the GUID when there is one, else
 * from the bus, device and function numbers. Every public lookup form ends in findDevice, using
 * the instance's not-found code and expert list.
 */
#include "qvkord/DeviceFinder.h"

#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvtxu/CaseFold.h"
#include "foundation/qvtxu/CodePage.h"
#include "foundation/qvtxu/Utf.h"
#include "krivi/iviwrapper/ivi.h"
#include "qvkord/COMString.h"
#include "qvkord/DeviceManagement.h"
#include "qvkord/SysAPIFrameworkMgr.h"
#include "sysapiwrap/propbag/QVComObject.h"

#include <cstdio>
#include <cstring>

namespace qvkord {

namespace {

constexpr const char* kNotFoundConstant = "errorCodeIfResourceNotFound";
// The constant text recorded when neither product-id tag is present; findDevice later turns that
// code into the not-found code.
constexpr const char* kAmbiguousConstant = "(static_cast<HRESULT>(((1)?(-2147483647L-1):0) | ((4)<<16) | (0x0375L)))";

#define QVKORD_HERE() (qverr::SourceLocation{__FILE__, __LINE__, qverr::kComponent})

void raiseInvalidName(qverr::Status& status, const char* item, const qverr::SourceLocation& where) {
    qverr::raiseWithElaboration(status, ivierrors::ERR_INSTR_SPECIFIC, "ivierrors::ERR_INSTR_SPECIFIC", where, item);
}

// True only when the whole range [begin, end) matches `other`, letter case aside. A longer or
// shorter range never matches, so the suffix test succeeds only on an exact tail.
bool equalIgnoringCase(const char* begin, const char* end, const char* other) {
    return qvtxu::compareCaseInsensitive(begin, end, other, other + std::strlen(other)) == 0;
}

// The name in the session language's code page as UTF-8, kept in `utf8`; null stays null.
const char* toUtf8(const char* name, std::int32_t languageId, qvtpl::BasicString& utf8, qverr::Status& status) {
    if (name == nullptr) {
        return nullptr;
    }
    qvtxu::mbsToUtf8(name, languageId, qvtxu::StringTarget{utf8, status}, status);
    return utf8.c_str();
}

// Reads the device's properties into the outputs; a step that fails ends the reading.
void readDevice(IyzSysPropertyBag4* bag, std::int32_t& deviceId, std::uint32_t& productId, std::int32_t& expert,
                qverr::Status& status, GUID* guidOut, std::int32_t* number, bool* flag) {
    // The preferred tag is tried first, with the plain product-id tag as fallback. When both are
    // absent, the ambiguous code is raised, and findDevice reports it as "not found".
    ULONG product = 0;
    HRESULT hr = bag->GetUInt32(qvsysTags::kProductIdPreferred, &product);
    if (hr == YZSYS_E_NO_PROPERTY) {
        hr = bag->GetUInt32(qvsysTags::kProductId, &product);
        if (hr == YZSYS_E_NO_PROPERTY) {
            qverr::raiseWithOrderedData(status, YZSYS_E_AMBIGUOUS, kAmbiguousConstant, QVKORD_HERE());
        }
    }
    if (SUCCEEDED(hr)) {
        productId = product;
    }

    // The flag is read only when the caller asked for it and no earlier step has failed.
    if (!status.isError() && flag != nullptr) {
        LONG value = 0;
        hr = bag->GetBool(qvsysTags::kFlag, &value);
        if (FAILED(hr)) {
            qverr::raiseWithOrderedData(status, hr, "error", QVKORD_HERE());
            return;
        }
        *flag = value == 1;
    }

    GUID guid{};
    hr = bag->GetGUID(qvsysTags::kDeviceGuid, &guid);
    // A failed GUID read is an error only when the caller wants the GUID. Otherwise it counts as
    // no GUID, which sends the lookup down the bus-location path below.
    if (FAILED(hr)) {
        if (guidOut != nullptr) {
            qverr::raiseWithOrderedData(status, hr, "error", QVKORD_HERE());
            return;
        }
        guid = GUID{};
    }
    if (guidOut != nullptr) {
        *guidOut = guid;
    }
    const bool byGuid = guid != GUID{};
    if (byGuid) {
        deviceId = getDeviceIdForGuid(guid, status);
    }

    // With no expert count, no names are checked and `expert` keeps its incoming value; the find
    // forms pass in -1, which findDevice turns into 1.
    LONG experts = 0;
    if (FAILED(bag->GetInt32(qvsysTags::kExpertCount, &experts))) {
        experts = 0;
    }
    for (LONG j = 0; j < experts; ++j) {
        BSTRHolder name;
        // The expert names sit at consecutive tags starting at kExpertName0.
        const HRESULT read = bag->GetString(qvsysTags::kExpertName0 + static_cast<ULONG>(j), &name.text);
        if (SUCCEEDED(read) && !status.isError()) {
            qvtpl::BasicString utf8;
            // A null BSTR is read as empty; SysStringLen of null is 0.
            const char16_t* begin = name.text != nullptr ? name.text : u"";
            qvtxu::appendUtf16AsUtf8(begin, begin + SysStringLen(name.text), qvtxu::StringTarget{utf8, status});
            if (!status.isError() && equalIgnoringCase(utf8.begin(), utf8.end(), "acqix")) {
                expert = 0;
                // The holder is freed here because the break skips the free at the end of the
                // loop.
                freeBSTRHolder(name);
                break;
            }
        }
        freeBSTRHolder(name);
    }

    if (!byGuid) {
        ULONG kind = 0;
        hr = bag->GetUInt32(qvsysTags::kBusKind, &kind);
        if (FAILED(hr)) {
            qverr::raiseWithOrderedData(status, hr, "error", QVKORD_HERE());
            return;
        }
        // Without a GUID, only bus kind 1 is accepted; any other kind is a software fault unless
        // an error is already held.
        if (kind != 1) {
            if (!status.isError()) {
                qverr::raiseWithOrderedData(status, qverr::kSoftwareFault, "plomaStatusSoftwareFault", QVKORD_HERE());
            }
            return;
        }
        ULONG location[3] = {};
        const ULONG tags[3] = {qvsysTags::kBusNumber, qvsysTags::kDeviceNumber, qvsysTags::kFunctionNumber};
        for (int i = 0; i < 3; ++i) {
            hr = bag->GetUInt32(tags[i], &location[i]);
            if (FAILED(hr)) {
                qverr::raiseWithOrderedData(status, hr, "error", QVKORD_HERE());
                return;
            }
        }
        deviceId = getDeviceIdForLocation(static_cast<std::int32_t>(location[0]), static_cast<std::int32_t>(location[1]),
                                          static_cast<std::int32_t>(location[2]), status);
    }

    // The number text is read only after a device id was found and the caller asked for it. An
    // empty or missing text gives 0.
    if (deviceId != 0 && number != nullptr) {
        BSTRHolder text;
        hr = bag->GetString(qvsysTags::kNumberText, &text.text);
        if (text.text == nullptr || SysStringLen(text.text) == 0) {
            *number = 0;
        } else {
            bstrToHexInteger(text.text, *number, status);
        }
        freeBSTRHolder(text);
        // The GetString failure is raised only after the holder has been freed, so the BSTR is
        // released either way.
        if (FAILED(hr)) {
            qverr::raiseWithOrderedData(status, hr, "error", QVKORD_HERE());
        }
    }
}

}  // namespace

bool DeviceFinder::findDevice(const char* name, std::int32_t& deviceId, std::uint32_t& productId,
                              std::int32_t& expert, std::int32_t notFoundCode, qverr::Status& status,
                              const WCHAR* experts, GUID* guid, std::int32_t* number, bool* flag) {
    // A null name gives ERR_INSTR_SPECIFIC with the elaboration item naming an invalid resource
    // name.
    if (name == nullptr) {
        raiseInvalidName(status, "kVeskInvalidResourceName", QVKORD_HERE());
        return false;
    }
    // The working copy of the name.
    const std::size_t length = std::strlen(name);
    qvtpl::BasicString normalized;
    {
        qverr::Status local;
        // The working buffer is as long as the name, because normalization only ever shortens the
        // text.
        normalized.resize(length, '\0', local);
        if (local.isError()) {
            raiseInvalidName(status, "kVeskInitialization", QVKORD_HERE());
            return false;
        }
    }
    {
        qverr::Status ignored;  // both arguments are present
        DeviceFinder(0, experts).normalizeResourceName(name, normalized.data(), true, true, ignored);
    }
    // The length is measured again because normalization may cut the text. For example,
    // "DAQ::Dev1::INSTR" (16 bytes) becomes "Dev1" (4).
    const std::size_t kept = std::strlen(normalized.c_str());
    qvtpl::WideString wide;
    qvtxu::appendUtf8AsUtf16(normalized.c_str(), normalized.c_str() + kept, qvtxu::WideTarget{wide, status});
    // The framework is started with the expert list before the bag is looked up.
    startSysAPIFramework(experts, status);
    QVComPtr<IyzSysPropertyBag4> bag;
    findDeviceBag(wide.c_str(), bag.out(), status);

    if (bag && !status.isError()) {
        readDevice(bag.get(), deviceId, productId, expert, status, guid, number, flag);
    }

    const std::int32_t earlier = status.code();
    // A missing bag, or a bag with no product id, replaces the earlier error with `notFoundCode`.
    // The earlier code is kept in a comment item.
    if (earlier == YZSYS_E_AMBIGUOUS || !bag) {
        // "Original error: " is 16 characters; with at most 11 for a 32-bit integer and the
        // terminator, 28 bytes are enough.
        char comment[49];
        std::snprintf(comment, sizeof comment, "Original error: %d", earlier);
        status.resetText();
        qverr::raiseWithOrderedData(status, notFoundCode, kNotFoundConstant, QVKORD_HERE())
            .appendObject()
            .writeString("type", "comment")
            .writeString("comment", comment)
            .leave();
    }
    if (!bag) {
        return false;
    }
    bag.reset();
    // A bag with no "acqix" expert leaves the -1 that the find forms set, which is reported as 1.
    if (expert == -1) {
        expert = 1;
    }
    return true;
}

void DeviceFinder::findDeviceByName(const char* name, std::int32_t& deviceId, std::uint32_t& productId,
                                    std::int32_t& expert, qverr::Status& status, std::int32_t* found,
                                    std::int32_t languageId) {
    // `expert` is set to -1 before the status test, so it is reset even when the lookup is
    // skipped.
    expert = -1;
    if (status.isError()) {
        return;
    }
    qvtpl::BasicString utf8;
    findDeviceByUtf8Name(toUtf8(name, languageId, utf8, status), deviceId, productId, expert, status, found);
}

void DeviceFinder::findDeviceByUtf8Name(const char* name, std::int32_t& deviceId, std::uint32_t& productId,
                                        std::int32_t& expert, qverr::Status& status, std::int32_t* found) {
    expert = -1;
    if (status.isError()) {
        return;
    }
    // `found` is set only when the bag was found; an error in the status does not prevent this.
    if (findDevice(name, deviceId, productId, expert, errorCodeIfResourceNotFound_, status, experts_) &&
        found != nullptr) {
        *found = 0;
    }
}

void DeviceFinder::lookUpDeviceByName(const char* name, std::int32_t& deviceId, std::uint32_t& productId,
                                      std::int32_t& expert, qverr::Status& status, std::int32_t languageId) {
    qvtpl::BasicString utf8;
    // Unlike the find forms, the lookUp forms do not test the status on entry and do not reset
    // `expert`.
    findDevice(toUtf8(name, languageId, utf8, status), deviceId, productId, expert, errorCodeIfResourceNotFound_,
               status, experts_);
}

bool DeviceFinder::lookUpDeviceByUtf8Name(const char* name, std::int32_t& deviceId, std::uint32_t& productId,
                                          std::int32_t& expert, qverr::Status& status) {
    return findDevice(name, deviceId, productId, expert, errorCodeIfResourceNotFound_, status, experts_);
}

bool DeviceFinder::findDeviceNumbers(const char* name, std::int32_t& first, std::int32_t& second,
                                     std::int32_t* third, std::int32_t* fourth, qverr::Status& status) {
    if (name == nullptr) {
        raiseInvalidName(status, "kVeskInvalidResourceName", QVKORD_HERE());
        return false;
    }
    // The not-found code is raised for every non-null name, and all outputs are set to 0.
    qverr::raiseWithOrderedData(status, errorCodeIfResourceNotFound_, kNotFoundConstant, QVKORD_HERE());
    first = 0;
    second = 0;
    if (third != nullptr) {
        *third = 0;
    }
    if (fourth != nullptr) {
        *fourth = 0;
    }
    return false;
}

void DeviceFinder::normalizeResourceName(const char* source, char* destination, bool stripPrefix, bool cutSuffix,
                                         qverr::Status& status) {
    if (source == nullptr || destination == nullptr) {
        raiseInvalidName(status, "kVeskInvalidResourceName", QVKORD_HERE());
        return;
    }
    const std::size_t length = std::strlen(source);
    const char* from = source;
    // The length check comes first, so the 5-byte comparison never reads past the end of a shorter
    // name.
    if (stripPrefix && length >= 5 && equalIgnoringCase(source, source + 5, "DAQ::")) {
        from += 5;
    }
    // memmove copies the terminator as well and allows `source` and `destination` to be the same
    // buffer.
    std::memmove(destination, from, std::strlen(from) + 1);
    if (cutSuffix) {
        const std::size_t kept = std::strlen(destination);
        for (std::size_t i = 0; i < kept; ++i) {
            // Only a ':' whose remaining text is exactly "::INSTR" starts the cut.
            // "a::INSTR::INSTR" therefore loses only its last "::INSTR".
            if (destination[i] == ':' && equalIgnoringCase(destination + i, destination + kept, "::INSTR")) {
                destination[i] = '\0';
                break;
            }
        }
    }
}

}  // namespace qvkord
