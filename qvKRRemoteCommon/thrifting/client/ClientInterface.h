// The client side's connection to a session server, as the client table sees it: connected and
// registered by connect, unregistered and dropped by disconnect. The client API derives its
// concrete client from Client.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/qverr/Status.h"
#include "krivi/iviwrapper/ivi.h"

namespace nQVKRRemote100 {

class ClientInterface {
public:
    virtual ~ClientInterface() = default;
    // Connects to the server of `session`'s device and registers there. On success getSession
    // gives `session`, getName `resourceName`, getClientId the new client id, and
    // `stolenClientID` the id of a registration the server took over (0 when none). A failure
    // throws (HostErrorException for a refused registration, the Thrift exceptions for the pipe)
    // or leaves an error in `status`.
    virtual void connect(ViSession session, const std::string& resourceName, std::int32_t& stolenClientID,
                         qverr::Status& status) = 0;
    // Unregisters and drops the connection; a failure is reported in `status`.
    virtual void disconnect(qverr::Status& status) = 0;
    // The resource name given to connect.
    virtual const std::string& getName() const = 0;
    // The caller's session handle given to connect.
    virtual ViSession getSession() const = 0;
    // The id received at registration.
    virtual std::int32_t getClientId() const = 0;
};

class Client : public ClientInterface {
public:
    const std::string& getName() const override { return name_; }
    ViSession getSession() const override { return session_; }
    std::int32_t getClientId() const override { return clientId_; }

protected:
    // Filled by the concrete client's connect.
    std::string name_;         // empty until connected
    std::int32_t clientId_ = -1;  // -1 until registered
    ViSession session_ = 0;       // 0 until connected
};

}  // namespace nQVKRRemote100
