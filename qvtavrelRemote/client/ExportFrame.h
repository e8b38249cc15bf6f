// The frame every client export of a driver function runs in: find the session's client, make
// the one remote call, copy the reply's outputs, test its status, convert whatever went wrong
// exactly once, hand on a pending warning, and turn the outcome into the export's ViStatus and
// the session's error information.
//
// The generated exports (ClientExports.gen.cpp) and the hand-written ones call runExport with a
// body that builds the request, calls the service and copies the outputs; the helpers below are
// the conversions between the export's C parameters and the wire.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "foundation/qverr/CodeAndText.h"
#include "foundation/qverr/Status.h"
#include "foundation/qvploma/ProcessOwnership.h"
#include "krivi/iviwrapper/ivi.h"
#include "qvtavrelRemote/client/Client.h"

namespace qvtavrelremote {

// The client of a session handle; none throws 0xBFFA1190 (nothing is sent).
Client& clientOf(ViSession vi);

// The language of the session's error texts: its per-session object's, else the process default.
std::int32_t sessionLanguage(ViSession vi) noexcept;

// Sorts the exception in flight into `status` or `outcome` (inside a catch block only); an
// exception of an unknown kind becomes the software fault -52003.
void convertExportException(qverr::Status& status, qverr::CodeAndText& outcome) noexcept;

// The end of an export: the outcome as the export's result and the session's error information,
// in the session's language (a library error mapped into the driver's ranges).
ViStatus finishExport(ViSession vi, qverr::Status& status, const qverr::CodeAndText& outcome) noexcept;
// The same in `language`, which the caller took while the session could not go away.
ViStatus finishExport(ViSession vi, std::int32_t language, qverr::Status& status,
                      const qverr::CodeAndText& outcome) noexcept;

// The result of every client export in a process forked from one that uses the library, and of
// one called from a fork handler inside the platform's fork handling (see qvploma::claimLibrary):
// the refusal's -52003 mapped into the driver's range, 0xBFFA9403. Nothing is stored: the error
// functions answer with the refusal's text there.
ViStatus forkedCopyResult() noexcept;

// Runs `body(client)` on the client of `vi` in the export frame and returns the export's result.
// In a forked copy, and inside the platform's fork handling, nothing runs: the export is refused
// at once.
template <class Body>
ViStatus runExport(ViSession vi, Body&& body) noexcept {
    if (!qvploma::claimLibrary()) {
        return forkedCopyResult();
    }
    qverr::Status status;
    qverr::CodeAndText outcome;
    Client* client = nullptr;
    try {
        client = &clientOf(vi);
        body(*client);
    } catch (...) {
        convertExportException(status, outcome);
    }
    if (client != nullptr) {
        client->mergePendingWarning(outcome);
    }
    return finishExport(vi, status, outcome);
}

// Throws the failure of a negative array count.
[[noreturn]] void throwNegativeCount(bool byteList);

// A text input: the caller's text, or the empty text for a null pointer (whose null flag is set).
inline std::string textArgument(ViConstString text) {
    return text != nullptr ? std::string(text) : std::string();
}

// An array input: the first `count` elements of the caller's array; empty for a null array. A
// negative count with an array fails before anything is sent: -52000 for a byte list, -52003
// for a list of numbers.
template <class Element, class Source>
std::vector<Element> arrayArgument(const Source* array, std::int64_t count) {
    std::vector<Element> list;
    if (array == nullptr) {
        return list;
    }
    if (count < 0) {
        throwNegativeCount(sizeof(Element) == 1);
    }
    list.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        list.push_back(static_cast<Element>(array[i]));
    }
    return list;
}

// Copies at most `limit` elements of a reply list into the caller's array (nothing for a null
// array or a limit of 0 or less).
template <class Target, class List>
void copyList(Target* target, const List& list, std::int64_t limit) {
    if (target == nullptr || limit <= 0) {
        return;
    }
    const std::size_t n = std::min<std::size_t>(list.size(), static_cast<std::uint64_t>(limit));
    for (std::size_t i = 0; i < n; ++i) {
        target[i] = static_cast<Target>(list[i]);
    }
}

// The read time-out of a call that waits `timeoutSeconds` at the instrument: 60000 ms for
// exactly -1.0, else timeout x 1000 + 5000 truncated toward zero; a NaN or a value outside the
// signed 32-bit range gives INT32_MIN (no limit, like every value of 0 or less).
std::int32_t callTimeoutMs(ViReal64 timeoutSeconds) noexcept;

// The per-call time-out of one call: pings (60000 ms), sets the call's read time-out, and puts
// 60000 ms back when the call returns or throws.
class CallTimeout {
public:
    CallTimeout(Client& client, ViReal64 timeoutSeconds);
    ~CallTimeout();
    CallTimeout(const CallTimeout&) = delete;
    CallTimeout& operator=(const CallTimeout&) = delete;

private:
    Client& client_;
};

}  // namespace qvtavrelremote
