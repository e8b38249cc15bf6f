// The client exports the method table cannot describe: those that hand arrays to their callers
// as handles of the graphical host environment (the two host-environment measurements, the
// current ranges and the captured instruction words), and the measurement reader that sends its
// reserved byte. Each runs in the export frame like the generated exports.
//
// A caller's handle is resized in place, so the caller sees the reply's array in the handle it
// passed. A handle without a block is refused with 0xBFFA0058 before anything is sent: filling
// it would need a new handle, which the caller, holding only its own copy, would never receive.
// Handles in a process without a host run-time are refused with 0xBFFA0011 before anything is
// sent, instead of ending the process at the first handle function.
#include "include/qvtavrelRemote.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/qverr/Exception.h"
#include "foundation/qverr/Status.h"
#include "foundation/qvexport.h"
#include "krivi/iviwrapper/ivi.h"
#include "qvtavrelRemote/client/ExportFrame.h"
#include "qvtavrelRemote/client/HostArrays.h"

namespace {

using qvtavrelremote::Client;
using qvtavrelremote::textArgument;

// A caller's handle and its parameter's name.
struct CallerHandle {
    unsigned char** handle;
    const char* name;
};

// Refuses, before anything is sent, a caller's handle that has no block (a null handle asks for no
// output), and handles in a process without a host run-time to resize them.
void checkHandles(std::initializer_list<CallerHandle> handles) {
    bool any = false;
    for (const CallerHandle& h : handles) {
        if (h.handle == nullptr) {
            continue;
        }
        any = true;
        if (*h.handle == nullptr) {
            qverr::Status status;
            qverr::raiseWithOrderedData(status, ivierrors::ERR_NULL_POINTER, "ivierrors::ERR_NULL_POINTER",
                                        QVERR_SOURCE_LOCATION())
                .appendStringUsage({qverr::kUsageTypeParameterName, h.name});
            throw qverr::Exception(status);
        }
    }
    if (any) {
        qvtavrelremote::requireHostRuntime();
    }
}

// Makes the caller's handle (when not null) hold `list`, through `copy`, one of the copy functions.
template <class List>
void copyToHandle(const List& list, unsigned char** handle, void (*copy)(const List&, qvtavrelremote::HostArrayHandle*)) {
    if (handle != nullptr) {
        qvtavrelremote::HostArrayHandle place = handle;
        copy(list, &place);
    }
}

// An export of a channel name and one host array output (`handle`, named `parameterName`): the
// service method `call`, the output's null flag `flag` and reply list `list`, and the copy
// function of the array's kind.
template <class Nulls, class Reply, class List>
ViStatus readIntoHandle(ViSession vi, ViConstString channelName, unsigned char** handle, const char* parameterName,
                        void (qvTavrelThriftInterface::qvTavrelEPConcurrentClient::*call)(Reply&, const Nulls&,
                                                                                          std::int32_t,
                                                                                          const std::string&),
                        bool Nulls::*flag, List Reply::*list,
                        void (*copy)(const List&, qvtavrelremote::HostArrayHandle*)) {
    return qvtavrelremote::runExport(vi, [&](Client& client) {
        checkHandles({{handle, parameterName}});
        Nulls nulls;
        nulls.channelName = channelName == nullptr;
        nulls.*flag = handle == nullptr;
        const std::string channelName_ = textArgument(channelName);
        Reply reply;
        (client.service().*call)(reply, nulls, client.getClientId(), channelName_);
        copyToHandle(reply.*list, handle, copy);
        client.checkReturnStatus(reply.status);
    });
}

}  // namespace

QV_EXPORT ViStatus GV_qvTavrelRemote_MeasureMultiple(ViSession vi, ViConstString channelName,
                                                    unsigned char** voltageMeasurements,
                                                    unsigned char** currentMeasurements) {
    return qvtavrelremote::runExport(vi, [&](Client& client) {
        checkHandles({{voltageMeasurements, "voltageMeasurements"}, {currentMeasurements, "currentMeasurements"}});
        qvTavrelThriftInterface::Nulls_GV_qvTavrel_MeasureMultiple nulls;
        nulls.channelName = channelName == nullptr;
        nulls.voltageMeasurements = voltageMeasurements == nullptr;
        nulls.currentMeasurements = currentMeasurements == nullptr;
        const std::string channelName_ = textArgument(channelName);
        qvTavrelThriftInterface::Ret_GV_qvTavrel_MeasureMultiple reply;
        client.service().gvMeasureMultiple(reply, nulls, client.getClientId(), channelName_);
        copyToHandle(reply.voltageMeasurements, voltageMeasurements, qvtavrelremote::copyToGvDoubleArray);
        copyToHandle(reply.currentMeasurements, currentMeasurements, qvtavrelremote::copyToGvDoubleArray);
        client.checkReturnStatus(reply.status);
    });
}

QV_EXPORT ViStatus GV_qvTavrelRemote_MeasureMultipleWithCompliance(ViSession vi, ViConstString channelName,
                                                                  unsigned char** voltageMeasurements,
                                                                  unsigned char** currentMeasurements,
                                                                  unsigned char** inCompliance,
                                                                  ViBoolean retrieveFromCache) {
    return qvtavrelremote::runExport(vi, [&](Client& client) {
        checkHandles({{voltageMeasurements, "voltageMeasurements"},
                      {currentMeasurements, "currentMeasurements"},
                      {inCompliance, "inCompliance"}});
        qvTavrelThriftInterface::Nulls_GV_qvTavrel_MeasureMultipleWithCompliance nulls;
        nulls.channelName = channelName == nullptr;
        nulls.voltageMeasurements = voltageMeasurements == nullptr;
        nulls.currentMeasurements = currentMeasurements == nullptr;
        nulls.inCompliance = inCompliance == nullptr;
        const std::string channelName_ = textArgument(channelName);
        qvTavrelThriftInterface::Ret_GV_qvTavrel_MeasureMultipleWithCompliance reply;
        client.service().gvMeasureMultipleWithCompliance(reply, nulls, client.getClientId(), channelName_,
                                                         static_cast<std::int16_t>(retrieveFromCache));
        copyToHandle(reply.voltageMeasurements, voltageMeasurements, qvtavrelremote::copyToGvDoubleArray);
        copyToHandle(reply.currentMeasurements, currentMeasurements, qvtavrelremote::copyToGvDoubleArray);
        copyToHandle(reply.inCompliance, inCompliance, qvtavrelremote::copyToGvInt16Array);
        client.checkReturnStatus(reply.status);
    });
}

QV_EXPORT ViStatus qvTavrelRemote_GetLastRetrievedMeasurement(ViSession vi, ViConstString channelName,
                                                             ViReal64* voltageMeasurements,
                                                             ViReal64* currentMeasurements, ViBoolean* inCompliance,
                                                             ViInt64* changeCounter, ViInt32* outputFunction,
                                                             ViChar* reserved) {
    return qvtavrelremote::runExport(vi, [&](Client& client) {
        qvTavrelThriftInterface::Nulls_qvTavrel_GetLastRetrievedMeasurement nulls;
        nulls.channelName = channelName == nullptr;
        nulls.voltageMeasurements = voltageMeasurements == nullptr;
        nulls.currentMeasurements = currentMeasurements == nullptr;
        nulls.inCompliance = inCompliance == nullptr;
        nulls.changeCounter = changeCounter == nullptr;
        nulls.outputFunction = outputFunction == nullptr;
        nulls.reserved = reserved == nullptr;
        const std::string channelName_ = textArgument(channelName);
        // The byte at `reserved`, which the server reads and does not use.
        std::vector<std::int8_t> reserved_;
        if (reserved != nullptr) {
            reserved_.push_back(static_cast<std::int8_t>(*reserved));
        }
        qvTavrelThriftInterface::Ret_qvTavrel_GetLastRetrievedMeasurement reply;
        client.service().getLastRetrievedMeasurement(reply, nulls, client.getClientId(), channelName_, reserved_);
        // One element per channel the channel string names: each list whole.
        const auto whole = [](auto* target, const auto& list) {
            qvtavrelremote::copyList(target, list, static_cast<std::int64_t>(list.size()));
        };
        whole(voltageMeasurements, reply.voltageMeasurements);
        whole(currentMeasurements, reply.currentMeasurements);
        whole(inCompliance, reply.inCompliance);
        whole(changeCounter, reply.changeCounter);
        whole(outputFunction, reply.outputFunction);
        client.checkReturnStatus(reply.status);
    });
}

QV_EXPORT ViStatus qvTavrelRemote_DiscoverCurrentRanges(ViSession vi, ViConstString channelName,
                                                       unsigned char** currentRanges) {
    using namespace qvTavrelThriftInterface;
    return readIntoHandle(vi, channelName, currentRanges, "currentRanges",
                          &qvTavrelEPConcurrentClient::discoverCurrentRanges,
                          &Nulls_qvTavrel_DiscoverCurrentRanges::currentRanges,
                          &Ret_qvTavrel_DiscoverCurrentRanges::currentRanges, qvtavrelremote::copyToGvDoubleArray);
}

QV_EXPORT ViStatus qvTavrelRemote_GetNextInstructionSequence(ViSession vi, ViConstString channelName,
                                                            unsigned char** instructions) {
    using namespace qvTavrelThriftInterface;
    return readIntoHandle(vi, channelName, instructions, "instructions",
                          &qvTavrelEPConcurrentClient::getNextInstructionSequence,
                          &Nulls_qvTavrel_GetNextInstructionSequence::instructions,
                          &Ret_qvTavrel_GetNextInstructionSequence::instructions, qvtavrelremote::copyToGvInt32Array);
}
