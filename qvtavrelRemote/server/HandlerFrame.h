// The frame every request handler of the session server runs its driver call in.
//
// A handler builds one HandlerFrame on its stack, runs its body through run() and ends with
// finish(), which fills the reply's status:
//   run:    the client's record is looked up by the request's client id; the driver session of
//           the record is locked (its IVI lock, a warning of the lock kept in the status); the
//           client's privilege is checked for the method's class and its call recorded as active
//           for as long as the body runs; then the body prepares the outputs, saves and clears
//           the session's pending error (cacheAndClearError) and makes its driver call
//           (mergeDriverResult). Every exception is caught and converted into the status.
//   finish: the status becomes the reply's code and text (the driver's own description when the
//           driver failed), the saved pending error is written back and the session unlocked.
// No exception ever leaves run() or finish(). One frame serves one request on one thread.
//
// Handlers enter through serve(), which runs a frame's run() and finish() together as one
// request: a client that holds its driver session through lockSession has every request run
// whole on its holder thread (see SessionHolds), since the driver's lock belongs to a thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "foundation/qverr/Status.h"
#include "interface/qvTavrelEP_types.h"
#include "krivi/iviwrapper/IviWrapper.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/ErrorCacher.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/SessionLock.h"
#include "qvKRRemoteCommon/thrifting/server/ClientRegistrar.h"
#include "qvKRRemoteCommon/thrifting/server/PrivilegeManager.h"
#include "qvtavrelRemote/server/SessionHolds.h"

namespace qvtavrelremote {

// The largest reply a handler prepares: the frame limit of every connection, less room for the
// reply's own fields.
constexpr std::uint64_t kLargestReplyBytes = 0x10000000u - 4096u;

class HandlerFrame {
public:
    // Serves one request of client `clientId` (of `handler`, the APIServer) whole: run() with
    // the method's privilege class (control when `needsControl`) and `body`, which is given the
    // frame, then finish() into `reply`. Runs on the client's holder thread while it holds its
    // session on the connection the call came on, else on the calling thread.
    template <class Body>
    static void serve(const void* handler, std::int32_t clientId, bool needsControl,
                      const qverr::SourceLocation& lockSite, qvTavrelThriftInterface::RetStatus& reply,
                      Body&& body) noexcept {
        serveRequest<Check::kPrivilege, false>(handler, clientId, needsControl, lockSite, reply, body);
    }

    // serve() without a privilege check (for the handlers that manage the client itself).
    template <class Body>
    static void serveUnchecked(const void* handler, std::int32_t clientId, const qverr::SourceLocation& lockSite,
                               qvTavrelThriftInterface::RetStatus& reply, Body&& body) noexcept {
        serveRequest<Check::kNone, false>(handler, clientId, false, lockSite, reply, body);
    }

    // serve() for a control request that may take a hold of the session (lockSession): it
    // always runs on the client's holder thread, started for it when the client has none. An
    // unknown client is answered at once; a holder thread that cannot start costs this request
    // alone (-52008, the operating system's failure).
    template <class Body>
    static void serveHolding(const void* handler, std::int32_t clientId, const qverr::SourceLocation& lockSite,
                             qvTavrelThriftInterface::RetStatus& reply, Body&& body) noexcept {
        serveRequest<Check::kPrivilege, true>(handler, clientId, true, lockSite, reply, body);
    }

    // A frame of a request that `handler` (the APIServer) serves on the calling thread.
    explicit HandlerFrame(const void* handler) noexcept;
    HandlerFrame(const HandlerFrame&) = delete;
    HandlerFrame& operator=(const HandlerFrame&) = delete;
    ~HandlerFrame();

    // Looks up `clientId`, locks its driver session (`lockSite`: where the handler locks), checks
    // the privilege (control when `needsControl`, read otherwise), then runs `body`. A negative
    // status after the body is the driver's error; any exception is converted into the status.
    template <class Body>
    void run(std::int32_t clientId, bool needsControl, const qverr::SourceLocation& lockSite, Body&& body) noexcept {
        try {
            begin(clientId, lockSite);
            nQVKRRemote100::PrivilegeManager guard(record_, needsControl, status_);
            body();
            hadHostError_ = status_.code() != 0;
        } catch (const std::exception&) {
            convertException();
        }
    }

    // Runs `body` on the session of `clientId` without a privilege check (for the handlers that
    // manage the client itself).
    template <class Body>
    void runUnchecked(std::int32_t clientId, const qverr::SourceLocation& lockSite, Body&& body) noexcept {
        try {
            begin(clientId, lockSite);
            body();
            hadHostError_ = status_.code() != 0;
        } catch (const std::exception&) {
            convertException();
        }
    }

    // The driver session of the client (valid inside the body).
    ViSession session() const noexcept { return record_.session; }
    const nQVKRRemote100::ClientRecord& record() const noexcept { return record_; }
    qverr::Status& status() noexcept { return status_; }

    // The number of channels of the session (the engine's channel count); an error of the
    // engine is thrown.
    std::int32_t sessionChannelCount();
    // Saves and clears the session's pending error; an error of the engine is thrown.
    void cacheAndClearError();
    // Merges the driver's return code `rc` (`site`: the driver call) into the status; an error
    // is thrown as the host error whose description the driver left in the session.
    void mergeDriverResult(ViStatus rc, const qverr::SourceLocation& site);
    // Refuses the request with `code` before the driver is called.
    [[noreturn]] void refuse(ViStatus code, const char* errorConstant, const qverr::SourceLocation& site);
    // Refuses a reply of `bytes` that could not travel in one frame, as memory exhaustion,
    // before anything is allocated.
    void checkReplySize(std::uint64_t bytes, const qverr::SourceLocation& site);
    // Refuses a negative byte-buffer size: the driver would take it as leave to write its whole
    // value into a buffer of one byte.
    void checkBufferSize(std::int32_t size, const qverr::SourceLocation& site);

    // Refuses an element count that the request's list cannot back (`beyondList`) as an
    // invalid value: the driver would read past the elements received.
    void checkCount(bool beyondList, const qverr::SourceLocation& site);

    // Fills the reply's status, puts back the saved pending error and unlocks.
    void finish(qvTavrelThriftInterface::RetStatus& reply) noexcept;

    // Whether the calling thread is serving a request of `handler` now (also inside its driver
    // call, where the driver may call back into the library).
    static bool servingFor(const void* handler) noexcept;
    // Whether the calling thread is serving a request (also inside its driver call) of a client
    // of `session` that is registered no more: it was unregistered, its record taken over, or
    // its server freed while the request ran.
    static bool servesDepartedClientOf(ViSession session);

private:
    enum class Check { kPrivilege, kNone };

    template <Check check, bool holding, class Body>
    static void serveRequest(const void* handler, std::int32_t clientId, bool needsControl,
                             const qverr::SourceLocation& lockSite, qvTavrelThriftInterface::RetStatus& reply,
                             Body& body) noexcept {
        auto request = [&] {
            HandlerFrame frame(handler);
            auto run = [&] { body(frame); };
            if constexpr (check == Check::kNone) {
                frame.runUnchecked(clientId, lockSite, run);
            } else {
                frame.run(clientId, needsControl, lockSite, run);
            }
            frame.finish(reply);
        };
        if constexpr (holding) {
            dispatchHolding(handler, clientId, reply, request);
        } else {
            dispatch(handler, clientId, reply, request);
        }
    }
    static void dispatch(const void* handler, std::int32_t clientId, qvTavrelThriftInterface::RetStatus& reply,
                         const SessionHolds::Request& request) noexcept;
    static void dispatchHolding(const void* handler, std::int32_t clientId,
                                qvTavrelThriftInterface::RetStatus& reply,
                                const SessionHolds::Request& request) noexcept;
    // Inside a catch block: answers `reply` with the exception in flight, without a session.
    static void replyCurrentException(const void* handler, qvTavrelThriftInterface::RetStatus& reply) noexcept;

    void begin(std::int32_t clientId, const qverr::SourceLocation& lockSite);
    void convertException() noexcept;
    krivi::IviWrapperInterface& wrapper() noexcept;

    const void* const handler_;
    const HandlerFrame* const outerFrame_;
    qverr::Status status_;
    bool hadHostError_ = false;
    nQVKRRemote100::ErrorCacher cache_;
    krivi::IviWrapper sessionZero_{0};
    std::unique_ptr<krivi::IviWrapper> hostSession_;
    std::optional<nQVKRRemote100::SessionLock> lock_;
    nQVKRRemote100::ClientRecord record_;
};

// The element count of a prepared list: at least one element.
inline std::size_t atLeastOne(std::int64_t n) noexcept { return n > 0 ? static_cast<std::size_t>(n) : 1u; }

}  // namespace qvtavrelremote
