// The simulated instrument driver's common parts: the call frame of every export (log, session
// lock, test controls), the engine it keeps its sessions in, its sessions and channel strings.
#pragma once

#include "krivi/iviwrapper/ivi.h"
#include "platform/standins/qvtavrel_64/qvsim_qvtavrel.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qvtavrelsim {

// The IVI engine the driver's sessions live in: the engine module that the process loaded from
// its system folder (qvivi.dll, else ivi.dll), found on first use.
struct Engine {
#define QVTAVRELSIM_ENGINE_FUNCTION(name) decltype(&::name) name = nullptr;
#include "platform/standins/qvtavrel_64/engine_functions.h"
#undef QVTAVRELSIM_ENGINE_FUNCTION
};
// Null when no engine can be loaded.
const Engine* engine();

// A module of the root's system folder (<root>/Windows/System32, the file name compared without
// regard to letter case, as the platform layer loads it): the instance the process loaded
// already, else a new load kept for the life of the process; null when there is none.
void* loadSystemModule(const char* fileName);

// One call of an export: logs it and runs its body under the session lock with the controls
// that tests set.
class Call {
public:
    Call(const char* function, ViSession vi);

    void text(const char* name, ViConstString value);
    void pointer(const char* name, const void* value);
    void value(const char* name, ViReal64 value);
    void value(const char* name, ViInt64 value);
    void value(const char* name, ViInt32 value) { value64(name, value); }
    void value(const char* name, ViUInt32 value) { value64(name, value); }
    void value(const char* name, ViInt16 value) { value64(name, static_cast<ViUInt16>(value)); }
    void value(const char* name, ViBoolean value) { value64(name, value); }

    // Logs the call, then (with `locked`) takes the session's IVI lock, applies the delay, the
    // callback and a forced status, runs `body` and gives the lock back.
    template <class Body>
    ViStatus run(bool locked, Body body) {
        Frame frame(*this, locked);
        if (frame.status() != 0) {
            return frame.status();
        }
        return frame.finish(frame.runBody() ? body() : 0);
    }

    ViSession vi() const { return vi_; }
    const char* function() const { return function_; }

private:
    class Frame {
    public:
        Frame(Call& call, bool locked);
        ~Frame();
        ViStatus status() const { return status_; }
        bool runBody() const { return forced_ >= 0; }
        ViStatus finish(ViStatus result);

    private:
        Call& call_;
        bool locked_ = false;
        ViStatus status_ = 0;
        ViStatus forced_ = 0;
    };

    void value64(const char* name, ViInt64 value);
    void add(const char* name, const std::string& text);

    const char* function_;
    ViSession vi_;
    int index_;
    std::string line_;
};

// The common behaviour of a function the simulated instrument does not model: its channel
// string (null when it has none) is checked.
ViStatus plainCall(Call& call, ViConstString channelName);

// Records a failure in the session's error information (without overwriting an earlier one)
// and returns it.
ViStatus fail(ViSession vi, ViStatus status, const std::string& elaboration);

// A driver session of the simulated instrument.
struct Session {
    ViSession vi = 0;
    std::vector<std::string> channels;
    std::vector<double> loads;  // ohms, per channel

    std::mutex mutex;  // guards what follows (never held across a call into the engine)
    std::condition_variable eventPosted;
    std::multiset<ViInt32> events;
    int waiting = 0;
    uint64_t endWaitsGeneration = 0;
    bool closing = false;
    ViInt32 deviceSessionState = 1;
    ViBoolean waitingTriggerState = 0;  // what qvTavrel_GetTriggerState(ByName) report
    ViBoolean missedTriggerState = 0;
    std::vector<uint32_t> instructionWords;
    std::string calUserDefinedInfo;
    std::map<ViInt32, unsigned char> flash;  // bytes written; others read 0xFF
    std::deque<std::string> interchangeWarnings;  // oldest first
    std::map<std::pair<ViInt16, ViInt16>, ViInt16> registers;  // (size, offset) -> value written; others read 0
    std::atomic<bool> emptyNamesNone{false};  // "" names no channel (qvsim_setEmptyChannelStringNamesNone)
};
using SessionPtr = std::shared_ptr<Session>;

SessionPtr findSession(ViSession vi);
void addSession(const SessionPtr& session);
SessionPtr removeSession(ViSession vi);

// The indexes of the channels a channel string names (null and "" name all, unless "" names none
// for the session), in the string's
// order; fails with ERR_UNKNOWN_CHANNEL_NAME (recorded) for a name the session does not have.
ViStatus parseChannels(const Session& s, ViConstString channelName, std::vector<size_t>& indexes);

}  // namespace qvtavrelsim
