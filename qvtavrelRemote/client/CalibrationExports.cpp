// The calibration export whose output the method table cannot describe: the user-defined
// calibration information comes back as a text without a size from the caller, so its NUL is
// added here.
#include "include/qvtavrelRemote.h"

#include <cstring>

#include "foundation/qvexport.h"
#include "qvtavrelRemote/client/ExportFrame.h"

// The caller's buffer holds at least qvTavrelRemote_GetCalUserDefinedInfoMaxSize bytes; it
// receives the reply's text and a NUL once a reply arrived, also one that carries an error (whose
// text is empty).
QV_EXPORT ViStatus qvTavrelRemote_GetCalUserDefinedInfo(ViSession vi, ViChar info[]) {
    return qvtavrelremote::runExport(vi, [&](qvtavrelremote::Client& client) {
        qvTavrelThriftInterface::Nulls_qvTavrel_GetCalUserDefinedInfo nulls;
        nulls.info = info == nullptr;
        qvTavrelThriftInterface::Ret_qvTavrel_GetCalUserDefinedInfo reply;
        client.service().getCalUserDefinedInfo(reply, nulls, client.getClientId());
        if (info != nullptr) {
            std::memcpy(info, reply.info.data(), reply.info.size());
            info[reply.info.size()] = '\0';
        }
        client.checkReturnStatus(reply.status);
    });
}
