// Creates the remote component's objects: here the session server (the client-side objects join
// it with the client API).
#pragma once

#include <memory>
#include <string>

#include "qvtavrelRemote/server/Server.h"

namespace qvtavrelremote {

class ObjectFactoryInterface {
public:
    virtual ~ObjectFactoryInterface() = default;
    virtual Server* createServer(const std::string& name) = 0;
};

class ObjectFactory : public ObjectFactoryInterface {
public:
    // The process's factory, created on first use.
    static ObjectFactory& instance();
    // A new, started server for `name`, owned by the caller; a failure passes on unchanged.
    Server* createServer(const std::string& name) override;
};

}  // namespace qvtavrelremote
