/*
 * Implements the client connection. connect stacks pipe, bounded framed transport, bounded binary
 * protocol and the concurrent service client, then pings and registers under a short read time-out
 * that a guard puts back afterwards. Exports reach the server through service(), and each reply
 * status goes through checkReturnStatus: errors throw, and the first warning is kept until
 * mergePendingWarning hands it to the export's outcome. disconnect unregisters, then closes the
 * pipe, swallowing transport failures. The time-out lock keeps the pipe's read time-out and its
 * readTimeoutMs_ copy in step.
 */
#include "qvtavrelRemote/client/Client.h"

#include "platform/win32/win32.h"
#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/HostErrorException.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/StandardError.h"
#include "qvtavrelRemote/common/ServerNames.h"
#include "transport/TBoundedBinaryProtocol.h"
#include "transport/TBoundedFramedTransport.h"

namespace qvtavrelremote {

namespace {

// The fixed line of the merged unregistration code (its elaboration names it).
constexpr std::int32_t kUnregisterLine = 83;

// Puts the read time-out back to its default on every exit of the registration.
class TimeoutReset {
public:
    explicit TimeoutReset(Client& client) : client_(client) {}
    // Runs during unwinding when registration throws; an exception leaving this destructor would
    // end the process, so it is swallowed.
    ~TimeoutReset() {
        try {
            client_.resetTimeout();
        } catch (...) {
            // The pipe is broken: the call that failed reports it.
        }
    }
    TimeoutReset(const TimeoutReset&) = delete;
    TimeoutReset& operator=(const TimeoutReset&) = delete;

private:
    Client& client_;
};

}  // namespace

Client::Client() = default;

Client::~Client() {
    // The service client is dropped before its pipe is closed. Close failures are swallowed
    // because a destructor must not throw.
    service_.reset();
    if (pipe_) {
        try {
            pipe_->close();
        } catch (...) {
        }
    }
}

std::string Client::pipePath(const std::string& serverName) {
    // "\\\\" in source is two backslashes, so "\\host\pipe\x" comes back unchanged, while "abc"
    // becomes "\\.\pipe\abc".
    if (serverName.find("\\\\") != std::string::npos) {
        return serverName;
    }
    return "\\\\.\\pipe\\" + serverName;
}

void Client::connect(ViSession session, const std::string& resourceName, std::int32_t& stolenClientID,
                     qverr::Status&) {
    session_ = session;
    name_ = resourceName;
    const std::string serverName = makeServerName(qvtavrelremote::kServerNamePrefix, resourceName, getChannelList(session));

    auto pipe = std::make_shared<qvtransport::TPipe>(pipePath(serverName), kConnectWaitMs);
    pipe->setAccessVerifier(&verifier_);
    auto framed = std::make_shared<qvtransport::TBoundedFramedTransport>(pipe, nQVKRRemote100::thriftConfiguration());
    // The transport is opened before any time-out is set; a failure here throws before the
    // client's members change.
    framed->open();
    pipe->setWriteTimeout(kDefaultTimeoutMs);
    pipe->setReadTimeout(kDefaultTimeoutMs);
    auto protocol = std::make_shared<qvtransport::TBoundedBinaryProtocol>(framed);
    auto service = std::make_shared<qvTavrelThriftInterface::qvTavrelEPConcurrentClient>(protocol);
    {
        // Keeps readTimeoutMs_ equal to what the pipe was just given, under the same lock that
        // setTimeout and readTimeout use.
        std::lock_guard<std::mutex> lock(timeoutLock_);
        readTimeoutMs_ = kDefaultTimeoutMs;
    }
    // The members are set only after the open succeeded, so a failed open leaves service()
    // throwing not-open.
    pipe_ = std::move(pipe);
    service_ = std::move(service);

    // Declared before ping so that the read time-out returns to 60000 ms whether registration
    // succeeds or throws.
    TimeoutReset reset(*this);
    ping();
    setTimeout(kRegistrationTimeoutMs);
    qvTavrelThriftInterface::RetRegisterClientSession reply;
    service_->registerClientSession(reply, serverName, static_cast<std::int32_t>(GetCurrentProcessId()));
    // Both ids are stored before the status is tested, so they hold the server's values even when
    // a refused registration throws below.
    clientId_ = reply.clientID;
    stolenClientID = reply.stolenClientID;
    checkReturnStatus(reply.status);
}

void Client::disconnect(qverr::Status& status) {
    if (service_) {
        try {
            qvTavrelThriftInterface::RetStatus reply;
            service_->unregisterClientSession(reply, clientId_);
            if (reply.code != 0) {
                nQVKRRemote100::raiseStandard(status, reply.code, "ret.code",
                                              nQVKRRemote100::fixedLine(__FILE__, kUnregisterLine));
            }
        } catch (...) {
            // A broken pipe or a server gone: the registration ends with the connection.
        }
    }
    // The connection is dropped whether or not unregistration worked.
    service_.reset();
    if (pipe_) {
        try {
            pipe_->close();
        } catch (...) {
        }
        pipe_.reset();
    }
}

qvTavrelThriftInterface::qvTavrelEPConcurrentClient& Client::service() {
    if (!service_) {
        throw apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::NOT_OPEN,
                                                             "Client is not connected");
    }
    return *service_;
}

void Client::ping() {
    setTimeout(kDefaultTimeoutMs);
    service().pingServer();
}

void Client::mergePendingWarning(qverr::CodeAndText& outcome) {
    std::lock_guard<std::mutex> lock(warningLock_);
    // An error outcome keeps its code; outcome 0 with pending warning 5 becomes 5, and a positive
    // outcome is also replaced by a pending warning.
    if (outcome.code >= 0 && pendingWarning_.code != 0) {
        outcome.set(pendingWarning_.code, pendingWarning_.text.c_str());
    }
    pendingWarning_.set(0, "");
}

std::int32_t Client::checkReturnStatus(const qvTavrelThriftInterface::RetStatus& status) {
    if (status.code < 0) {
        throw nQVKRRemote100::HostErrorException(status.code, status.localizedTextDescription.c_str());
    }
    // Only the first warning is kept: warnings 3 then 7 leave 3 pending until the next merge
    // clears it.
    if (status.code > 0) {
        std::lock_guard<std::mutex> lock(warningLock_);
        if (pendingWarning_.code == 0) {
            pendingWarning_.set(status.code, status.localizedTextDescription.c_str());
        }
    }
    return status.code;
}

void Client::setTimeout(std::int32_t milliseconds) {
    std::lock_guard<std::mutex> lock(timeoutLock_);
    // Without a pipe nothing changes, so readTimeout stays 0 before connect.
    if (pipe_) {
        pipe_->setReadTimeout(milliseconds);
        readTimeoutMs_ = milliseconds;
    }
}

std::int32_t Client::readTimeout() {
    std::lock_guard<std::mutex> lock(timeoutLock_);
    return readTimeoutMs_;
}

}  // namespace qvtavrelremote
