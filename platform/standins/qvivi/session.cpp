// The stand-in engine's sessions: creation from a driver prefix and an option string, logical
// names, disposal, the session lock, error information, messages, the instrument-specific error
// queue and session memory.
#include "platform/standins/file_text.h"
#include "platform/standins/qvivi/engine.h"
#include "standins/qvivi/qvivi_impl.gen.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace qvivi {

// --- Text helpers ----------------------------------------------------------------------------

std::string trim(const std::string& s) {
    // Scans inward from both ends and casts each byte to unsigned char, because isspace on a
    // negative char is undefined. For example, "  a b \t" gives "a b", and input that is all
    // blanks gives the empty string.
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return s.substr(b, e - b);
}

// Lengths must match before the bytes are compared through tolower. So "cache" equals "CACHE" but
// not "Cache ", which means callers trim names first.
bool equalsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Orders names the way equalsNoCase compares them, so map keys such as "Resource" and "resource"
// fall into one entry. When one name is a prefix of the other, the shorter sorts first: "ab" comes
// before "ABC".
bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca < cb;
        }
    }
    return a.size() < b.size();
}

// Writes at most size-1 bytes plus a terminator, truncating longer text. size must be at least 1,
// and buffer must have room for size bytes. For example, "Success." with size 5 leaves "Succ".
void copyCut(const std::string& text, ViChar* buffer, size_t size) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Follows the size-query convention: a size of 0 answers the bytes needed, counting the
// terminator, without touching buffer, so buffer may then be null. A positive size copies the
// text, truncated if needed, and returns the needed size when the text was cut, else 0. For
// example, "abc" with size 2 writes "a" and returns 4, and with size 4 returns 0.
ViStatus copyToBuffer(const std::string& text, ViInt32 bufferSize, ViChar* buffer) {
    const size_t needed = text.size() + 1;
    if (bufferSize == 0) {
        return static_cast<ViStatus>(needed);
    }
    if (bufferSize < 0) {
        return ivierrors::ERR_INVALID_PARAMETER;
    }
    if (buffer == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    copyCut(text, buffer, static_cast<size_t>(bufferSize));
    return needed > static_cast<size_t>(bufferSize) ? static_cast<ViStatus>(needed) : 0;
}

// Keeps its own copy of the name in namePool and answers the address of that stored copy rather
// than of the caller's string.
const std::string* Session::pool(const std::string& s) {
    namePool.push_back(s);
    return &namePool.back();
}

// --- Registry --------------------------------------------------------------------------------
namespace {

// The one table of open sessions, guarded by mutex. next starts at 1 and never becomes 0, so no
// session gets handle 0, which findSession treats as no session. opening reserves a handle while
// its session is built outside the lock, so the reuse scan cannot hand the same handle out twice.
struct Registry {
    std::mutex mutex;
    std::map<ViSession, SessionPtr> sessions;
    ViSession next = 1;
    // Handed out but not yet in `sessions` (the session is being made).
    std::set<ViSession> opening;
    // Off until the test control turns it on. Switching it affects only handles taken afterwards.
    bool reuseFreed = false;
};

// The handle of a new session: with reuse on, the lowest handle handed out before that names no
// session now; else the next one never used. Requires the registry's mutex.
ViSession takeHandle(Registry& r) {
    if (r.reuseFreed) {
        // Walks every handle issued so far, in order, so the lowest free one wins. For example,
        // with 1, 2 and 3 issued and 2 disposed, next is 4 and the scan returns 2.
        for (ViSession h = 1; h != r.next; ++h) {
            if (r.sessions.count(h) == 0 && r.opening.count(h) == 0) {
                r.opening.insert(h);
                return h;
            }
        }
    }
    // Post-increment: the handle returned is the old value and next moves one past it.
    const ViSession h = r.next++;
    // When the counter wraps around to 0, it restarts at 1, so 0 is still never issued.
    if (r.next == 0) {
        r.next = 1;
    }
    // Reserved here in both modes, so Ivi_SpecificDriverNew always releases the reservation the
    // same way once it publishes the session.
    r.opening.insert(h);
    return h;
}

// A function-local static is initialised once, on first use, even when several threads call at the
// same time.
Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: exports may run while the process exits
    return *r;
}

}  // namespace

// Answers a shared owner, so the Session stays alive after the registry lock is released, even if
// another thread disposes it meanwhile. Handle 0 returns without locking. A handle still in
// opening is not found, so a half-built session is invisible.
SessionPtr findSession(ViSession vi) {
    if (vi == 0) {
        return nullptr;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.sessions.find(vi);
    return it == r.sessions.end() ? nullptr : it->second;
}

// Counts only published sessions. Handles reserved in opening are not included.
int openSessionCount() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.sessions.size());
}

void reuseFreedHandles(bool on) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.reuseFreed = on;
}

// --- Session lock ----------------------------------------------------------------------------

ViStatus lockSession(Session& s, ViBoolean* callerHasLock) {
    // A recursive per-thread lock built from lockMutex and the condition variable: depth counts
    // nested acquisitions by owner. When the caller passes a flag that already says VI_TRUE,
    // nothing happens and depth does not grow.
    if (callerHasLock != nullptr && *callerHasLock != VI_FALSE) {
        return 0;  // the caller holds the lock already
    }
    // lockMutex guards only depth, owner, waiters and disposed for a moment. It is not held for as
    // long as a thread owns the session lock.
    std::unique_lock<std::mutex> lock(s.lockMutex);
    const std::thread::id me = std::this_thread::get_id();
    // Checked before any waiting, so locking a disposed Session that is still referenced fails at
    // once.
    if (s.disposed) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    // Re-entry by the owner only raises depth, so two nested locks need two unlocks before another
    // thread can get in.
    if (s.depth > 0 && s.owner == me) {
        ++s.depth;
    } else {
        // waiters is counted so the test control can report how many threads are blocked.
        ++s.waiters;
        // The predicate also wakes on disposal, so waiters do not block forever after Ivi_Dispose.
        // Spurious wake-ups are rechecked by the predicate.
        s.lockReleased.wait(lock, [&] { return s.depth == 0 || s.disposed; });
        --s.waiters;
        if (s.disposed) {
            return ivierrors::ERR_INVALID_SESSION_HANDLE;
        }
        s.owner = me;
        s.depth = 1;
    }
    // The flag becomes VI_TRUE only after the lock is really held, so a failed call leaves it
    // false. The caller then hands the same flag to the unlock.
    if (callerHasLock != nullptr) {
        *callerHasLock = VI_TRUE;
    }
    return 0;
}

ViStatus unlockSession(Session& s, ViBoolean* callerHasLock) {
    // The mirror of the lock: a flag that says VI_FALSE means there is nothing to release, while a
    // null flag always attempts the unlock.
    if (callerHasLock != nullptr && *callerHasLock == VI_FALSE) {
        return 0;  // the caller holds no lock
    }
    std::lock_guard<std::mutex> lock(s.lockMutex);
    // A thread that does not own the lock is refused. This also happens after Ivi_Dispose has
    // reset depth to 0.
    if (s.depth == 0 || s.owner != std::this_thread::get_id()) {
        return ivierrors::ERR_NOT_LOCK_OWNER;
    }
    // Only the outermost unlock clears owner and wakes the waiters. notify_all is used because
    // every waiter rechecks the predicate and only one of them takes the lock.
    if (--s.depth == 0) {
        s.owner = std::thread::id();
        s.lockReleased.notify_all();
    }
    if (callerHasLock != nullptr) {
        *callerHasLock = VI_FALSE;
    }
    return 0;
}

// --- Error information -----------------------------------------------------------------------

ErrorInfo& threadErrorInfo() {
    // Each thread gets its own record on first use. It holds the error information for handle 0
    // and for handles that name no session.
    static thread_local ErrorInfo info;
    return info;
}

namespace {

struct MessageRow {
    ViStatus code;
    const char* text;
};

// Searched linearly by engineMessage, and the first row with a matching code wins.
const MessageRow kMessages[] = {
    {0, "Success."},
    {ivierrors::ERR_CANNOT_LOAD_IVI_ENGINE, "Unable to load IVI Engine (ivi.dll)"},
    {ivierrors::ERR_INSTR_SPECIFIC, "Instrument-specific error."},
    {ivierrors::ERR_CANNOT_RECOVER, "Unrecoverable failure."},
    {ivierrors::ERR_ENGINE_FUNCTION_NOT_FOUND, "The IVI engine lacks a function that was called."},
    {ivierrors::ERR_ATTRIBUTE_NOT_WRITABLE, "Attribute is read-only."},
    {ivierrors::ERR_ATTRIBUTE_NOT_READABLE, "Attribute is write-only."},
    {ivierrors::ERR_INVALID_PARAMETER, "Invalid parameter."},
    {ivierrors::ERR_INVALID_VALUE, "Invalid value for parameter or property."},
    {ivierrors::ERR_FUNCTION_NOT_SUPPORTED, "Function or method not supported."},
    {ivierrors::ERR_ATTRIBUTE_NOT_SUPPORTED, "Attribute or property not supported."},
    {ivierrors::ERR_VALUE_NOT_SUPPORTED, "The enumeration value for the parameter is not supported."},
    {ivierrors::ERR_TYPES_DO_NOT_MATCH, "The type of the attribute does not match the type of the function."},
    {ivierrors::ERR_INVALID_ATTRIBUTE, "Attribute ID not recognized."},
    {ivierrors::ERR_ATTRIBUTE_ALREADY_EXISTS, "An attribute with this ID already exists."},
    {ivierrors::ERR_UNKNOWN_CHANNEL_NAME, "Unknown channel name."},
    {ivierrors::ERR_CHANNEL_NAME_NOT_ALLOWED, "The attribute is not channel-based; the channel name must be empty."},
    {ivierrors::ERR_ATTRIBUTE_NOT_VALID_FOR_CHANNEL, "The attribute is not valid for the specified channel."},
    {ivierrors::ERR_NOT_LOCK_OWNER, "The calling thread does not hold the session lock."},
    {ivierrors::ERR_INVALID_RANGE_TABLE, "Invalid range table."},
    {ivierrors::ERR_DUPLICATE_CHANNEL_STRING, "The channel or repeated capability name is specified more than once."},
    {ivierrors::ERR_CHANNEL_NAME_REQUIRED, "A channel name is required."},
    {ivierrors::ERR_BAD_OPTION_NAME, "Invalid option name in the option string."},
    {ivierrors::ERR_BAD_OPTION_VALUE, "Invalid option value in the option string."},
    {ivierrors::ERR_UNKNOWN_REPCAP_NAME, "Unknown repeated capability name."},
    {ivierrors::ERR_UNKNOWN_REPCAP_TABLE, "Unknown repeated capability."},
    {ivierrors::ERR_BAD_CHANNEL_NAME, "Invalid channel or repeated capability name."},
    {ivierrors::ERR_OUT_OF_MEMORY, "Out of memory."},
    {ivierrors::ERR_NULL_POINTER, "Null pointer passed for a parameter that requires a value."},
    {ivierrors::ERR_UNKNOWN_STATUS_CODE, "Unknown status code."},
    {ivierrors::ERR_INVALID_SESSION_HANDLE, "The session handle is not valid."},
};

}  // namespace

// The fixed table is tried first, then the eight parameter-position codes, whose text is computed.
// For example, ERR_PARAMETER1 + 2 gives "Parameter 3 invalid.". For any other code the answer is
// false and text is left untouched.
bool engineMessage(ViStatus code, std::string& text) {
    for (const MessageRow& row : kMessages) {
        if (row.code == code) {
            text = row.text;
            return true;
        }
    }
    if (code >= ivierrors::ERR_PARAMETER1 && code < ivierrors::ERR_PARAMETER1 + 8) {
        text = "Parameter " + std::to_string(code - ivierrors::ERR_PARAMETER1 + 1) + " invalid.";
        return true;
    }
    return false;
}

// --- Option strings and logical names --------------------------------------------------------
namespace {

// These defaults apply to every option the string leaves out: range checking and caching on,
// everything else off, and an empty driver setup.
struct Options {
    ViBoolean rangeCheck = VI_TRUE;
    ViBoolean queryInstrStatus = VI_FALSE;
    ViBoolean cache = VI_TRUE;
    ViBoolean simulate = VI_FALSE;
    ViBoolean recordCoercions = VI_FALSE;
    ViBoolean interchangeCheck = VI_FALSE;
    ViBoolean spy = VI_FALSE;
    ViBoolean useSpecificSimulation = VI_FALSE;
    std::string driverSetup;
};

// "Name=Value" items separated by commas; DriverSetup takes the rest of the text, commas and all.
// Items of other names are accepted and ignored.
using OptionItems = std::vector<std::pair<std::string, std::string>>;

// Walks the text item by item. DriverSetup is recognised only when the item's '=' comes before the
// next comma. For example, "Simulate=1, DriverSetup=A, B=2" gives ("Simulate","1") and
// ("DriverSetup","A, B=2"). Items without '=' get an empty value, and empty items between commas
// are skipped.
OptionItems splitOptions(const std::string& text) {
    OptionItems items;
    size_t i = 0;
    while (i < text.size()) {
        const size_t comma = text.find(',', i);
        const size_t eq = text.find('=', i);
        if (eq != std::string::npos && (comma == std::string::npos || eq < comma) &&
            equalsNoCase(trim(text.substr(i, eq - i)), "DriverSetup")) {
            items.emplace_back("DriverSetup", trim(text.substr(eq + 1)));
            break;
        }
        const size_t end = comma == std::string::npos ? text.size() : comma;
        const std::string item = trim(text.substr(i, end - i));
        if (!item.empty()) {
            const size_t q = item.find('=');
            if (q == std::string::npos) {
                items.emplace_back(item, std::string());
            } else {
                items.emplace_back(trim(item.substr(0, q)), trim(item.substr(q + 1)));
            }
        }
        // Moves past the comma. On the last item end equals the size, so the loop ends.
        i = end + 1;
    }
    return items;
}

// "1" and "0" must match exactly; the words match without regard to case. Anything else, including
// an empty value such as that of a bare "Spy" item, is an error and leaves out unchanged.
ViStatus parseBoolean(const std::string& value, ViBoolean& out) {
    if (value == "1" || equalsNoCase(value, "true") || equalsNoCase(value, "VI_TRUE")) {
        out = VI_TRUE;
        return 0;
    }
    if (value == "0" || equalsNoCase(value, "false") || equalsNoCase(value, "VI_FALSE")) {
        out = VI_FALSE;
        return 0;
    }
    return ivierrors::ERR_BAD_OPTION_VALUE;
}

// Each flag name maps to a pointer-to-member, so one loop fills any field. Names match without
// regard to case, and when a name repeats, the later value wins. The first bad value returns at
// once, leaving the fields parsed before it already set in o.
ViStatus parseOptions(const std::string& text, Options& o) {
    struct Flag {
        const char* name;
        ViBoolean Options::*field;
    };
    static const Flag kFlags[] = {
        {"RangeCheck", &Options::rangeCheck},
        {"QueryInstrStatus", &Options::queryInstrStatus},
        {"Cache", &Options::cache},
        {"Simulate", &Options::simulate},
        {"RecordCoercions", &Options::recordCoercions},
        {"InterchangeCheck", &Options::interchangeCheck},
        {"Spy", &Options::spy},
        {"UseSpecificSimulation", &Options::useSpecificSimulation},
    };
    for (const auto& item : splitOptions(text)) {
        if (equalsNoCase(item.first, "DriverSetup")) {
            o.driverSetup = item.second;
            continue;
        }
        for (const Flag& f : kFlags) {
            if (equalsNoCase(item.first, f.name)) {
                // o.*f.field binds the member pointer to this Options object, so parseBoolean
                // writes straight into the chosen field.
                const ViStatus r = parseBoolean(item.second, o.*f.field);
                if (r != 0) {
                    return r;
                }
            }
        }
    }
    return 0;
}

// Caller's options override those of the logical name; DriverSetup stays last.
std::string mergeOptions(const std::string& configured, const std::string& given) {
    // Starts from the configured items. Each given item replaces the value of every configured
    // item with the same name, which keeps the configured spelling; new names are appended in
    // order. For example, configured "Simulate=1, DriverSetup=X" and given "Simulate=0, Cache=0"
    // give "Simulate=0, Cache=0, DriverSetup=X".
    OptionItems merged = splitOptions(configured);
    for (const auto& item : splitOptions(given)) {
        bool replaced = false;
        for (auto& m : merged) {
            if (equalsNoCase(m.first, item.first)) {
                m.second = item.second;
                replaced = true;
            }
        }
        if (!replaced) {
            merged.push_back(item);
        }
    }
    // The list is rebuilt as text with ", " between items. DriverSetup is held back and written
    // last, because splitOptions takes everything after it as its value.
    std::string out;
    std::string driverSetup;
    bool hasDriverSetup = false;
    for (const auto& m : merged) {
        if (equalsNoCase(m.first, "DriverSetup")) {
            driverSetup = m.second;
            hasDriverSetup = true;
            continue;
        }
        // An item with an empty value is written bare, without '='.
        out += (out.empty() ? "" : ", ") + m.first + (m.second.empty() ? "" : "=" + m.second);
    }
    if (hasDriverSetup) {
        out += (out.empty() ? "" : ", ") + std::string("DriverSetup=") + driverSetup;
    }
    return out;
}

// One section of the logical-names file: the text between the brackets, plus its keys, which are
// looked up without regard to case.
struct LogicalName {
    std::string name;
    std::map<std::string, std::string, NoCaseLess> keys;
};

std::string logicalNamesPath() {
    const char* env = std::getenv("QVPLATFORM_ROOT");
    // An unset or empty variable both fall back to the default root.
    const std::string root = (env != nullptr && *env != '\0') ? env : "/tmp/qvplatform";
    return root + "/ProgramData/Quorvane/IVI/LogicalNames.txt";
}

// The table is read on every lookup, so tests may change it between calls.
std::vector<LogicalName> readLogicalNames() {
    // Lines are trimmed and comment lines skipped. "[X]" opens a section, and "key=value" lines go
    // to the latest section; a repeated key keeps its last value. Lines before the first section,
    // and lines without '=', are ignored. Repeated sections are kept as separate entries.
    std::vector<LogicalName> names;
    std::istringstream in(qvstandin::readFileText(logicalNamesPath()));
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        // line.front() and line.back() are read only after empty lines have been skipped.
        if (line.front() == '[' && line.back() == ']') {
            names.push_back(LogicalName{trim(line.substr(1, line.size() - 2)), {}});
            continue;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos && !names.empty()) {
            names.back().keys[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
        }
    }
    return names;
}

// Re-reads the file on each call and takes the first section whose name matches the trimmed input
// without regard to case, so a later section with the same name is never found.
bool findLogicalName(const std::string& name, LogicalName& out) {
    const std::string wanted = trim(name);
    for (auto& ln : readLogicalNames()) {
        if (equalsNoCase(ln.name, wanted)) {
            out = std::move(ln);
            return true;
        }
    }
    return false;
}

// The caller holds a NamesList only through an opaque pointer. liveLists records every list issued
// but not yet disposed, so Get and Dispose can check a pointer before using it.
struct NamesList {
    std::vector<std::string> names;
};

// Allocated once and never destroyed, like the registry.
std::mutex& listsMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::set<NamesList*>& liveLists() {
    static std::set<NamesList*>* s = new std::set<NamesList*>;
    return *s;
}

// Seeds the session with the engine's own session-wide attributes (channel ""), taking their
// values from the parsed options. The caller must hold s.data. The simulate and driver-setup
// attributes are not user-writable, the prefix is not writable at all, and the I/O session is
// hidden.
void addEngineAttributes(Session& s, const std::string& prefix, const Options& o) {
    auto boolean = [&](ViAttr id, const char* name, ViBoolean v, IviAttrFlags flags) {
        Value value;
        value.b = v;
        addAttributeLocked(s, "", id, name, IVI_VAL_BOOLEAN, value, flags, true);
    };
    auto text = [&](ViAttr id, const char* name, const std::string& v, IviAttrFlags flags) {
        Value value;
        value.str = v;
        addAttributeLocked(s, "", id, name, IVI_VAL_STRING, value, flags, true);
    };
    // A default-constructed Value serves as the starting value of the integer and session
    // attributes.
    Value zero;
    boolean(IVI_ATTR_RANGE_CHECK, "IVI_ATTR_RANGE_CHECK", o.rangeCheck, 0);
    boolean(IVI_ATTR_QUERY_INSTRUMENT_STATUS, "IVI_ATTR_QUERY_INSTRUMENT_STATUS", o.queryInstrStatus, 0);
    boolean(IVI_ATTR_CACHE, "IVI_ATTR_CACHE", o.cache, 0);
    boolean(IVI_ATTR_SIMULATE, "IVI_ATTR_SIMULATE", o.simulate, IVI_VAL_NOT_USER_WRITABLE);
    boolean(IVI_ATTR_RECORD_COERCIONS, "IVI_ATTR_RECORD_COERCIONS", o.recordCoercions, 0);
    text(IVI_ATTR_DRIVER_SETUP, "IVI_ATTR_DRIVER_SETUP", o.driverSetup, IVI_VAL_NOT_USER_WRITABLE);
    boolean(IVI_ATTR_INTERCHANGE_CHECK, "IVI_ATTR_INTERCHANGE_CHECK", o.interchangeCheck, 0);
    boolean(IVI_ATTR_SPY, "IVI_ATTR_SPY", o.spy, 0);
    boolean(IVI_ATTR_USE_SPECIFIC_SIMULATION, "IVI_ATTR_USE_SPECIFIC_SIMULATION", o.useSpecificSimulation, 0);
    addAttributeLocked(s, "", IVI_ATTR_PRIMARY_ERROR, "IVI_ATTR_PRIMARY_ERROR", IVI_VAL_INT32, zero, 0, true);
    addAttributeLocked(s, "", IVI_ATTR_SECONDARY_ERROR, "IVI_ATTR_SECONDARY_ERROR", IVI_VAL_INT32, zero, 0, true);
    text(IVI_ATTR_ERROR_ELABORATION, "IVI_ATTR_ERROR_ELABORATION", "", 0);
    addAttributeLocked(s, "", IVI_ATTR_CHANNEL_COUNT, "IVI_ATTR_CHANNEL_COUNT", IVI_VAL_INT32, zero,
                       IVI_VAL_NOT_USER_WRITABLE, true);
    text(IVI_ATTR_SPECIFIC_DRIVER_PREFIX, "IVI_ATTR_SPECIFIC_DRIVER_PREFIX", prefix, IVI_VAL_NOT_WRITABLE);
    text(IVI_ATTR_IO_RESOURCE_DESCRIPTOR, "IVI_ATTR_IO_RESOURCE_DESCRIPTOR", "", IVI_VAL_NOT_USER_WRITABLE);
    text(IVI_ATTR_LOGICAL_NAME, "IVI_ATTR_LOGICAL_NAME", "", IVI_VAL_NOT_USER_WRITABLE);
    addAttributeLocked(s, "", IVI_ATTR_IO_SESSION, "IVI_ATTR_IO_SESSION", IVI_VAL_SESSION, zero, IVI_VAL_HIDDEN, true);
}

// The session's own error information as the error attributes hold it.
Instance* errorInstance(Session& s, ViAttr id) {
    // Answers the session-wide instance of the attribute. operator[] creates the "" instance if it
    // does not exist. The caller must hold s.data, and the answer is null when the attribute
    // itself is absent.
    auto it = s.attributes.find(id);
    if (it == s.attributes.end()) {
        return nullptr;
    }
    return &it->second.instances[""];
}

}  // namespace

// --- Engine functions ------------------------------------------------------------------------
namespace impl {

// *newVi is zeroed before anything else, so every failure leaves it 0. Options are parsed before a
// handle is taken, so a bad option string uses up no handle.
ViStatus Ivi_SpecificDriverNew(ViConstString specificPrefix, ViConstString optionString, ViSession* newVi) {
    if (newVi == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    *newVi = 0;
    if (specificPrefix == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    Options options;
    // A null option string is parsed as an empty one, which gives the defaults.
    const ViStatus parsed = parseOptions(optionString != nullptr ? optionString : "", options);
    if (parsed != 0) {
        return parsed;
    }
    Registry& r = registry();
    SessionPtr s;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Reserves the handle under the registry lock. The attributes are then built under the
        // session's own lock only, so other sessions are not held up.
        s = std::make_shared<Session>(takeHandle(r));
    }
    {
        std::lock_guard<std::mutex> lock(s->data);
        s->prefix = specificPrefix;
        addEngineAttributes(*s, specificPrefix, options);
    }
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Publishing and releasing the reservation happen under one lock, so the handle never
        // looks free in between.
        r.sessions[s->handle] = s;
        r.opening.erase(s->handle);
    }
    *newVi = s->handle;
    return 0;
}

// Takes the session lock first, waiting for any other holder (re-entry by the owner also works).
// Then it drops the handle from the registry so new lookups fail, marks the session disposed, and
// wakes the waiters, who return ERR_INVALID_SESSION_HANDLE. A second dispose of the same handle
// then finds nothing.
ViStatus Ivi_Dispose(ViSession vi) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    const ViStatus locked = lockSession(*s, nullptr);
    if (locked != 0) {
        return locked;
    }
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.sessions.erase(vi);
    }
    // disposed is set under lockMutex so that the waiters' predicate sees it when they wake.
    std::lock_guard<std::mutex> lock(s->lockMutex);
    s->disposed = true;
    s->depth = 0;
    s->owner = std::thread::id();
    s->lockReleased.notify_all();
    return 0;
}

ViStatus Ivi_ValidateSession(ViSession vi) {
    return findSession(vi) ? 0 : ivierrors::ERR_INVALID_SESSION_HANDLE;
}

ViBoolean Ivi_SessionIsAvailable(ViSession vi) {
    return findSession(vi) ? VI_TRUE : VI_FALSE;
}

// The engine keeps one session per handle, so it answers the handle itself when valid and 0
// otherwise.
ViSession Ivi_SpecificDriverSession(ViSession vi) {
    return findSession(vi) ? vi : 0;
}

ViStatus Ivi_LockSession(ViSession vi, ViBoolean* callerHasLock) {
    SessionPtr s = findSession(vi);
    return s ? lockSession(*s, callerHasLock) : ivierrors::ERR_INVALID_SESSION_HANDLE;
}

ViStatus Ivi_UnlockSession(ViSession vi, ViBoolean* callerHasLock) {
    SessionPtr s = findSession(vi);
    return s ? unlockSession(*s, callerHasLock) : ivierrors::ERR_INVALID_SESSION_HANDLE;
}

// The class-level lock is the same lock as the session lock, so the two kinds of calls nest within
// each other.
ViStatus Ivi_LockSession_Class(ViSession vi, ViBoolean* callerHasLock) {
    return Ivi_LockSession(vi, callerHasLock);
}

ViStatus Ivi_UnlockSession_Class(ViSession vi, ViBoolean* callerHasLock) {
    return Ivi_UnlockSession(vi, callerHasLock);
}

namespace {

// The session flags the engine answers from its boolean attributes; false for an unknown session.
ViBoolean sessionFlag(ViSession vi, ViAttr id) {
    // An unknown session answers VI_FALSE, the same as a flag that is off.
    SessionPtr s = findSession(vi);
    return s ? booleanAttribute(*s, id) : VI_FALSE;
}

}  // namespace

ViBoolean Ivi_RangeChecking(ViSession vi) {
    return sessionFlag(vi, IVI_ATTR_RANGE_CHECK);
}

ViBoolean Ivi_QueryInstrStatus(ViSession vi) {
    return sessionFlag(vi, IVI_ATTR_QUERY_INSTRUMENT_STATUS);
}

// Fixed by the Simulate option at creation, because the attribute is not user-writable.
ViBoolean Ivi_Simulating(ViSession vi) {
    return sessionFlag(vi, IVI_ATTR_SIMULATE);
}

ViBoolean Ivi_UseSpecificSimulation(ViSession vi) {
    return sessionFlag(vi, IVI_ATTR_USE_SPECIFIC_SIMULATION);
}

ViBoolean Ivi_Spying(ViSession vi) {
    return sessionFlag(vi, IVI_ATTR_SPY);
}

ViBoolean Ivi_InterchangeCheck(ViSession vi) {
    return sessionFlag(vi, IVI_ATTR_INTERCHANGE_CHECK);
}

// Read from the hidden I/O-session attribute. The answer is 0 for an unknown handle.
ViSession Ivi_IOSession(ViSession vi) {
    SessionPtr s = findSession(vi);
    return s ? sessionAttribute(*s, IVI_ATTR_IO_SESSION) : 0;
}

ViBoolean Ivi_NeedToCheckStatus(ViSession vi) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return VI_FALSE;
    }
    std::lock_guard<std::mutex> lock(s->data);
    return s->needToCheckStatus ? VI_TRUE : VI_FALSE;
}

ViStatus Ivi_SetNeedToCheckStatus(ViSession vi, ViBoolean needToCheckStatus) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    std::lock_guard<std::mutex> lock(s->data);
    // Any non-zero value is stored as true.
    s->needToCheckStatus = needToCheckStatus != VI_FALSE;
    return 0;
}

// Error information. Handle 0, and a handle that names no session, keep theirs per thread.
// Without overwrite, new information replaces none (primary 0), or a warning when it is an
// error: the first error stays.
ViStatus Ivi_SetErrorInfo(ViSession vi, ViBoolean overwrite, ViStatus primaryError, ViStatus secondaryError,
                          ViConstString errorElaboration) {
    // The decision looks only at the primary error. For example, with no overwrite, a held error
    // of -5 survives a new 3; a held warning of 3 gives way to -5 but not to 4; a held 0 always
    // gives way.
    auto replaces = [&](ViStatus current) {
        return overwrite != VI_FALSE || current == 0 || (current > 0 && primaryError < 0);
    };
    // A null elaboration is stored as the empty string.
    const std::string elaboration = errorElaboration != nullptr ? errorElaboration : "";
    SessionPtr s = findSession(vi);
    // Handle 0 and unknown handles write the calling thread's record and still answer success.
    if (!s) {
        ErrorInfo& e = threadErrorInfo();
        if (replaces(e.primary)) {
            e = ErrorInfo{primaryError, secondaryError, elaboration};
        }
        return 0;
    }
    std::lock_guard<std::mutex> lock(s->data);
    Instance* p = errorInstance(*s, IVI_ATTR_PRIMARY_ERROR);
    Instance* q = errorInstance(*s, IVI_ATTR_SECONDARY_ERROR);
    Instance* t = errorInstance(*s, IVI_ATTR_ERROR_ELABORATION);
    if (p == nullptr || q == nullptr || t == nullptr) {
        return ivierrors::ERR_CANNOT_RECOVER;
    }
    // When the new information wins, all three values are replaced together, so they always
    // describe the same error.
    if (replaces(p->value.i32)) {
        p->value.i32 = primaryError;
        q->value.i32 = secondaryError;
        t->value.str = elaboration;
    }
    return 0;
}

ViStatus Ivi_GetErrorInfo(ViSession vi, ViStatus* primaryError, ViStatus* secondaryError,
                          ViChar* errorElaboration) {
    // Copied into a local record first, so the session lock is released before the caller's
    // outputs are written.
    ErrorInfo info;
    SessionPtr s = findSession(vi);
    if (!s) {
        info = threadErrorInfo();
    } else {
        std::lock_guard<std::mutex> lock(s->data);
        Instance* p = errorInstance(*s, IVI_ATTR_PRIMARY_ERROR);
        Instance* q = errorInstance(*s, IVI_ATTR_SECONDARY_ERROR);
        Instance* t = errorInstance(*s, IVI_ATTR_ERROR_ELABORATION);
        if (p == nullptr || q == nullptr || t == nullptr) {
            return ivierrors::ERR_CANNOT_RECOVER;
        }
        info = ErrorInfo{p->value.i32, q->value.i32, t->value.str};
    }
    if (primaryError != nullptr) {
        *primaryError = info.primary;
    }
    if (secondaryError != nullptr) {
        *secondaryError = info.secondary;
    }
    // Copies at most IVI_MAX_MESSAGE_BUF_SIZE-1 characters, so the caller's buffer must hold that
    // many bytes. Each null output is simply skipped.
    if (errorElaboration != nullptr) {
        copyCut(info.elaboration, errorElaboration, IVI_MAX_MESSAGE_BUF_SIZE);
    }
    return 0;
}

ViStatus Ivi_ClearErrorInfo(ViSession vi) {
    // Passes overwrite VI_TRUE, so even a held error is cleared.
    return Ivi_SetErrorInfo(vi, VI_TRUE, 0, 0, "");
}

ViStatus Ivi_GetErrorMessage(ViStatus statusCode, ViChar* message) {
    if (message == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    std::string text;
    // For an unknown code the message is still written, in hexadecimal, and the call answers
    // ERR_UNKNOWN_STATUS_CODE. For example, -1 shows as 0xFFFFFFFF.
    if (!engineMessage(statusCode, text)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Unknown status code (0x%08X).", static_cast<unsigned>(statusCode));
        copyCut(buf, message, IVI_MAX_MESSAGE_BUF_SIZE);
        return ivierrors::ERR_UNKNOWN_STATUS_CODE;
    }
    copyCut(text, message, IVI_MAX_MESSAGE_BUF_SIZE);
    return 0;
}

ViStatus Ivi_GetErrorMessageLocalized(ViStatus statusCode, ViInt32 languageId, ViInt32 bufferSize,
                                      ViChar* message) {
    (void)languageId;  // the stand-in engine speaks English only
    std::string text;
    // An unknown code writes nothing here. A known one follows copyToBuffer's size-query
    // convention.
    if (!engineMessage(statusCode, text)) {
        return ivierrors::ERR_UNKNOWN_STATUS_CODE;
    }
    return copyToBuffer(text, bufferSize, message);
}

ViStatus Ivi_GetSpecificDriverStatusDesc(ViSession vi, ViStatus statusCode, ViChar* message,
                                         IviStringValueTable additionalTable) {
    (void)vi;
    if (message == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    // The driver's table is searched first, so its texts take the place of the engine's for the
    // same code. A null table, or a row with a null string, ends the search.
    for (IviStringValueTable row = additionalTable; row != nullptr && row->string != nullptr; ++row) {
        if (row->value == statusCode) {
            copyCut(row->string, message, IVI_MAX_MESSAGE_BUF_SIZE);
            return 0;
        }
    }
    return Ivi_GetErrorMessage(statusCode, message);
}

// Positions 1 to 8 map onto consecutive codes. For example, 3 gives ERR_PARAMETER1 + 2, which
// engineMessage reads as "Parameter 3 invalid.". Any other position gives ERR_INVALID_PARAMETER.
ViStatus Ivi_ParamPositionError(ViInt32 parameterPosition) {
    if (parameterPosition >= 1 && parameterPosition <= 8) {
        return ivierrors::ERR_PARAMETER1 + (parameterPosition - 1);
    }
    return ivierrors::ERR_INVALID_PARAMETER;
}

ViStatus Ivi_QueueInstrSpecificError(ViSession vi, ViInt32 instrErrorCode, ViConstString errorMessage) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    std::lock_guard<std::mutex> lock(s->data);
    // The queue is first in, first out: new errors go to the back. A null message is stored as
    // empty.
    s->instrErrors.emplace_back(instrErrorCode, errorMessage != nullptr ? errorMessage : "");
    return 0;
}

ViStatus Ivi_DequeueInstrSpecificError(ViSession vi, ViInt32* instrErrorCode, ViChar* errorMessage) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    // An empty queue answers code 0 with "No error." and still succeeds.
    std::pair<ViInt32, std::string> e(0, "No error.");
    {
        std::lock_guard<std::mutex> lock(s->data);
        if (!s->instrErrors.empty()) {
            e = s->instrErrors.front();
            s->instrErrors.pop_front();
        }
    }
    if (instrErrorCode != nullptr) {
        *instrErrorCode = e.first;
    }
    if (errorMessage != nullptr) {
        copyCut(e.second, errorMessage, IVI_MAX_MESSAGE_BUF_SIZE);
    }
    return 0;
}

ViStatus Ivi_ClearInstrSpecificErrorQueue(ViSession vi) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    std::lock_guard<std::mutex> lock(s->data);
    s->instrErrors.clear();
    return 0;
}

ViStatus Ivi_InstrSpecificErrorQueueSize(ViSession vi, ViInt32* numErrors) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    // The session is checked before the pointer, so a bad handle wins over a null pointer.
    if (numErrors == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(s->data);
    *numErrors = static_cast<ViInt32>(s->instrErrors.size());
    return 0;
}

ViStatus Ivi_Alloc(ViSession vi, ViInt32 memBlockSize, ViAddr* memBlock) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    if (memBlock == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    // A size of 0 or less is refused before anything is allocated.
    if (memBlockSize <= 0) {
        return ivierrors::ERR_INVALID_VALUE;
    }
    // The trailing () zero-fills the block. The nothrow form returns null on failure instead of
    // throwing.
    std::unique_ptr<char[]> block(new (std::nothrow) char[static_cast<size_t>(memBlockSize)]());
    if (!block) {
        return ivierrors::ERR_OUT_OF_MEMORY;
    }
    std::lock_guard<std::mutex> lock(s->data);
    *memBlock = block.get();
    // The session's map owns the block. Erasing the entry, or destroying the Session, releases the
    // block.
    s->allocations[block.get()] = std::move(block);
    return 0;
}

ViStatus Ivi_Free(ViSession vi, ViAddr memBlock) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    // Freeing null is a no-op that succeeds. An address this session did not allocate answers
    // ERR_INVALID_PARAMETER and frees nothing.
    if (memBlock == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(s->data);
    return s->allocations.erase(memBlock) != 0 ? 0 : ivierrors::ERR_INVALID_PARAMETER;
}

ViStatus Ivi_FreeAll(ViSession vi) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    std::lock_guard<std::mutex> lock(s->data);
    s->allocations.clear();
    return 0;
}

ViStatus Ivi_GetInfoFromResourceName(ViConstRsrc resourceName, ViConstString optionString, ViChar* newResourceName,
                                     ViChar* newOptionString, ViBoolean* isLogicalName) {
    // All four pointers are required. optionString alone may be null and is then read as empty.
    if (resourceName == nullptr || newResourceName == nullptr || newOptionString == nullptr ||
        isLogicalName == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    const std::string given = optionString != nullptr ? optionString : "";
    LogicalName ln;
    // A logical name answers the section's Resource together with its configured options merged
    // with the given ones. Any other name is echoed back with the given options. Both outputs are
    // cut to IVI_MAX_MESSAGE_BUF_SIZE.
    if (findLogicalName(resourceName, ln)) {
        // operator[] on the local copy creates an empty entry when a key is absent, so a section
        // without Resource gives an empty resource name.
        copyCut(ln.keys["Resource"], newResourceName, IVI_MAX_MESSAGE_BUF_SIZE);
        copyCut(mergeOptions(ln.keys["Options"], given), newOptionString, IVI_MAX_MESSAGE_BUF_SIZE);
        *isLogicalName = VI_TRUE;
    } else {
        copyCut(resourceName, newResourceName, IVI_MAX_MESSAGE_BUF_SIZE);
        copyCut(given, newOptionString, IVI_MAX_MESSAGE_BUF_SIZE);
        *isLogicalName = VI_FALSE;
    }
    return 0;
}

ViStatus Ivi_GetSpyingFromLogicalName(ViConstString logicalName, ViBoolean* spying) {
    if (logicalName == nullptr || spying == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    LogicalName ln;
    *spying = VI_FALSE;
    // An unknown name, an absent Spy key, or a value parseBoolean rejects all leave spying
    // VI_FALSE, and the call still succeeds.
    if (findLogicalName(logicalName, ln)) {
        ViBoolean b = VI_FALSE;
        if (parseBoolean(ln.keys["Spy"], b) == 0) {
            *spying = b;
        }
    }
    return 0;
}

ViStatus Ivi_GetLogicalNamesList(ViConstString specificPrefix, ViAddr* namesList) {
    if (namesList == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    auto* list = new (std::nothrow) NamesList;
    if (list == nullptr) {
        return ivierrors::ERR_OUT_OF_MEMORY;
    }
    for (const auto& ln : readLogicalNames()) {
        auto driver = ln.keys.find("Driver");
        // A null or empty prefix lists every section. Otherwise only sections whose Driver key
        // equals the prefix, without regard to case, are listed, so a section without Driver is
        // left out.
        if (specificPrefix == nullptr || *specificPrefix == '\0' ||
            (driver != ln.keys.end() && equalsNoCase(driver->second, specificPrefix))) {
            list->names.push_back(ln.name);
        }
    }
    std::lock_guard<std::mutex> lock(listsMutex());
    // Registered before the pointer reaches the caller, who must later pass it to
    // Ivi_DisposeLogicalNamesList.
    liveLists().insert(list);
    *namesList = list;
    return 0;
}

ViStatus Ivi_GetNthLogicalName(ViAddr namesList, ViInt32 index, ViInt32 bufferSize, ViChar* logicalName) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(listsMutex());
        auto* list = static_cast<NamesList*>(namesList);
        if (liveLists().count(list) == 0) {
            return ivierrors::ERR_INVALID_PARAMETER;
        }
        // The index is 1-based. For example, with two names, index 2 gives the second, while 0 or
        // 3 answers ERR_INVALID_VALUE.
        if (index < 1 || static_cast<size_t>(index) > list->names.size()) {
            return ivierrors::ERR_INVALID_VALUE;
        }
        // The name is copied out under the lock, so the list can be disposed as soon as the lock
        // is released.
        name = list->names[static_cast<size_t>(index) - 1];
    }
    return copyToBuffer(name, bufferSize, logicalName);
}

ViStatus Ivi_DisposeLogicalNamesList(ViAddr namesList) {
    std::lock_guard<std::mutex> lock(listsMutex());
    auto* list = static_cast<NamesList*>(namesList);
    // A null pointer answers success. An unknown or already disposed pointer answers
    // ERR_INVALID_PARAMETER, so a second dispose of the same list is caught.
    if (liveLists().erase(list) == 0) {
        return namesList == nullptr ? 0 : ivierrors::ERR_INVALID_PARAMETER;
    }
    // Deleted while listsMutex is still held, so a concurrent Ivi_GetNthLogicalName cannot read
    // the list meanwhile.
    delete list;
    return 0;
}

// --- Values and tables that need no session ----------------------------------------------------

ViStatus Ivi_GetViReal64Type(ViReal64 value, ViInt32* type) {
    // NaN is tested first, then infinity by its sign. Every finite value counts as normal.
    if (type == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    *type = std::isnan(value) ? IVI_VAL_TYPE_NAN
            : std::isinf(value) ? (value > 0 ? IVI_VAL_TYPE_PINF : IVI_VAL_TYPE_NINF)
                                : IVI_VAL_TYPE_NORMAL;
    return 0;
}

// Answers the address of a function-local static, the same pointer on every call. Any other
// selector answers null.
ViReal64* Ivi_GetPtrToSpecialViReal64Value(ViInt32 whichValue) {
    static ViReal64 nan = std::numeric_limits<ViReal64>::quiet_NaN();
    static ViReal64 pinf = std::numeric_limits<ViReal64>::infinity();
    static ViReal64 ninf = -std::numeric_limits<ViReal64>::infinity();
    switch (whichValue) {
        case IVI_VAL_TYPE_NAN:
            return &nan;
        case IVI_VAL_TYPE_PINF:
            return &pinf;
        case IVI_VAL_TYPE_NINF:
            return &ninf;
        default:
            return nullptr;
    }
}

ViStatus Ivi_GetStringFromTable(IviStringValueTable table, ViInt32 value, ViConstString* string) {
    if (table == nullptr || string == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    // The table ends at the first row whose string is null. The answer points into the table
    // itself, and the first row that matches wins.
    for (IviStringValueTable row = table; row->string != nullptr; ++row) {
        if (row->value == value) {
            *string = row->string;
            return 0;
        }
    }
    return ivierrors::ERR_INVALID_VALUE;
}

ViStatus Ivi_GetValueFromTable(IviStringValueTable table, ViConstString string, ViInt32* value) {
    if (table == nullptr || string == nullptr || value == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    for (IviStringValueTable row = table; row->string != nullptr; ++row) {
        // Matching is exact and case-sensitive, unlike the option and logical-name lookups.
        if (std::strcmp(row->string, string) == 0) {
            *value = row->value;
            return 0;
        }
    }
    return ivierrors::ERR_INVALID_VALUE;
}

ViStatus Ivi_CompareWithPrecision(ViInt32 comparePrecision, ViReal64 a, ViReal64 b, ViInt32* result) {
    if (result == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    if (comparePrecision < 0 || comparePrecision > 14) {
        return ivierrors::ERR_INVALID_VALUE;
    }
    // The tolerance is relative to the larger magnitude. For example, precision 3 with a=1000 and
    // b=1000.5 gives a tolerance of 1.0, so the values compare equal. Precision 0 demands exact
    // equality. A NaN in either operand makes every test false, so the result is 1.
    const ViReal64 tolerance =
        comparePrecision == 0 ? 0.0 : std::max(std::fabs(a), std::fabs(b)) * std::pow(10.0, -comparePrecision);
    *result = std::fabs(a - b) <= tolerance ? 0 : (a < b ? -1 : 1);
    return 0;
}

ViStatus Ivi_CheckNumericRange(ViReal64 value, ViReal64 minValue, ViReal64 maxValue, ViStatus errorCode) {
    // The bounds are inclusive. NaN is tested separately because every comparison with it is
    // false.
    return (value < minValue || value > maxValue || std::isnan(value)) ? errorCode : 0;
}

ViStatus Ivi_CheckBooleanRange(ViBoolean value, ViStatus errorCode) {
    // Only exactly VI_TRUE or VI_FALSE pass; a value such as 2 answers the caller's errorCode.
    return (value != VI_TRUE && value != VI_FALSE) ? errorCode : 0;
}

ViStatus Ivi_CoerceBoolean(ViBoolean value, ViBoolean* coercedValue) {
    if (coercedValue == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    *coercedValue = value != VI_FALSE ? VI_TRUE : VI_FALSE;
    return 0;
}

}  // namespace impl
}  // namespace qvivi
