// The connection of one client session to the session server that serves its driver session:
// the pipe, the concurrent service client over it, the client id the server registered this
// client under, the warning the last remote call left behind and the connection's read time-out.
//
// Session open creates the client and hands it to the client table, which connects it (pipe,
// ping, registration); every export finds it there by the caller's session handle and calls
// through service(); session close takes it out, disconnects (unregisters) it and deletes it.
//
// Several threads may call through one client at once: the service client serialises the writes
// and matches each reply to its call. The pending warning is guarded by a lock of its own, the
// pipe's read time-out by the time-out lock. The client starts no thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/qverr/CodeAndText.h"
#include "interface/qvTavrelEP.h"
#include "qvKRRemoteCommon/thrifting/client/ClientInterface.h"
#include "transport/TPipe.h"
#include "transport/TPipeAccessControl.h"

namespace qvtavrelremote {

class Client : public nQVKRRemote100::Client {
public:
    // Read and write time-out of the connection, and the read time-out while registering.
    static constexpr std::int32_t kDefaultTimeoutMs = 60000;
    static constexpr std::int32_t kRegistrationTimeoutMs = 5000;
    // How long open waits for a free pipe instance while every instance is busy.
    static constexpr std::int32_t kConnectWaitMs = 3000;

    Client();
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Builds the server name from the resource name and the channels of `session` (the caller's
    // local session), opens its pipe with the same-user server check, pings, registers this
    // process under the server name and keeps the client id. Throws on every failure (the
    // Thrift exceptions of the pipe and the calls, HostErrorException for a refused
    // registration); `status` is left untouched.
    void connect(ViSession session, const std::string& resourceName, std::int32_t& stolenClientID,
                 qverr::Status& status) override;
    // Unregisters (the server's code merged into `status`; exceptions of the call dropped) and
    // drops the connection. Never throws for the remote call.
    void disconnect(qverr::Status& status) override;

    // Sets the read time-out to 60000 ms and calls pingServer.
    void ping();
    // A pending warning becomes the outcome unless the outcome holds an error; the pending
    // warning is cleared in every case.
    void mergePendingWarning(qverr::CodeAndText& outcome);
    // An error code throws HostErrorException with the server's text; a warning becomes the
    // pending warning when none is pending. Returns the code.
    std::int32_t checkReturnStatus(const qvTavrelThriftInterface::RetStatus& status);
    // The pipe's read time-out, under the time-out lock (0 or less: no limit).
    void setTimeout(std::int32_t milliseconds);
    void resetTimeout() { setTimeout(kDefaultTimeoutMs); }

    // The service client of the connection. Only while connected (connect succeeded, no
    // disconnect); a client without a connection throws the transport's not-open exception.
    qvTavrelThriftInterface::qvTavrelEPConcurrentClient& service();

    // The pipe path of a server name: "\\.\pipe\" + name, unless the name holds two consecutive
    // backslashes anywhere, when it is the name itself.
    static std::string pipePath(const std::string& serverName);
    // The read time-out last set on the pipe (0 before connect).
    std::int32_t readTimeout();

private:
    qvtransport::TServerIsSameUserAccessVerifier verifier_;
    std::shared_ptr<qvtransport::TPipe> pipe_;
    std::shared_ptr<qvTavrelThriftInterface::qvTavrelEPConcurrentClient> service_;
    std::mutex timeoutLock_;
    std::int32_t readTimeoutMs_ = 0;  // under timeoutLock_
    std::mutex warningLock_;
    qverr::CodeAndText pendingWarning_;
};

}  // namespace qvtavrelremote
