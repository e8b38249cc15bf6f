/*
 * Provides the process-wide factory; a new Server starts serving inside its constructor, so a
 * failed start throws out of createServer.
 */
#include "qvtavrelRemote/server/ObjectFactory.h"

namespace qvtavrelremote {

ObjectFactory& ObjectFactory::instance() {
    static ObjectFactory factory;
    return factory;
}

Server* ObjectFactory::createServer(const std::string& name) { return new Server(name); }

}  // namespace qvtavrelremote
