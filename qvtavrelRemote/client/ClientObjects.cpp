// The remote object factory's client-side objects.
#include "qvtavrelRemote/client/Client.h"
#include "qvtavrelRemote/client/OutOfProcessSessionManager.h"
#include "qvtavrelRemote/server/ObjectFactory.h"

namespace qvtavrelremote {

// Each call allocates a new manager from the session's open parameters with new; the caller takes
// the object over.
OutOfProcessSessionManager* ObjectFactory::createOutOfProcessSessionManager(
    const std::string& resourceName, ViInt16 idQuery, ViInt16 reset, const std::string& optionString,
    const std::string& channelList, std::int32_t language, const std::string& resolvedResourceName,
    qvtavrelsharedsource::SysAPIHelperInterface& devices) {
    return new OutOfProcessSessionManager(resourceName, idQuery, reset, optionString, channelList, language,
                                          resolvedResourceName, devices);
}

// A fresh client with no connection; session open hands it to the client table, which connects it.
Client* ObjectFactory::createClient() {
    return new Client();
}

}  // namespace qvtavrelremote
