// The words of the client tests' scripted helper processes: the status codes they answer, as eight
// hexadecimal digits, and "-", which stands for an empty text in their commands.
#pragma once

#include <cstdio>
#include <istream>
#include <mutex>
#include <string>

#include "include/qvtavrelRemote.h"

namespace qvtest {

inline std::string hexCode(ViStatus code) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
    return text;
}

inline std::string orEmpty(const std::string& word) {
    return word == "-" ? std::string() : word;
}

// The rest of the command "open <resource> <channels> <options>", read from `in`: opens a client
// session and answers "ok <vi>" or "err <code>".
inline std::string openSession(std::istream& in) {
    std::string resource, channels, options;
    in >> resource >> channels >> options;
    ViSession vi = 0;
    const ViStatus result = qvTavrelRemote_InitializeWithChannels(
        orEmpty(resource).c_str(), orEmpty(channels).c_str(), 0, orEmpty(options).c_str(), &vi);
    return result == 0 ? "ok " + std::to_string(vi) : "err " + hexCode(result);
}

// The close function of the helpers that play an application: it closes the session it is asked
// to give up, as an application's does, and notes its handle for closedSessions().
struct ClosedSessions {
    std::mutex lock;
    std::string handles;  // ','
};
inline ClosedSessions& closedSessionsRecord() {
    static ClosedSessions* record = new ClosedSessions;  // a close may run while the process exits
    return *record;
}
inline ViInt32 closeAndNote(ViSession vi) {
    const ViStatus result = qvTavrelRemote_close(vi);
    ClosedSessions& record = closedSessionsRecord();
    std::lock_guard<std::mutex> hold(record.lock);
    record.handles += (record.handles.empty() ? "" : ",") + std::to_string(vi);
    return result;
}
// The handles closeAndNote closed so far, separated by ','.
inline std::string closedSessions() {
    ClosedSessions& record = closedSessionsRecord();
    std::lock_guard<std::mutex> hold(record.lock);
    return record.handles;
}

}  // namespace qvtest
