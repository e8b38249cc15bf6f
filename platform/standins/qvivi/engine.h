// The stand-in IVI engine's model: sessions with typed attributes, locks, channel and
// repeated-capability tables and error information. Internal to the stand-in library.
//
// Concurrency: the session registry has a mutex of its own; each session has a data mutex that
// guards its tables (held only for short sections, never while a driver callback runs) and the
// engine's session lock, which is recursive per thread and is held by attribute operations
// around their callbacks, as an IVI engine does.
#pragma once

#include "krivi/iviwrapper/ivi.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qvivi {

// --- Calls and forced statuses (control.cpp) -------------------------------------------------
constexpr int kFunctionCount = krivi::kEngineEntryPointCount;
extern const char* const kFunctionNames[kFunctionCount];

// Counts a call of function `index`; true (with *forced set) when a test forced its status.
bool enter(int index, ViStatus* forced);
// True (with `value` set) when a test forced the value of string attribute `id`.
bool forcedString(ViAttr id, std::string& value);

// --- Text helpers (session.cpp) --------------------------------------------------------------
std::string trim(const std::string& s);
bool equalsNoCase(const std::string& a, const std::string& b);
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
// Copies text into a caller's buffer of `size` bytes (>= 1), cut and zero-terminated.
void copyCut(const std::string& text, ViChar* buffer, size_t size);
// IVI buffer convention: size 0 asks for the size needed (returned, positive); a shorter buffer
// receives the text cut and the size needed; a large enough one the text and 0.
ViStatus copyToBuffer(const std::string& text, ViInt32 bufferSize, ViChar* buffer);

// --- Attribute values ------------------------------------------------------------------------
struct Value {
    ViInt32 i32 = 0;
    ViInt64 i64 = 0;
    ViReal64 r64 = 0.0;
    std::string str;
    ViBoolean b = VI_FALSE;
    ViSession s = 0;
    ViAddr a = nullptr;
};

// The value of one attribute for one channel or repeated-capability instance ("" for an
// attribute that is not repeated).
struct Instance {
    Value value;
    bool cacheValid = false;
    bool setByUser = false;
    bool everSetByUser = false;
};

using GenericCallback = void (*)();

struct Attribute {
    ViAttr id = 0;
    std::string name;
    ViInt32 type = 0;
    IviAttrFlags flags = 0;
    bool engineOwned = false;   // inherent attributes the engine made; cannot be deleted
    Value defaultValue;
    // Repeated over: "" (not repeated), or a repeated-capability table name. Multi-channel
    // attributes (IVI_VAL_MULTI_CHANNEL) are repeated over the channel table.
    std::string repCap;
    std::map<std::string, Instance> instances;
    GenericCallback callbacks[6] = {};  // indexed by IVI_CALLBACK_READ ... IVI_CALLBACK_RANGE_TABLE
    IviRangeTablePtr rangeTable = nullptr;
    ViInt32 comparePrecision = 0;
    bool restricted = false;
    std::set<std::string> allowedInstances;
    std::vector<std::pair<ViAttr, bool>> invalidations;  // attribute to invalidate, all instances?
    const std::string* repCapNameInPool = nullptr;
};

// An ordered table of names (the channel table or one repeated-capability table).
struct NameTable {
    std::vector<const std::string*> names;  // into the session's name pool; index 0 is the first
    int find(const std::string& name) const;  // exact, then letter case ignored; -1 when absent
};

struct Session {
    explicit Session(ViSession h) : handle(h) {}
    const ViSession handle;

    // Data: guarded by `data`.
    std::mutex data;
    std::string prefix;
    std::map<ViAttr, Attribute> attributes;
    NameTable channels;
    std::map<std::string, NameTable, NoCaseLess> repCaps;
    std::deque<std::string> namePool;  // stable storage for every name handed out
    std::deque<std::pair<ViInt32, std::string>> instrErrors;
    std::map<void*, std::unique_ptr<char[]>> allocations;
    std::map<ViAttr, std::string> stringFromCallback;  // Ivi_SetValInStringCallback
    bool needToCheckStatus = false;

    // The engine's session lock: recursive per thread.
    std::mutex lockMutex;
    std::condition_variable lockReleased;
    std::thread::id owner;
    int depth = 0;
    int waiters = 0;
    bool disposed = false;

    const std::string* pool(const std::string& s);  // requires `data`
};
using SessionPtr = std::shared_ptr<Session>;

// --- Registry (session.cpp) ------------------------------------------------------------------
SessionPtr findSession(ViSession vi);
int openSessionCount();
// Whether new sessions take the lowest freed handle (qvsim_reuseFreedHandles).
void reuseFreedHandles(bool on);

// The engine's session lock.
ViStatus lockSession(Session& s, ViBoolean* callerHasLock);
ViStatus unlockSession(Session& s, ViBoolean* callerHasLock);
// Holds the session lock for a scope (attribute operations).
class SessionLockScope {
public:
    explicit SessionLockScope(Session& s) : s_(s), status_(lockSession(s, nullptr)) {}
    ~SessionLockScope() {
        if (status_ == 0) {
            unlockSession(s_, nullptr);
        }
    }
    SessionLockScope(const SessionLockScope&) = delete;
    SessionLockScope& operator=(const SessionLockScope&) = delete;
    ViStatus status() const { return status_; }

private:
    Session& s_;
    ViStatus status_;
};

// Error information of handle 0 (and of handles that name no session): per thread.
struct ErrorInfo {
    ViStatus primary = 0;
    ViStatus secondary = 0;
    std::string elaboration;
};
ErrorInfo& threadErrorInfo();

// The message of an engine status, or false.
bool engineMessage(ViStatus code, std::string& text);

// --- Attributes (attributes.cpp) -------------------------------------------------------------
// Adds an attribute to a session whose data lock the caller holds.
ViStatus addAttributeLocked(Session& s, const std::string& repCap, ViAttr id, ViConstString name, ViInt32 type,
                            const Value& defaultValue, IviAttrFlags flags, bool engineOwned);
// Value of a boolean/int32/session attribute, read without callbacks (0 when absent).
ViBoolean booleanAttribute(Session& s, ViAttr id);
ViSession sessionAttribute(Session& s, ViAttr id);

// --- Tables (tables.cpp) ---------------------------------------------------------------------
// Resolves the instance of an attribute that a channel or repeated-capability name selects: its
// key ("" for an attribute that is not repeated) and, when repeated, the table's own copy of the
// name (stable while the session lives). Requires the data lock.
ViStatus resolveInstance(Session& s, const Attribute& a, ViConstString name, std::string& key,
                         const std::string** tableName);
// The range table of an attribute (through its range-table callback when it has one).
ViStatus attributeRangeTable(Session& s, ViConstString channelName, ViAttr id, IviRangeTablePtr* table);

}  // namespace qvivi
