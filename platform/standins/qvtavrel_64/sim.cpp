// The call frame, the test controls, the engine access and the sessions of the simulated driver.
#include "platform/standins/qvtavrel_64/sim.h"

#include "platform/standins/function_names.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>

// The function types of qvsim_qvtavrel.h, with which an owner takes the driver's session
// functions from the module, are the types of the functions it declares (and the generated
// exports define).
static_assert(std::is_same<qvTavrel_init_fn, decltype(&qvTavrel_init)>::value, "qvTavrel_init_fn");
static_assert(std::is_same<qvTavrel_InitWithOptions_fn, decltype(&qvTavrel_InitWithOptions)>::value,
              "qvTavrel_InitWithOptions_fn");
static_assert(std::is_same<qvTavrel_InitializeWithChannels_fn, decltype(&qvTavrel_InitializeWithChannels)>::value,
              "qvTavrel_InitializeWithChannels_fn");
static_assert(std::is_same<qvTavrel_close_fn, decltype(&qvTavrel_close)>::value, "qvTavrel_close_fn");

namespace qvtavrelsim {
namespace {

// --- The engine ------------------------------------------------------------------------------

// The engine module in the root's system folder: <root>/Windows/System32/lib<name>.so, the
// file name compared without regard to letter case as the platform layer does.
std::string systemFolderFile(const char* fileName) {
    // The platform root comes from QVPLATFORM_ROOT; when it is unset or empty the root is
    // /tmp/qvplatform. For example, QVPLATFORM_ROOT=/opt/p makes the folder
    // /opt/p/Windows/System32.
    const char* env = std::getenv("QVPLATFORM_ROOT");
    const std::string folder =
        std::string(env != nullptr && *env != '\0' ? env : "/tmp/qvplatform") + "/Windows/System32";
    DIR* dir = ::opendir(folder.c_str());
    // A missing or unreadable folder yields the empty string, and loadSystemModule takes that to
    // mean the module was not found.
    if (dir == nullptr) {
        return std::string();
    }
    std::string found;
    // The first entry that matches without regard to case wins, and the path keeps the spelling
    // found on disk. If several names differ only in case, which one is found depends on readdir's
    // order, which is unspecified.
    while (dirent* e = ::readdir(dir)) {
        if (::strcasecmp(e->d_name, fileName) == 0) {
            found = folder + "/" + e->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

Engine* loadEngine() {
    // libqvivi.so is tried before libivi.so. The first module that exports every engine function
    // supplies the engine.
    for (const char* name : {"libqvivi.so", "libivi.so"}) {
        void* module = loadSystemModule(name);
        if (module == nullptr) {
            continue;
        }
        auto* e = new Engine();
        bool complete = true;
// The macro expands once for each function listed in engine_functions.h. complete stays true only
// while every dlsym lookup finds its symbol.
#define QVTAVRELSIM_ENGINE_FUNCTION(name)                                               \
    e->name = reinterpret_cast<decltype(e->name)>(::dlsym(module, #name));              \
    complete = complete && e->name != nullptr;
#include "platform/standins/qvtavrel_64/engine_functions.h"
#undef QVTAVRELSIM_ENGINE_FUNCTION
        if (complete) {
            return e;
        }
        // An incomplete table is discarded, but its module stays loaded, as loadSystemModule keeps
        // every load.
        delete e;
    }
    // Neither module was complete. engine() caches this null, so no later call retries, and each
    // locking frame then reports ERR_CANNOT_LOAD_IVI_ENGINE.
    return nullptr;
}

// --- Functions, controls and the log --------------------------------------------------------

const char* const kFunctionNames[] = {
#define QVTAVRELSIM_FUNCTION(name) #name,
#include "standins/qvtavrel_64/qvtavrel_functions.gen.h"
#undef QVTAVRELSIM_FUNCTION
};
// The count of names sizes both the per-function Controls array and the calls array in State.
constexpr int kFunctionCount = static_cast<int>(sizeof(kFunctionNames) / sizeof(kFunctionNames[0]));

// Callers treat a negative result as an unknown function name.
int functionIndex(const char* name) { return qvstandin::indexOfName(kFunctionNames, kFunctionCount, name); }

// The test controls of one driver function. Call::Frame copies them under the State mutex and then
// acts on the copy without holding it.
struct Controls {
    ViStatus forced = 0;
    int32_t forcedTimes = 0;  // negative: every call
    int32_t delayMs = 0;
    QvsimDriverCallback callback = nullptr;
    void* context = nullptr;
};

// State is process-wide. Its mutex guards controls, logging, log and sessions. calls are atomics,
// so qvsim_callCount reads them without the mutex.
struct State {
    std::mutex mutex;
    Controls controls[kFunctionCount];
    std::atomic<int64_t> calls[kFunctionCount] = {};
    bool logging = false;  // the log is kept only while a test asked for it
    std::vector<std::string> log;
    std::map<ViSession, SessionPtr> sessions;
};

// State is created on first use and never destroyed, so calls made during static destruction still
// find it.
State& state() {
    static State* const instance = new State();
    return *instance;
}

}  // namespace

// The module a name stands for: the instance the process already loaded, else a new load (kept
// for the life of the process).
void* loadSystemModule(const char* fileName) {
    const std::string path = systemFolderFile(fileName);
    if (path.empty()) {
        return nullptr;
    }
    // RTLD_NOLOAD returns the instance already in the process, if any. Only when there is none
    // does the second dlopen load the file. RTLD_LOCAL keeps its symbols out of the global
    // namespace.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    return module != nullptr ? module : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

const Engine* engine() {
    // A function-local static runs loadEngine once, even under concurrent first calls, and keeps
    // its result, a null one included.
    static const Engine* const instance = loadEngine();
    return instance;
}

// --- Call ------------------------------------------------------------------------------------

Call::Call(const char* function, ViSession vi) : function_(function), vi_(vi), index_(functionIndex(function)) {
    line_ = std::string(function) + "(";
}

void Call::add(const char* name, const std::string& text) {
    // The first argument follows "(" directly, and later ones get ", ". For example, "f(" becomes
    // "f(vi=1", then "f(vi=1, level=1.5".
    if (line_.back() != '(') {
        line_ += ", ";
    }
    line_ += std::string(name) + "=" + text;
}

void Call::text(const char* name, ViConstString value) {
    // A null text is logged as bare NULL; any other text is wrapped in quotes as it stands.
    add(name, value == nullptr ? std::string("NULL") : "\"" + std::string(value) + "\"");
}

void Call::pointer(const char* name, const void* value) { add(name, value == nullptr ? "NULL" : "ptr"); }

void Call::value(const char* name, ViReal64 value) {
    std::ostringstream text;
    // With 17 significant digits a double prints so that it reads back exactly. For example, 1.5
    // prints "1.5" and 0.1 prints "0.10000000000000001".
    text.precision(17);
    text << value;
    add(name, text.str());
}

void Call::value(const char* name, ViInt64 value) { value64(name, value); }

void Call::value64(const char* name, ViInt64 value) { add(name, std::to_string(value)); }

// The frame closes the logged line. Then, in one hold of the State mutex, it logs the line, counts
// the call, snapshots the controls and uses up one forced count.
Call::Frame::Frame(Call& call, bool locked) : call_(call) {
    call.line_ += ")";
    State& st = state();
    Controls controls;
    {
        std::lock_guard<std::mutex> hold(st.mutex);
        if (st.logging) {
            st.log.push_back(call.line_);
        }
        if (call.index_ >= 0) {
            st.calls[call.index_].fetch_add(1);
            Controls& c = st.controls[call.index_];
            controls = c;
            // The snapshot was taken before the decrement, so this call still gets the force. For
            // example, with times 2 the first call leaves 1, and the second reaches 0 and clears
            // forced. A negative count never counts down, so it forces every call.
            if (c.forcedTimes > 0 && --c.forcedTimes == 0) {
                c.forced = 0;
            }
            // A snapshot with no remaining count forces nothing.
            if (controls.forcedTimes == 0) {
                controls.forced = 0;
            }
        }
    }
    // The session lock is taken only after the State mutex has been released, so a thread waiting
    // for one session does not stall the bookkeeping of other calls.
    if (locked) {
        const Engine* e = engine();
        if (e == nullptr) {
            status_ = ivierrors::ERR_CANNOT_LOAD_IVI_ENGINE;
            return;
        }
        status_ = e->Ivi_LockSession(call.vi_, nullptr);
        // When the lock fails, locked_ stays false, so the destructor does not unlock. The delay,
        // callback and forced status are skipped, although the call was already logged and
        // counted.
        if (status_ < 0) {
            return;
        }
        // A positive warning from the lock is dropped to 0.
        status_ = 0;
        locked_ = true;
    }
    if (controls.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(controls.delayMs));
    }
    if (controls.callback != nullptr) {
        controls.callback(call.vi_, call.function_, controls.context);
    }
    // A forced error is recorded in the session's error information here, before the function body
    // would run.
    forced_ = controls.forced;
    if (forced_ < 0) {
        fail(call.vi_, forced_, std::string("Status forced by the test on ") + call.function_ + ".");
    }
}

// A forced error replaces any result, and a forced warning replaces only success. For example,
// forced 5 with result 0 gives 5, forced 5 with result -1 gives -1, and forced -7 gives -7.
ViStatus Call::Frame::finish(ViStatus result) {
    if (forced_ < 0) {
        return forced_;
    }
    return (forced_ > 0 && result == 0) ? forced_ : result;
}

Call::Frame::~Frame() {
    if (locked_) {
        engine()->Ivi_UnlockSession(call_.vi_, nullptr);
    }
}

// --- Common behaviour ------------------------------------------------------------------------

ViStatus fail(ViSession vi, ViStatus status, const std::string& elaboration) {
    // Without an engine nothing is recorded, but the status is still returned.
    if (const Engine* e = engine()) {
        e->Ivi_SetErrorInfo(vi, VI_FALSE, status, 0, elaboration.c_str());
    }
    return status;
}

// A null channel string is accepted without a session lookup. Any other string is checked against
// the session's channels, and the parsed indexes are discarded.
ViStatus plainCall(Call& call, ViConstString channelName) {
    if (channelName == nullptr) {
        return 0;
    }
    SessionPtr s = findSession(call.vi());
    if (!s) {
        return fail(call.vi(), ivierrors::ERR_INVALID_SESSION_HANDLE, "Not a session of the simulated driver.");
    }
    std::vector<size_t> indexes;
    return parseChannels(*s, channelName, indexes);
}

// The shared pointer is returned as a copy, so the session stays alive after the mutex is
// released, even if removeSession drops it meanwhile.
SessionPtr findSession(ViSession vi) {
    State& st = state();
    std::lock_guard<std::mutex> hold(st.mutex);
    auto it = st.sessions.find(vi);
    return it == st.sessions.end() ? SessionPtr() : it->second;
}

void addSession(const SessionPtr& session) {
    State& st = state();
    std::lock_guard<std::mutex> hold(st.mutex);
    // A session with the same vi replaces the earlier entry.
    st.sessions[session->vi] = session;
}

// The removed session is returned so the caller can finish with it. An unknown vi gives an empty
// pointer.
SessionPtr removeSession(ViSession vi) {
    State& st = state();
    std::lock_guard<std::mutex> hold(st.mutex);
    auto it = st.sessions.find(vi);
    if (it == st.sessions.end()) {
        return SessionPtr();
    }
    SessionPtr s = it->second;
    st.sessions.erase(it);
    return s;
}

namespace {

std::string trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Names are compared without regard to case, and the first match wins. An unknown name gives -1.
int channelIndex(const Session& s, const std::string& name) {
    for (size_t i = 0; i < s.channels.size(); ++i) {
        if (::strcasecmp(s.channels[i].c_str(), name.c_str()) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

// With channels "0", "1" and "2": "0, 2" gives {0, 2}, "0-2" gives {0, 1, 2}, "0,0" gives {0, 0},
// and "2-0" fails because last is below first.
ViStatus parseChannels(const Session& s, ViConstString channelName, std::vector<size_t>& indexes) {
    indexes.clear();
    const std::string all = channelName == nullptr ? std::string() : trim(channelName);
    // Text of only spaces counts as empty too. A null pointer skips this branch and names all
    // channels.
    if (all.empty() && channelName != nullptr && s.emptyNamesNone.load()) {
        return 0;
    }
    if (all.empty()) {
        for (size_t i = 0; i < s.channels.size(); ++i) {
            indexes.push_back(i);
        }
        return 0;
    }
    size_t start = 0;
    // The loop runs while start is at most the size, so text after the last comma, even empty
    // text, is parsed. For example, "0," yields the item "" after the comma, which fails unless a
    // channel has that name. start = size + 1 then ends the loop.
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) {
            comma = all.size();
        }
        const std::string item = trim(all.substr(start, comma - start));
        // The whole item is tried as a name first, so a channel whose name holds a dash matches
        // before any range split. A range splits at the first dash.
        int first = channelIndex(s, item);
        int last = first;
        const size_t dash = item.find('-');
        if (first < 0 && dash != std::string::npos) {
            first = channelIndex(s, trim(item.substr(0, dash)));
            last = channelIndex(s, trim(item.substr(dash + 1)));
        }
        // On failure, indexes keeps the channels of the items parsed before the failing one.
        if (first < 0 || last < first) {
            return fail(s.vi, ivierrors::ERR_UNKNOWN_CHANNEL_NAME,
                        "Unknown channel name \"" + item + "\" in \"" + all + "\".");
        }
        for (int i = first; i <= last; ++i) {
            indexes.push_back(static_cast<size_t>(i));
        }
        start = comma + 1;
    }
    return 0;
}

}  // namespace qvtavrelsim

// --- Control interface -----------------------------------------------------------------------

using namespace qvtavrelsim;

int32_t qvsim_forceStatus(const char* function, int32_t status, int32_t times) {
    const int i = functionIndex(function);
    // times 0 is rejected, and any other count replaces the earlier force on that function.
    if (i < 0 || times == 0) {
        return -1;
    }
    State& st = state();
    std::lock_guard<std::mutex> hold(st.mutex);
    st.controls[i].forced = status;
    st.controls[i].forcedTimes = times;
    return 0;
}

int32_t qvsim_setDelay(const char* function, int32_t milliseconds) {
    const int i = functionIndex(function);
    if (i < 0) {
        return -1;
    }
    State& st = state();
    std::lock_guard<std::mutex> hold(st.mutex);
    // A negative delay is stored as 0, which turns the delay off.
    st.controls[i].delayMs = std::max(0, milliseconds);
    return 0;
}

int32_t qvsim_setCallback(const char* function, QvsimDriverCallback callback, void* context) {
    const int i = functionIndex(function);
    if (i < 0) {
        return -1;
    }
    State& st = state();
    std::lock_guard<std::mutex> hold(st.mutex);
    st.controls[i].callback = callback;
    st.controls[i].context = context;
    return 0;
}

void qvsim_clearControls(void) {
    State& st = state();
    std::lock_guard<std::mutex> hold(st.mutex);
    // This resets the forced statuses, delays and callbacks; call counts and the log stay as they
    // are.
    for (Controls& c : st.controls) {
        c = Controls();
    }
}

// Logged calls run the one-line formats of Call and Frame together with their newlines. For
// example, two 10-character lines make 22 characters, so the function returns 23, and a buffer of
// size 10 receives 9 characters and a NUL. A null buffer or a size of 0 or less only measures.
int32_t qvsim_callLog(char* buffer, int32_t size) {
    State& st = state();
    std::string all;
    {
        std::lock_guard<std::mutex> hold(st.mutex);
        for (const std::string& line : st.log) {
            all += line + "\n";
        }
    }
    if (buffer != nullptr && size > 0) {
        const size_t n = std::min(all.size(), static_cast<size_t>(size) - 1);
        std::memcpy(buffer, all.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int32_t>(all.size() + 1);
}

void qvsim_clearCallLog(void) {
    State& st = state();
    std::lock_guard<std::mutex> hold(st.mutex);
    st.log.clear();
}

void qvsim_setCallLogging(int32_t enabled) {
    State& st = state();
    std::lock_guard<std::mutex> hold(st.mutex);
    st.logging = enabled != 0;
    if (!st.logging) {
        st.log.clear();
        // The lines are dropped and their memory is requested back, so an owner that turns logging
        // off holds no log.
        st.log.shrink_to_fit();
    }
}

int64_t qvsim_callCount(const char* function) {
    const int i = functionIndex(function);
    // The atomic counter is read without the State mutex.
    return i < 0 ? -1 : state().calls[i].load();
}

int32_t qvsim_openSessionCount(void) {
    State& st = state();
    std::lock_guard<std::mutex> hold(st.mutex);
    return static_cast<int32_t>(st.sessions.size());
}

int32_t qvsim_setLoad(ViSession vi, const char* channel, double ohms) {
    SessionPtr s = findSession(vi);
    if (!s || channel == nullptr || !(ohms > 0.0)) {
        return -1;
    }
    // The channel is matched as one name, without regard to case. A list or range such as "0,1" is
    // not parsed here and fails.
    const int i = channelIndex(*s, channel);
    if (i < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(s->mutex);
    s->loads[static_cast<size_t>(i)] = ohms;
    return 0;
}

int32_t qvsim_signalEvent(ViSession vi, int32_t eventId) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(s->mutex);
        s->events.insert(eventId);
    }
    // Waiters are woken after the mutex is released.
    s->eventPosted.notify_all();
    return 0;
}

int32_t qvsim_endWaits(ViSession vi) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(s->mutex);
        // Waits are ended by raising the generation, not by touching events, so posted events stay
        // pending for later waits.
        ++s->endWaitsGeneration;
    }
    s->eventPosted.notify_all();
    return 0;
}

int32_t qvsim_waitingThreads(ViSession vi) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(s->mutex);
    return s->waiting;
}

int32_t qvsim_setDeviceSessionState(ViSession vi, int32_t stateValue) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(s->mutex);
    s->deviceSessionState = stateValue;
    return 0;
}

int32_t qvsim_setEmptyChannelStringNamesNone(ViSession vi, int32_t enabled) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return -1;
    }
    // The flag is set without the session mutex; parseChannels reads it with load().
    s->emptyNamesNone = enabled != 0;
    return 0;
}

int32_t qvsim_setTriggerState(ViSession vi, ViBoolean waiting, ViBoolean missed) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(s->mutex);
    s->waitingTriggerState = waiting;
    s->missedTriggerState = missed;
    return 0;
}

int32_t qvsim_setInstructionWords(ViSession vi, const uint32_t* words, int32_t count) {
    SessionPtr s = findSession(vi);
    // A count of 0 with a null words pointer is accepted and leaves no instruction words.
    if (!s || count < 0 || (count > 0 && words == nullptr)) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(s->mutex);
    s->instructionWords.assign(words, words + count);
    return 0;
}

int32_t qvsim_addInterchangeWarning(ViSession vi, const char* text) {
    SessionPtr s = findSession(vi);
    if (!s || text == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(s->mutex);
    // The new warning goes to the back, so the queue keeps the oldest first.
    s->interchangeWarnings.emplace_back(text);
    return 0;
}
