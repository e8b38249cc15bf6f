// The handlers whose driver calls need more than the generated frame: the session lock pair
// (whose holds outlast the request, see SessionHolds), the multi-channel measurements (lists
// sized by the channel count the driver reports), the host-array readers and the
// calibration-text reader.
#include "qvtavrelRemote/server/APIServer.h"

#include <boost/numeric/conversion/cast.hpp>

#include <cstdint>
#include <cstring>
#include <memory>

#include "foundation/hostbinding/HostBinding.h"
#include "krivi/iviwrapper/ivi.h"
#include "qvtavrelRemote/common/DriverFunctions.gen.h"
#include "qvtavrelRemote/server/HandlerFrame.h"
#include "qvtavrelRemote/server/SessionHolds.h"

using namespace qvTavrelThriftInterface;

namespace qvtavrelremote {

namespace {

// The elements per list that the measurement writes: the number of channels `channelName` names
// (the text is passed even when the caller passed none: the client then sends the empty text); a
// driver error ends the request. A flagged name reaches the driver as a null pointer, which names
// every channel of the session whatever text came with the flag, so the lists then hold one
// element per channel of the session.
std::size_t channelCount(HandlerFrame& frame, const std::string& channelName, bool flagged) {
    ViInt32 count = 0;
    frame.mergeDriverResult(qvtavreldriver::qvTavrel_ParseChannelCount(frame.session(), channelName.c_str(), &count),
                            QVERR_SOURCE_LOCATION());
    return atLeastOne(flagged ? frame.sessionChannelCount() : count);
}

template <class T>
T* listArgument(bool flagged, std::vector<T>& list) {
    return flagged ? nullptr : list.data();
}

// measureMultiple and gvMeasureMultiple: one implementation for both records.
template <class Reply, class Nulls>
void measureMultipleOn(const APIServer* handler, Reply& _return, const Nulls& nulls, std::int32_t vi,
                       const std::string& channelName) {
    HandlerFrame::serve(handler, vi, true, QVERR_SOURCE_LOCATION(), _return.status, [&](HandlerFrame& frame) {
        const std::size_t n = channelCount(frame, channelName, nulls.channelName);
        frame.checkReplySize(std::uint64_t(n) * 16, QVERR_SOURCE_LOCATION());
        _return.voltageMeasurements.assign(n, 0);
        _return.currentMeasurements.assign(n, 0);
        frame.cacheAndClearError();
        const ViStatus rc = qvtavreldriver::qvTavrel_MeasureMultiple(
            frame.session(), nulls.channelName ? nullptr : channelName.c_str(),
            listArgument(nulls.voltageMeasurements, _return.voltageMeasurements),
            listArgument(nulls.currentMeasurements, _return.currentMeasurements));
        frame.mergeDriverResult(rc, QVERR_SOURCE_LOCATION());
    });
}

// measureMultipleWithCompliance and gvMeasureMultipleWithCompliance: a control method unless the
// request reads from the cache.
template <class Reply, class Nulls>
void measureMultipleWithComplianceOn(const APIServer* handler, Reply& _return, const Nulls& nulls, std::int32_t vi,
                                     const std::string& channelName, std::int16_t retrieveFromCache) {
    HandlerFrame::serve(handler, vi, retrieveFromCache == 0, QVERR_SOURCE_LOCATION(), _return.status, [&](HandlerFrame& frame) {
        const std::size_t n = channelCount(frame, channelName, nulls.channelName);
        frame.checkReplySize(std::uint64_t(n) * 18, QVERR_SOURCE_LOCATION());
        _return.voltageMeasurements.assign(n, 0);
        _return.currentMeasurements.assign(n, 0);
        _return.inCompliance.assign(n, 0);
        frame.cacheAndClearError();
        const ViStatus rc = qvtavreldriver::qvTavrel_MeasureMultipleWithCompliance(
            frame.session(), nulls.channelName ? nullptr : channelName.c_str(),
            listArgument(nulls.voltageMeasurements, _return.voltageMeasurements),
            listArgument(nulls.currentMeasurements, _return.currentMeasurements),
            reinterpret_cast<ViBoolean*>(listArgument(nulls.inCompliance, _return.inCompliance)),
            static_cast<ViBoolean>(retrieveFromCache));
        frame.mergeDriverResult(rc, QVERR_SOURCE_LOCATION());
    });
}

// Whether the process has a host run-time with the handle functions the host-array readers use;
// without one they would end the process.
void requireHostRuntime(HandlerFrame& frame) {
    if (!hostbinding::handleFunctionsAvailable()) {
        frame.refuse(ivierrors::ERR_FUNCTION_NOT_SUPPORTED, "ivierrors::ERR_FUNCTION_NOT_SUPPORTED",
                     QVERR_SOURCE_LOCATION());
    }
}

// A host array handle made for one driver call, freed on every path.
class HostArray {
public:
    explicit HostArray(std::size_t bytes) : handle_(hostbinding::handleNewZeroed(bytes)) {}
    HostArray(const HostArray&) = delete;
    HostArray& operator=(const HostArray&) = delete;
    ~HostArray() {
        if (handle_ != nullptr) {
            hostbinding::handleDispose(handle_);
        }
    }
    hostbinding::Handle handle() const noexcept { return handle_; }

    // The elements of the array (count at byte 0, elements from byte `offset`), each converted
    // by `convert`; empty when the handle or its block is missing.
    template <class T, class Element, class Convert>
    void copyTo(std::vector<T>& out, std::size_t offset, Convert convert) const {
        out.clear();
        if (handle_ == nullptr || *handle_ == nullptr) {
            return;
        }
        std::int32_t count = 0;
        std::memcpy(&count, *handle_, sizeof count);
        for (std::int32_t i = 0; i < count; ++i) {
            Element e;
            std::memcpy(&e, *handle_ + offset + static_cast<std::size_t>(i) * sizeof e, sizeof e);
            out.push_back(convert(e));
        }
    }

private:
    hostbinding::Handle handle_;
};

// A driver call that fills a host array handle made for it (`emptyBytes`: the size of an empty
// array), and the copy of the array into the reply (`copy`, unless the output is flagged).
template <class Reply, class Copy>
void readHostArray(const APIServer* handler, Reply& _return, std::int32_t vi, ViConstString channel, bool flagged,
                   std::size_t emptyBytes, ViStatus (*driverFunction)(ViSession, ViConstString, unsigned char**),
                   Copy copy) {
    HandlerFrame::serve(handler, vi, false, QVERR_SOURCE_LOCATION(), _return.status, [&](HandlerFrame& frame) {
        requireHostRuntime(frame);
        HostArray array(emptyBytes);
        frame.cacheAndClearError();
        const ViStatus rc = driverFunction(frame.session(), channel, flagged ? nullptr : array.handle());
        frame.mergeDriverResult(rc, QVERR_SOURCE_LOCATION());
        if (!flagged) {
            copy(array);
        }
    });
}

}  // namespace

void APIServer::lockSession(Ret_qvTavrel_LockSession& _return, const Nulls_qvTavrel_LockSession& nulls,
                            const int32_t vi) {
    // On the client's holder thread: the driver's lock stays with that thread after the request,
    // and the client's later requests run there.
    HandlerFrame::serveHolding(this, vi, QVERR_SOURCE_LOCATION(), _return.status, [&](HandlerFrame& frame) {
        frame.cacheAndClearError();
        // The flag starts at VI_FALSE (the reply's field): the driver takes a hold of its own.
        const ViStatus rc = qvtavreldriver::qvTavrel_LockSession(
            frame.session(), nulls.callerHasLock ? nullptr : reinterpret_cast<ViBoolean*>(&_return.callerHasLock));
        if (rc >= 0) {
            SessionHolds::tookHold();
        }
        frame.mergeDriverResult(rc, QVERR_SOURCE_LOCATION());
    });
}

void APIServer::unlockSession(Ret_qvTavrel_UnlockSession& _return, const Nulls_qvTavrel_UnlockSession& nulls,
                              const int32_t vi) {
    HandlerFrame::serve(this, vi, true, QVERR_SOURCE_LOCATION(), _return.status, [&](HandlerFrame& frame) {
        frame.cacheAndClearError();
        // The request carries no flag of the caller's: the server knows whether the client holds
        // the session (its request runs on its holder thread then). A holding client's unlock
        // gives one hold back; without a hold, the driver is never handed a null pointer, which
        // would release the hold this request's own frame took.
        const bool holding = SessionHolds::holdsOfCurrentThread() > 0;
        ViBoolean none = VI_FALSE;
        ViBoolean* flag = &none;
        if (!nulls.callerHasLock) {
            _return.callerHasLock = holding ? VI_TRUE : VI_FALSE;
            flag = reinterpret_cast<ViBoolean*>(&_return.callerHasLock);
        } else if (holding) {
            flag = nullptr;
        }
        const ViStatus rc = qvtavreldriver::qvTavrel_UnlockSession(frame.session(), flag);
        if (holding && rc >= 0 && (flag == nullptr || *flag == VI_FALSE)) {
            SessionHolds::gaveHold();
        }
        frame.mergeDriverResult(rc, QVERR_SOURCE_LOCATION());
    });
}

void APIServer::measureMultiple(Ret_qvTavrel_MeasureMultiple& _return, const Nulls_qvTavrel_MeasureMultiple& nulls,
                                const int32_t vi, const std::string& channelName) {
    measureMultipleOn(this, _return, nulls, vi, channelName);
}

void APIServer::gvMeasureMultiple(Ret_GV_qvTavrel_MeasureMultiple& _return,
                                  const Nulls_GV_qvTavrel_MeasureMultiple& nulls, const int32_t vi,
                                  const std::string& channelName) {
    measureMultipleOn(this, _return, nulls, vi, channelName);
}

void APIServer::measureMultipleWithCompliance(Ret_qvTavrel_MeasureMultipleWithCompliance& _return,
                                              const Nulls_qvTavrel_MeasureMultipleWithCompliance& nulls,
                                              const int32_t vi, const std::string& channelName,
                                              const int16_t retrieveFromCache) {
    measureMultipleWithComplianceOn(this, _return, nulls, vi, channelName, retrieveFromCache);
}

void APIServer::gvMeasureMultipleWithCompliance(Ret_GV_qvTavrel_MeasureMultipleWithCompliance& _return,
                                                const Nulls_GV_qvTavrel_MeasureMultipleWithCompliance& nulls,
                                                const int32_t vi, const std::string& channelName,
                                                const int16_t retrieveFromCache) {
    measureMultipleWithComplianceOn(this, _return, nulls, vi, channelName, retrieveFromCache);
}

void APIServer::getLastRetrievedMeasurement(Ret_qvTavrel_GetLastRetrievedMeasurement& _return,
                                            const Nulls_qvTavrel_GetLastRetrievedMeasurement& nulls,
                                            const int32_t vi, const std::string& channelName,
                                            const std::vector<int8_t>&) {
    HandlerFrame::serve(this, vi, false, QVERR_SOURCE_LOCATION(), _return.status, [&](HandlerFrame& frame) {
        const std::size_t n = channelCount(frame, channelName, nulls.channelName);
        frame.checkReplySize(std::uint64_t(n) * 30, QVERR_SOURCE_LOCATION());
        _return.voltageMeasurements.assign(n, 0);
        _return.currentMeasurements.assign(n, 0);
        _return.inCompliance.assign(n, 0);
        _return.changeCounter.assign(n, 0);
        _return.outputFunction.assign(n, 0);
        frame.cacheAndClearError();
        // The reserved argument is always a null pointer, whatever the request carries.
        const ViStatus rc = qvtavreldriver::qvTavrel_GetLastRetrievedMeasurement(
            frame.session(), nulls.channelName ? nullptr : channelName.c_str(),
            listArgument(nulls.voltageMeasurements, _return.voltageMeasurements),
            listArgument(nulls.currentMeasurements, _return.currentMeasurements),
            reinterpret_cast<ViBoolean*>(listArgument(nulls.inCompliance, _return.inCompliance)),
            reinterpret_cast<ViInt64*>(listArgument(nulls.changeCounter, _return.changeCounter)),
            reinterpret_cast<ViInt32*>(listArgument(nulls.outputFunction, _return.outputFunction)), nullptr);
        frame.mergeDriverResult(rc, QVERR_SOURCE_LOCATION());
    });
}

void APIServer::discoverCurrentRanges(Ret_qvTavrel_DiscoverCurrentRanges& _return,
                                      const Nulls_qvTavrel_DiscoverCurrentRanges& nulls, const int32_t vi,
                                      const std::string& channelName) {
    // An empty array of 64-bit values: the count and its padding.
    readHostArray(this, _return, vi, nulls.channelName ? nullptr : channelName.c_str(), nulls.currentRanges, 8,
                  qvtavreldriver::qvTavrel_DiscoverCurrentRanges, [&](const HostArray& ranges) {
                      ranges.copyTo<double, double>(_return.currentRanges, 8, [](double v) { return v; });
                  });
}

void APIServer::getNextInstructionSequence(Ret_qvTavrel_GetNextInstructionSequence& _return,
                                           const Nulls_qvTavrel_GetNextInstructionSequence& nulls, const int32_t vi,
                                           const std::string& channelName) {
    // An empty array of 32-bit words: the count alone.
    readHostArray(this, _return, vi, nulls.channelName ? nullptr : channelName.c_str(), nulls.instructions, 4,
                  qvtavreldriver::qvTavrel_GetNextInstructionSequence, [&](const HostArray& instructions) {
                      // A word beyond the signed range of the reply's elements is a fault of the driver.
                      instructions.copyTo<std::int32_t, std::uint32_t>(
                          _return.instructions, 4, [](std::uint32_t w) { return boost::numeric_cast<std::int32_t>(w); });
                  });
}

void APIServer::getCalUserDefinedInfo(Ret_qvTavrel_GetCalUserDefinedInfo& _return,
                                      const Nulls_qvTavrel_GetCalUserDefinedInfo& nulls, const int32_t vi) {
    HandlerFrame::serve(this, vi, false, QVERR_SOURCE_LOCATION(), _return.status, [&](HandlerFrame& frame) {
        ViInt32 size = 0;
        frame.mergeDriverResult(qvtavreldriver::qvTavrel_GetCalUserDefinedInfoMaxSize(frame.session(), &size),
                                QVERR_SOURCE_LOCATION());
        // A negative size, taken as unsigned, is beyond any reply and refused as memory-full too.
        frame.checkReplySize(static_cast<std::uint64_t>(size), QVERR_SOURCE_LOCATION());
        // Never a null buffer, also for a size of 0; cleared, so that a text the driver leaves
        // unterminated carries no stale bytes of this process.
        std::unique_ptr<ViChar[]> buffer(new ViChar[static_cast<std::size_t>(size) + 1]());
        frame.cacheAndClearError();
        const ViStatus rc =
            qvtavreldriver::qvTavrel_GetCalUserDefinedInfo(frame.session(), nulls.info ? nullptr : buffer.get());
        frame.mergeDriverResult(rc, QVERR_SOURCE_LOCATION());
        if (!nulls.info) {
            const void* end = std::memchr(buffer.get(), 0, static_cast<std::size_t>(size));
            _return.info.assign(buffer.get(), end == nullptr ? static_cast<std::size_t>(size)
                                                             : static_cast<std::size_t>(
                                                                   static_cast<const ViChar*>(end) - buffer.get()));
        }
    });
}

}  // namespace qvtavrelremote
