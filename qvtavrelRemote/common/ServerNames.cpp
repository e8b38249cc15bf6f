/*
 * Joins a session's channel names into one comma-separated list, builds a server name from a
 * prefix, a resource name and that list, and turns a null pointer into a thrown status error
 * carrying ivierrors::ERR_NULL_POINTER.
 */
#include "qvtavrelRemote/common/ServerNames.h"

#include "foundation/qverr/Exception.h"
#include "foundation/qverr/Status.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/StandardError.h"

namespace qvtavrelremote {

namespace {

// Fixed source lines of the null check: callers recognise its failures by them.
constexpr std::int32_t kNullPointerLine = 56;
constexpr std::int32_t kNullParameterLine = 60;

}  // namespace

std::string getChannelList(ViSession vi) {
    std::string list;
    // Indices start at 1 and the loop has no bound of its own: it ends only when the engine leaves
    // a name null, so names "A" then "B" give "A,B".
    for (ViInt32 index = 1;; ++index) {
        ViConstString name = nullptr;
        // The engine's status is not examined: a name it leaves null ends the list.
        Ivi_GetNthChannelString(vi, index, &name);
        if (name == nullptr) {
            return list;
        }
        if (index > 1) {
            list += ",";
        }
        list += name;
    }
}

std::string makeServerName(const std::string& prefix, const std::string& resourceName,
                           const std::string& channelList) {
    // Prefix "P_", resource "R" and list "A,B" give "P_R(A,B)".
    return prefix + resourceName + "(" + channelList + ")";
}

void checkNotNull(const void* pointer, const char* parameterName) {
    if (pointer != nullptr) {
        return;
    }
    qverr::Status status;
    const std::int32_t line = parameterName == nullptr ? kNullPointerLine : kNullParameterLine;
    if (qverr::raise(status, ivierrors::ERR_NULL_POINTER, "ivierrors::ERR_NULL_POINTER",
                     nQVKRRemote100::fixedLine(__FILE__, line))) {
        qverr::JsonWriter data = qverr::openOrderedData(status);
        // The parameter name is attached only when raise returned true.
        if (parameterName != nullptr) {
            data.appendStringUsage({qverr::kUsageTypeParameterName, parameterName});
        }
    }
    throw qverr::Exception(status);
}

}  // namespace qvtavrelremote
