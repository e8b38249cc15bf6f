/*
 * Runs each request of the session server through a frame. dispatch and dispatchHolding decide
 * whether the request runs on the client's holder thread or on the calling thread. Each frame
 * links itself into a thread-local chain for as long as it lives. begin() looks up the client,
 * wraps and locks its driver session. Driver results and refusals go into the frame's status and
 * are thrown. convertException() turns the exception in flight back into that status. finish()
 * then writes the reply, restores the cached pending error and releases the lock, so begin must
 * precede every session call and finish must come last.
 */
#include "qvtavrelRemote/server/HandlerFrame.h"

#include "foundation/qverr/Exception.h"
#include "foundation/qvploma/Errors.h"
#include "krivi/iviwrapper/ivi.h"
#include "krivi/session/LanguageAccessor.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/HostErrorException.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/RemoteErrorConverter.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/StandardError.h"
#include "transport/TConcurrentProcessor.h"

namespace qvtavrelremote {

namespace {

// The frame of the request the thread is serving now.
thread_local const HandlerFrame* tlsServingFrame = nullptr;

// The connection the calling thread's current call came on (the server's context of it), or
// null outside a processor's call.
const void* currentConnection() noexcept {
    // Null outside a processor's call; SessionHolds receives it to match a holder to the
    // connection the call came on.
    const qvtransport::TConcurrentCallContext* call = qvtransport::TConcurrentCallContext::current();
    return call != nullptr ? call->connectionContext : nullptr;
}

}  // namespace

void HandlerFrame::replyCurrentException(const void* handler, qvTavrelThriftInterface::RetStatus& reply) noexcept {
    // No begin() runs here, so conversion and the reply's text use the session-0 wrapper.
    HandlerFrame frame(handler);
    frame.convertException();
    frame.finish(reply);
}

void HandlerFrame::dispatch(const void* handler, std::int32_t clientId, qvTavrelThriftInterface::RetStatus& reply,
                            const SessionHolds::Request& request) noexcept {
    try {
        // True means the holder thread ran the request; otherwise it runs here on the calling
        // thread. A failure of the lookup itself is answered without a session.
        if (SessionHolds::instance().runForHolder(clientId, currentConnection(), request)) {
            return;
        }
    } catch (const std::exception&) {
        replyCurrentException(handler, reply);
        return;
    }
    request();
}

void HandlerFrame::dispatchHolding(const void* handler, std::int32_t clientId,
                                   qvTavrelThriftInterface::RetStatus& reply,
                                   const SessionHolds::Request& request) noexcept {
    try {
        nQVKRRemote100::ClientRecord record;
        // An unknown client throws here and is answered at once by the catch below.
        nQVKRRemote100::ClientRegistrar::instance().getClientInfo(clientId, record);
        if (SessionHolds::instance().runOnHolder(clientId, record.session, currentConnection(), request)) {
            return;
        }
        // The holder could not run the request: this request alone is answered as an
        // operating-system fault.
        qverr::Status status;
        nQVKRRemote100::raiseStandard(status, qvploma::kOsFault, "qvplomaerr_osFault", QVERR_SOURCE_LOCATION());
        throw qverr::Exception(status);
    } catch (const std::exception&) {
        replyCurrentException(handler, reply);
    }
}

HandlerFrame::HandlerFrame(const void* handler) noexcept : handler_(handler), outerFrame_(tlsServingFrame) {
    // The previous innermost frame is kept in outerFrame_ and put back by the destructor, so
    // frames nested through driver callbacks unwind in order.
    tlsServingFrame = this;
}

HandlerFrame::~HandlerFrame() { tlsServingFrame = outerFrame_; }

bool HandlerFrame::servingFor(const void* handler) noexcept {
    // Compares against the innermost frame only.
    return handler != nullptr && tlsServingFrame != nullptr && tlsServingFrame->handler_ == handler;
}

bool HandlerFrame::servesDepartedClientOf(ViSession session) {
    const HandlerFrame* const frame = tlsServingFrame;
    // False when no frame is serving, when the frame never reached begin() (no host session), or
    // when it serves another session.
    if (frame == nullptr || !frame->hostSession_ || frame->record_.session != session) {
        return false;
    }
    nQVKRRemote100::ClientRecord still;
    try {
        // A fresh lookup of the same client id; a throw means the record is gone, so the client
        // counts as departed.
        nQVKRRemote100::ClientRegistrar::instance().getClientInfo(frame->record_.clientId, still);
    } catch (const qverr::Exception&) {
        return true;
    }
    return false;
}

krivi::IviWrapperInterface& HandlerFrame::wrapper() noexcept {
    // Before begin() there is no host session, and calls go to the wrapper of session 0.
    return hostSession_ ? static_cast<krivi::IviWrapperInterface&>(*hostSession_) : sessionZero_;
}

void HandlerFrame::begin(std::int32_t clientId, const qverr::SourceLocation& lockSite) {
    nQVKRRemote100::ClientRegistrar::instance().getClientInfo(clientId, record_);
    hostSession_ = std::make_unique<krivi::IviWrapper>(record_.session);
    lock_.emplace();
    const ViStatus locked = lock_->lock(hostSession_.get());
    // A positive lock result is recorded in the status; begin throws only when the status is then
    // an error.
    if (locked > 0) {
        nQVKRRemote100::raiseStandard(status_, locked, "(sessionLock.lock(*iviWrapperPtr.get()))", lockSite);
    }
    if (status_.isError()) {
        throw nQVKRRemote100::HostErrorException(status_.code(), nullptr);
    }
}

void HandlerFrame::convertException() noexcept {
    try {
        nQVKRRemote100::RemoteErrorConverter::instance().convertServerException(status_, hadHostError_);
    } catch (...) {
        // The converter passes on only what is no std::exception; nothing else can be done here.
        status_.replaceCode(qvploma::kSoftwareFault);
    }
}

std::int32_t HandlerFrame::sessionChannelCount() {
    ViInt32 count = 0;
    // The count starts at 0, so a call that leaves it unset yields 0, which atLeastOne raises to
    // 1.
    wrapper().getAttributeViInt32("", IVI_ATTR_CHANNEL_COUNT, 0, &count);
    return count;
}

void HandlerFrame::cacheAndClearError() { cache_.cacheAndClearError(wrapper(), status_); }

void HandlerFrame::mergeDriverResult(ViStatus rc, const qverr::SourceLocation& site) {
    // A negative code makes the status an error and ends the body; a warning stays in the status
    // and reaches the reply.
    nQVKRRemote100::raiseStandard(status_, rc, "(driverCallReturnCode)", site);
    if (status_.isError()) {
        throw nQVKRRemote100::HostErrorException(status_.code(), nullptr);
    }
}

void HandlerFrame::refuse(ViStatus code, const char* errorConstant, const qverr::SourceLocation& site) {
    nQVKRRemote100::raiseStandard(status_, code, errorConstant, site);
    throw qverr::Exception(status_);
}

void HandlerFrame::checkReplySize(std::uint64_t bytes, const qverr::SourceLocation& site) {
    // With 16 bytes per channel, the limit of 268431360 bytes admits 16777216 channels and refuses
    // 16777217.
    if (bytes > kLargestReplyBytes) {
        refuse(qvploma::kMemoryFull, "nQVPLOMAS100_tStatus_kMemoryFull", site);
    }
}

void HandlerFrame::checkBufferSize(std::int32_t size, const qverr::SourceLocation& site) {
    // Only negative sizes are refused; 0 passes.
    if (size < 0) {
        refuse(ivierrors::ERR_INVALID_VALUE, "ivierrors::ERR_INVALID_VALUE", site);
    }
}

void HandlerFrame::checkCount(bool beyondList, const qverr::SourceLocation& site) {
    if (beyondList) {
        refuse(ivierrors::ERR_INVALID_VALUE, "ivierrors::ERR_INVALID_VALUE", site);
    }
}

void HandlerFrame::finish(qvTavrelThriftInterface::RetStatus& reply) noexcept {
    krivi::IviWrapperInterface& w = wrapper();
    try {
        const std::int32_t language = krivi::LanguageAccessor::instance().getLanguage(w);
        nQVKRRemote100::RemoteErrorConverter::instance().toRetStatus(w, status_, reply.code,
                                                                     reply.localizedTextDescription, hadHostError_,
                                                                     language, nQVKRRemote100::kFinishedTextCode);
    } catch (...) {
        // Any failure of the conversion leaves the reply with the software-fault code.
        reply.code = qvploma::kSoftwareFault;
    }
    try {
        // A failed restore is ignored, so the unlock below still happens.
        cache_.restoreError(w);
    } catch (...) {
        // The reply is sent all the same.
    }
    // The lock is released last, so the pending error is written back while the session is still
    // locked.
    lock_.reset();
}

}  // namespace qvtavrelremote
