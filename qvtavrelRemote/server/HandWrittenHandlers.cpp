// The handlers whose driver calls need more than the generated frame: the session lock pair,
// the multi-channel measurements and the host-array and calibration-text readers. Until they are
// written they run the frame (client, lock, privilege) and answer that the function is not
// supported, without calling the driver.
#include "qvtavrelRemote/server/APIServer.h"

#include "krivi/iviwrapper/ivi.h"
#include "qvtavrelRemote/server/HandlerFrame.h"

using namespace qvTavrelThriftInterface;

namespace qvtavrelremote {

namespace {

void notSupported(const APIServer* handler, std::int32_t vi, bool needsControl, RetStatus& reply) {
    HandlerFrame frame(handler);
    frame.run(vi, needsControl, QVERR_SOURCE_LOCATION(), [&] {
        frame.refuse(ivierrors::ERR_FUNCTION_NOT_SUPPORTED, "ivierrors::ERR_FUNCTION_NOT_SUPPORTED",
                     QVERR_SOURCE_LOCATION());
    });
    frame.finish(reply);
}

}  // namespace

void APIServer::lockSession(Ret_qvTavrel_LockSession& _return, const Nulls_qvTavrel_LockSession&, const int32_t vi) {
    notSupported(this, vi, true, _return.status);
}

void APIServer::unlockSession(Ret_qvTavrel_UnlockSession& _return, const Nulls_qvTavrel_UnlockSession&,
                              const int32_t vi) {
    notSupported(this, vi, true, _return.status);
}

void APIServer::measureMultiple(Ret_qvTavrel_MeasureMultiple& _return, const Nulls_qvTavrel_MeasureMultiple&,
                                const int32_t vi, const std::string&) {
    notSupported(this, vi, true, _return.status);
}

void APIServer::gvMeasureMultiple(Ret_GV_qvTavrel_MeasureMultiple& _return, const Nulls_GV_qvTavrel_MeasureMultiple&,
                                  const int32_t vi, const std::string&) {
    notSupported(this, vi, true, _return.status);
}

void APIServer::measureMultipleWithCompliance(Ret_qvTavrel_MeasureMultipleWithCompliance& _return,
                                              const Nulls_qvTavrel_MeasureMultipleWithCompliance&, const int32_t vi,
                                              const std::string&, const int16_t retrieveFromCache) {
    notSupported(this, vi, retrieveFromCache == 0, _return.status);
}

void APIServer::gvMeasureMultipleWithCompliance(Ret_GV_qvTavrel_MeasureMultipleWithCompliance& _return,
                                                const Nulls_GV_qvTavrel_MeasureMultipleWithCompliance&,
                                                const int32_t vi, const std::string&,
                                                const int16_t retrieveFromCache) {
    notSupported(this, vi, retrieveFromCache == 0, _return.status);
}

void APIServer::getLastRetrievedMeasurement(Ret_qvTavrel_GetLastRetrievedMeasurement& _return,
                                            const Nulls_qvTavrel_GetLastRetrievedMeasurement&, const int32_t vi,
                                            const std::string&, const std::vector<int8_t>&) {
    notSupported(this, vi, false, _return.status);
}

void APIServer::discoverCurrentRanges(Ret_qvTavrel_DiscoverCurrentRanges& _return,
                                      const Nulls_qvTavrel_DiscoverCurrentRanges&, const int32_t vi,
                                      const std::string&) {
    notSupported(this, vi, false, _return.status);
}

void APIServer::getNextInstructionSequence(Ret_qvTavrel_GetNextInstructionSequence& _return,
                                           const Nulls_qvTavrel_GetNextInstructionSequence&, const int32_t vi,
                                           const std::string&) {
    notSupported(this, vi, false, _return.status);
}

void APIServer::getCalUserDefinedInfo(Ret_qvTavrel_GetCalUserDefinedInfo& _return,
                                      const Nulls_qvTavrel_GetCalUserDefinedInfo&, const int32_t vi) {
    notSupported(this, vi, false, _return.status);
}

}  // namespace qvtavrelremote
