// Creates the remote component's objects: the session server, and for the client API the client
// connection and the out-of-process session manager (defined with the client API).
#pragma once

#include <memory>
#include <string>

#include "krivi/iviwrapper/ivi.h"
#include "qvtavrelRemote/server/Server.h"

namespace qvtavrelsharedsource {
class SysAPIHelperInterface;
}

namespace qvtavrelremote {

class Client;
class OutOfProcessSessionManager;

class ObjectFactoryInterface {
public:
    virtual ~ObjectFactoryInterface() = default;
    virtual OutOfProcessSessionManager* createOutOfProcessSessionManager(
        const std::string& resourceName, ViInt16 idQuery, ViInt16 reset, const std::string& optionString,
        const std::string& channelList, std::int32_t language, const std::string& resolvedResourceName,
        qvtavrelsharedsource::SysAPIHelperInterface& devices) = 0;
    virtual Server* createServer(const std::string& name) = 0;
    virtual Client* createClient() = 0;
};

class ObjectFactory : public ObjectFactoryInterface {
public:
    // The process's factory, created on first use.
    static ObjectFactory& instance();
    // A new manager of a client session's out-of-process session (it reads the device's
    // properties; a failure passes on), owned by the caller.
    OutOfProcessSessionManager* createOutOfProcessSessionManager(
        const std::string& resourceName, ViInt16 idQuery, ViInt16 reset, const std::string& optionString,
        const std::string& channelList, std::int32_t language, const std::string& resolvedResourceName,
        qvtavrelsharedsource::SysAPIHelperInterface& devices) override;
    // A new, started server for `name`, owned by the caller; a failure passes on unchanged.
    Server* createServer(const std::string& name) override;
    // A new, unconnected client, owned by the caller.
    Client* createClient() override;
};

}  // namespace qvtavrelremote
