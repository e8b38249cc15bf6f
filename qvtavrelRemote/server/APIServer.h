// The service handler of the session server: one method per method of qvTavrelEP, each running
// on a pool thread of the server for one request.
//
// Most methods are generated from qvtavrelRemote/common/driver_methods.txt (one driver call in
// the frame of HandlerFrame); the session methods and the methods whose driver call needs more
// than the frame are written by hand. The handler keeps no state: one instance serves every
// connection and thread of its server.
#pragma once

#include "interface/qvTavrelEP.h"

namespace qvtavrelremote {

class APIServer : virtual public qvTavrelThriftInterface::qvTavrelEPIf {
public:
    APIServer() = default;
    ~APIServer() override = default;

#include "qvtavrelRemote/server/APIServer.methods.gen.h"
};

}  // namespace qvtavrelremote
