// The stand-in engine's attributes: typed values per channel or repeated-capability instance,
// names, flags, defaults, callbacks, caching, invalidation and the set-by-user record.
//
// Set: range check (check callback, or the default check over the range table), coercion,
// comparison with the cached value, write callback, then the cache. Get: the read callback when
// the cache is not valid (or caching is off), else the cached value. Callbacks run without the
// session's data lock but with its session lock, so they may call back into the engine. While a
// session simulates, callbacks run only for attributes flagged IVI_VAL_USE_CALLBACKS_FOR_SIMULATION.
#include "platform/standins/qvivi/engine.h"
#include "standins/qvivi/qvivi_impl.gen.h"

#include <algorithm>
#include <cstring>

namespace qvivi {
namespace {

// Maps each value kind to its IVI type code, to the member of Value that holds it and to its five
// callback pointer types. Only the specializations below exist, so an operation instantiated for
// any other type does not compile.
template <class T>
struct Traits;

// `of` hands out a reference into the Value, so read and coerce callbacks can write their result
// straight into it through `&of(v)`. `arg` gives the form passed by value to check, write and
// compare callbacks.
#define QVIVI_SCALAR_TRAITS(T, code, member)                       \
    template <>                                                    \
    struct Traits<T> {                                             \
        static constexpr ViInt32 type = code;                      \
        using Arg = T;                                             \
        static T& of(Value& v) { return v.member; }                \
        static Arg arg(const Value& v) { return v.member; }        \
        static void set(Value& v, Arg a) { v.member = a; }         \
        using Read = ReadAttr##T##_CallbackPtr;                    \
        using Write = WriteAttr##T##_CallbackPtr;                  \
        using Check = CheckAttr##T##_CallbackPtr;                  \
        using Coerce = CoerceAttr##T##_CallbackPtr;                \
        using Compare = CompareAttr##T##_CallbackPtr;              \
    };

// One specialization per scalar kind. `type` is what snapshot compares with the attribute's stored
// type, so a ViInt64 call on a ViInt32 attribute fails with ERR_TYPES_DO_NOT_MATCH.
QVIVI_SCALAR_TRAITS(ViInt32, IVI_VAL_INT32, i32)
QVIVI_SCALAR_TRAITS(ViInt64, IVI_VAL_INT64, i64)
QVIVI_SCALAR_TRAITS(ViReal64, IVI_VAL_REAL64, r64)
QVIVI_SCALAR_TRAITS(ViBoolean, IVI_VAL_BOOLEAN, b)
QVIVI_SCALAR_TRAITS(ViSession, IVI_VAL_SESSION, s)
QVIVI_SCALAR_TRAITS(ViAddr, IVI_VAL_ADDR, a)
#undef QVIVI_SCALAR_TRAITS

// Strings travel as ViConstString; read and coerce callbacks hand their result back through
// Ivi_SetValInStringCallback.
struct StringTag {};
// Has no `of`, because a string callback cannot write into the Value. That is why runCoerce has
// its own StringTag version and readValue splits on the type.
template <>
struct Traits<StringTag> {
    static constexpr ViInt32 type = IVI_VAL_STRING;
    using Arg = ViConstString;
    // The pointer aims into v.str, so it is valid only while that Value lives and its string is
    // not assigned again.
    static Arg arg(const Value& v) { return v.str.c_str(); }
    // A null string from the caller is stored as the empty string.
    static void set(Value& v, Arg a) { v.str = a != nullptr ? a : ""; }
    using Read = ReadAttrViString_CallbackPtr;
    using Write = WriteAttrViString_CallbackPtr;
    using Check = CheckAttrViString_CallbackPtr;
    using Coerce = CoerceAttrViString_CallbackPtr;
    using Compare = CompareAttrViString_CallbackPtr;
};

// Compares only the member that belongs to `type`. The default branch compares the address member,
// which covers IVI_VAL_ADDR. REAL64 values are compared exactly with ==, with no use of the
// attribute's compare precision.
bool sameValue(ViInt32 type, const Value& a, const Value& b) {
    switch (type) {
        case IVI_VAL_INT32: return a.i32 == b.i32;
        case IVI_VAL_INT64: return a.i64 == b.i64;
        case IVI_VAL_REAL64: return a.r64 == b.r64;
        case IVI_VAL_STRING: return a.str == b.str;
        case IVI_VAL_BOOLEAN: return a.b == b.b;
        case IVI_VAL_SESSION: return a.s == b.s;
        default: return a.a == b.a;
    }
}

// Merge of a status into a running result: an error ends the operation, the first warning stays.
bool merge(ViStatus& result, ViStatus r) {
    // An error replaces any warning kept so far, and the false return makes the caller stop. For
    // example, warnings 5 and then 7 leave result at 5, and a later -3 turns it into -3.
    if (r < 0) {
        result = r;
        return false;
    }
    // Only the first warning is kept, and only while no other status has been recorded.
    if (r > 0 && result == 0) {
        result = r;
    }
    return true;
}

// What an operation learns about an attribute under the data lock.
struct Snapshot {
    // The attribute's stored type, copied so the type-dependent comparison can run after the lock
    // is released.
    ViInt32 type = 0;
    IviAttrFlags flags = 0;
    // Key of the instance the operation works on. It is empty for an attribute that is neither
    // repeated nor multi-channel.
    std::string key;                   // instance
    // Filled in by resolveInstance. When it is null, callbacks receive the caller's channelName
    // unchanged.
    const std::string* channel = nullptr;  // coerced name handed to callbacks (null when not repeated)
    // A copy of the instance. An instance that was never stored takes the attribute's default
    // value instead.
    Instance instance;
    // Copied under the lock so the callbacks can be called after the data lock is released, even
    // if another call changes them meanwhile.
    GenericCallback callbacks[6] = {};
    IviRangeTablePtr rangeTable = nullptr;
    // Whether a valid cached value may answer a read or let a set skip its write.
    bool caching = true;
    // False while the session simulates, unless the attribute is flagged
    // IVI_VAL_USE_CALLBACKS_FOR_SIMULATION. Only read and write consult it; check and coerce
    // callbacks run regardless.
    bool callbacksRun = true;
    // Copied from IVI_ATTR_RANGE_CHECK. When it is false, runCheck neither calls the check
    // callback nor applies the default range-table check.
    bool rangeChecking = true;
    // The IVI_ATTR_IO_SESSION value handed to read and write callbacks. It is 0 when that
    // attribute does not exist.
    ViSession io = 0;
};

// `check` is treated like `write` for permissions, so checking a value needs a writable attribute.
enum class Access { read, write, check };

// Validates the request and copies what the operation needs, all under the data lock held only for
// this call. The checks run in a fixed order: the attribute must exist, then match the type, then
// not be flagged NOT_SUPPORTED, then be readable or writable. The first failure is returned and
// `out` is left partly filled.
ViStatus snapshot(Session& s, ViConstString channelName, ViAttr id, ViInt32 optionFlags, ViInt32 type,
                  Access access, Snapshot& out) {
    std::lock_guard<std::mutex> lock(s.data);
    auto it = s.attributes.find(id);
    if (it == s.attributes.end()) {
        return ivierrors::ERR_INVALID_ATTRIBUTE;
    }
    Attribute& a = it->second;
    if (a.type != type) {
        return ivierrors::ERR_TYPES_DO_NOT_MATCH;
    }
    if ((a.flags & IVI_VAL_NOT_SUPPORTED) != 0) {
        return ivierrors::ERR_ATTRIBUTE_NOT_SUPPORTED;
    }
    // The NOT_USER_READABLE and NOT_USER_WRITABLE flags block only calls flagged
    // IVI_VAL_DIRECT_USER_CALL. Calls the driver makes internally pass them.
    const bool user = (optionFlags & IVI_VAL_DIRECT_USER_CALL) != 0;
    if (access == Access::read &&
        ((a.flags & IVI_VAL_NOT_READABLE) != 0 || (user && (a.flags & IVI_VAL_NOT_USER_READABLE) != 0))) {
        return ivierrors::ERR_ATTRIBUTE_NOT_READABLE;
    }
    if (access != Access::read &&
        ((a.flags & IVI_VAL_NOT_WRITABLE) != 0 || (user && (a.flags & IVI_VAL_NOT_USER_WRITABLE) != 0))) {
        return ivierrors::ERR_ATTRIBUTE_NOT_WRITABLE;
    }
    // Turns the channel name into the instance key and the coerced name. Any error it reports is
    // returned unchanged.
    const ViStatus resolved = resolveInstance(s, a, channelName, out.key, &out.channel);
    if (resolved != 0) {
        return resolved;
    }
    out.type = a.type;
    out.flags = a.flags;
    // An instance that has no entry yet reads as the attribute's default value.
    auto inst = a.instances.find(out.key);
    if (inst != a.instances.end()) {
        out.instance = inst->second;
    } else {
        out.instance.value = a.defaultValue;
    }
    std::copy(std::begin(a.callbacks), std::end(a.callbacks), std::begin(out.callbacks));
    out.rangeTable = a.rangeTable;
    // Reads a session-wide boolean attribute from its unnamed instance. An attribute that does not
    // exist counts as false.
    auto boolOf = [&](ViAttr attr) {
        auto b = s.attributes.find(attr);
        return b != s.attributes.end() && b->second.instances[""].value.b != VI_FALSE;
    };
    // Caching needs IVI_ATTR_CACHE on and no NEVER_CACHE flag, but ALWAYS_CACHE overrides both.
    // For example, with cache off and ALWAYS_CACHE set, caching becomes true.
    out.caching = boolOf(IVI_ATTR_CACHE) && (a.flags & IVI_VAL_NEVER_CACHE) == 0;
    if ((a.flags & IVI_VAL_ALWAYS_CACHE) != 0) {
        out.caching = true;
    }
    out.callbacksRun = !boolOf(IVI_ATTR_SIMULATE) || (a.flags & IVI_VAL_USE_CALLBACKS_FOR_SIMULATION) != 0;
    out.rangeChecking = boolOf(IVI_ATTR_RANGE_CHECK);
    auto io = s.attributes.find(IVI_ATTR_IO_SESSION);
    out.io = io != s.attributes.end() ? io->second.instances[""].value.s : 0;
    return 0;
}

// Stores a value into an attribute's cache and invalidates the attributes that depend on it.
void store(Session& s, ViAttr id, const std::string& key, const Value& v, bool byUser) {
    // Looks the attribute up again under the data lock, because the lock was released while
    // callbacks ran after the snapshot.
    std::lock_guard<std::mutex> lock(s.data);
    auto it = s.attributes.find(id);
    if (it == s.attributes.end()) {
        return;  // deleted by a callback meanwhile
    }
    Instance& inst = it->second.instances[key];
    inst.value = v;
    inst.cacheValid = true;
    // The set-by-user flags are only ever raised here. A store with byUser false leaves them as
    // they were.
    if (byUser) {
        inst.setByUser = true;
        inst.everSetByUser = true;
    }
    // A dependent repeated over the same table loses only the same instance (unless all are
    // asked for); any other dependent loses every instance.
    const Attribute& changed = it->second;
    // Two attributes share an instance table when the stored key is non-empty and both have the
    // same repCap name and the same multi-channel flag.
    auto sameTable = [&](const Attribute& other) {
        return !key.empty() && other.repCap == changed.repCap &&
               (other.flags & IVI_VAL_MULTI_CHANNEL) == (changed.flags & IVI_VAL_MULTI_CHANNEL);
    };
    // Reaches only the attributes listed directly on the changed one. Their own dependents are not
    // invalidated in turn, and a dependent deleted in the meantime is skipped.
    for (const auto& inv : changed.invalidations) {
        auto dep = s.attributes.find(inv.first);
        if (dep == s.attributes.end()) {
            continue;
        }
        // For example, storing "CH1" of an attribute repeated over table "Channel" clears only the
        // "CH1" instance of a dependent over the same table when invalidate-all is false. A
        // dependent that is not repeated, or any dependent of an attribute that is not repeated,
        // loses every instance.
        const bool all = inv.second || !sameTable(dep->second);
        for (auto& d : dep->second.instances) {
            if (all || d.first == key) {
                d.second.cacheValid = false;
            }
        }
    }
}

// The string a read or coerce callback handed back, if it did.
bool takeCallbackString(Session& s, ViAttr id, std::string& out) {
    // Moves the string out and erases it, so each handed-back string is taken at most once.
    std::lock_guard<std::mutex> lock(s.data);
    auto it = s.stringFromCallback.find(id);
    if (it == s.stringFromCallback.end()) {
        return false;
    }
    out = std::move(it->second);
    s.stringFromCallback.erase(it);
    return true;
}

// Called before a read or coerce callback runs, so that a callback which hands nothing back is not
// mistaken for one that returned a string left over from an earlier call.
void clearCallbackString(Session& s, ViAttr id) {
    std::lock_guard<std::mutex> lock(s.data);
    s.stringFromCallback.erase(id);
}

template <class T>
ViStatus runCheck(Session& s, const Snapshot& snap, ViConstString ch, ViAttr id, typename Traits<T>::Arg v);

template <class T>
ViStatus runCoerce(Session& s, const Snapshot& snap, ViConstString ch, ViAttr id, Value& v);

// The fallback for kinds that have no range-table check (string, boolean, session and address)
// accepts every value.
template <class T>
ViStatus defaultCheck(Session&, const Snapshot&, ViConstString, ViAttr, typename Traits<T>::Arg) {
    return 0;
}

// A check callback, when present, takes precedence over the range-table check. The whole step is
// skipped when range checking is off.
template <class T>
ViStatus runCheck(Session& s, const Snapshot& snap, ViConstString ch, ViAttr id, typename Traits<T>::Arg v) {
    if (!snap.rangeChecking) {
        return 0;
    }
    if (auto cb = reinterpret_cast<typename Traits<T>::Check>(snap.callbacks[IVI_CALLBACK_CHECK])) {
        return cb(s.handle, ch, id, v);
    }
    return defaultCheck<T>(s, snap, ch, id, v);
}

// The default checks and coercions use the attribute's range table.
template <>
ViStatus defaultCheck<ViInt32>(Session& s, const Snapshot& snap, ViConstString ch, ViAttr id, ViInt32 v) {
    // The default check runs only when the attribute has a stored range table or a range-table
    // callback; otherwise any value passes.
    return snap.rangeTable != nullptr || snap.callbacks[IVI_CALLBACK_RANGE_TABLE] != nullptr
               ? impl::Ivi_DefaultCheckCallbackViInt32(s.handle, ch, id, v)
               : 0;
}
template <>
ViStatus defaultCheck<ViInt64>(Session& s, const Snapshot& snap, ViConstString ch, ViAttr id, ViInt64 v) {
    return snap.rangeTable != nullptr || snap.callbacks[IVI_CALLBACK_RANGE_TABLE] != nullptr
               ? impl::Ivi_DefaultCheckCallbackViInt64(s.handle, ch, id, v)
               : 0;
}
template <>
ViStatus defaultCheck<ViReal64>(Session& s, const Snapshot& snap, ViConstString ch, ViAttr id, ViReal64 v) {
    return snap.rangeTable != nullptr || snap.callbacks[IVI_CALLBACK_RANGE_TABLE] != nullptr
               ? impl::Ivi_DefaultCheckCallbackViReal64(s.handle, ch, id, v)
               : 0;
}

// The coerce callback reads the value and writes its result into the same member. Kinds without a
// specialization, including ViInt64 even when it has a range table, have no default coercion.
template <class T>
ViStatus runCoerce(Session& s, const Snapshot& snap, ViConstString ch, ViAttr id, Value& v) {
    if (auto cb = reinterpret_cast<typename Traits<T>::Coerce>(snap.callbacks[IVI_CALLBACK_COERCE])) {
        return cb(s.handle, ch, id, Traits<T>::arg(v), &Traits<T>::of(v));
    }
    return 0;
}
// Unlike the default check, the default coercion depends only on a stored range table. A
// range-table callback alone does not enable it.
template <>
ViStatus runCoerce<ViInt32>(Session& s, const Snapshot& snap, ViConstString ch, ViAttr id, Value& v) {
    if (auto cb = reinterpret_cast<Traits<ViInt32>::Coerce>(snap.callbacks[IVI_CALLBACK_COERCE])) {
        return cb(s.handle, ch, id, v.i32, &v.i32);
    }
    return snap.rangeTable != nullptr ? impl::Ivi_DefaultCoerceCallbackViInt32(s.handle, ch, id, v.i32, &v.i32) : 0;
}
template <>
ViStatus runCoerce<ViReal64>(Session& s, const Snapshot& snap, ViConstString ch, ViAttr id, Value& v) {
    if (auto cb = reinterpret_cast<Traits<ViReal64>::Coerce>(snap.callbacks[IVI_CALLBACK_COERCE])) {
        return cb(s.handle, ch, id, v.r64, &v.r64);
    }
    return snap.rangeTable != nullptr ? impl::Ivi_DefaultCoerceCallbackViReal64(s.handle, ch, id, v.r64, &v.r64)
                                      : 0;
}
// `given` keeps the callback's input alive while it runs. The coerced string is taken only when
// the callback did not fail; otherwise, or when it hands nothing back, v keeps the value as given.
template <>
ViStatus runCoerce<StringTag>(Session& s, const Snapshot& snap, ViConstString ch, ViAttr id, Value& v) {
    if (auto cb = reinterpret_cast<Traits<StringTag>::Coerce>(snap.callbacks[IVI_CALLBACK_COERCE])) {
        clearCallbackString(s, id);
        const std::string given = v.str;
        const ViStatus r = cb(s.handle, ch, id, given.c_str());
        std::string coerced;
        if (r >= 0 && takeCallbackString(s, id, coerced)) {
            v.str = coerced;
        }
        return r;
    }
    return 0;
}

// Set and check share their first steps; set goes on to compare, write and store.
template <class T>
ViStatus setOrCheck(ViSession vi, ViConstString channelName, ViAttr id, ViInt32 optionFlags,
                    typename Traits<T>::Arg value, bool set) {
    // Holds the session lock for the whole operation, so the steps of one set do not interleave
    // with another set on the same session. The data lock is taken only for short stretches.
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    SessionLockScope locked(*s);
    if (locked.status() != 0) {
        return locked.status();
    }
    Snapshot snap;
    ViStatus result = snapshot(*s, channelName, id, optionFlags, Traits<T>::type,
                               set ? Access::write : Access::check, snap);
    if (result != 0) {
        return result;
    }
    // Callbacks receive the coerced channel name when there is one, and otherwise the caller's
    // name as passed.
    const ViConstString ch = snap.channel != nullptr ? snap.channel->c_str() : channelName;
    Value v;
    Traits<T>::set(v, value);
    // The check sees the caller's raw value and the coercion runs after it, so a value is checked
    // before it is coerced. When the check fails the coercion is not called, and any warning from
    // either step is kept.
    if (!merge(result, runCheck<T>(*s, snap, ch, id, value)) || !merge(result, runCoerce<T>(*s, snap, ch, id, v))) {
        return result;
    }
    // A check ends here: nothing is written to the instrument and the cache is left as it is.
    if (!set) {
        return result;
    }
    // With SET_CACHE_ONLY, or while a simulating session skips callbacks, nothing is written, but
    // the value is still stored below.
    bool write = (optionFlags & IVI_VAL_SET_CACHE_ONLY) == 0 && snap.callbacksRun;
    // The write may be skipped only when a valid cached value exists and caching is on. Otherwise
    // the value is always written.
    if (write && snap.caching && snap.instance.cacheValid) {
        if (auto cmp = reinterpret_cast<typename Traits<T>::Compare>(snap.callbacks[IVI_CALLBACK_COMPARE])) {
            // Starts at 1, so a compare callback that leaves `order` alone counts as a different
            // value and the write happens.
            ViInt32 order = 1;
            if (!merge(result, cmp(vi, ch, id, Traits<T>::arg(v), Traits<T>::arg(snap.instance.value), &order))) {
                return result;
            }
            write = order != 0;
        } else {
            // For example, with 5 cached and 5 set and no compare callback, the write is skipped,
            // yet the store below still runs and marks the attribute as set by user.
            write = !sameValue(snap.type, v, snap.instance.value);
        }
    }
    auto writer = reinterpret_cast<typename Traits<T>::Write>(snap.callbacks[IVI_CALLBACK_WRITE]);
    // A failed write returns before the store, so the cache keeps its old value. A warning from
    // the writer is kept and the value is still stored.
    if (write && writer != nullptr && !merge(result, writer(vi, snap.io, ch, id, Traits<T>::arg(v)))) {
        return result;
    }
    // Stores the value even when no write callback exists, marks the cache valid and invalidates
    // dependents. The set-by-user flags are raised unless DONT_MARK_AS_SET_BY_USER is given.
    store(*s, id, snap.key, v, (optionFlags & IVI_VAL_DONT_MARK_AS_SET_BY_USER) == 0);
    return result;
}

// Reads the value an attribute has now (through its read callback when the cache cannot answer).
template <class T>
ViStatus readValue(ViSession vi, ViConstString channelName, ViAttr id, ViInt32 optionFlags, Value& out) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    SessionLockScope locked(*s);
    if (locked.status() != 0) {
        return locked.status();
    }
    Snapshot snap;
    ViStatus result = snapshot(*s, channelName, id, optionFlags, Traits<T>::type, Access::read, snap);
    if (result != 0) {
        return result;
    }
    // The snapshot's cached or default value is the answer whenever the read callback is not
    // called.
    out = snap.instance.value;
    const GenericCallback reader = snap.callbacks[IVI_CALLBACK_READ];
    // A reader is called only when one exists, callbacks are running, and either caching is off or
    // the cache is not valid. With caching off, every get calls the reader.
    if (reader == nullptr || !snap.callbacksRun || (snap.caching && snap.instance.cacheValid)) {
        return 0;
    }
    const ViConstString ch = snap.channel != nullptr ? snap.channel->c_str() : channelName;
    // A string reader receives the current value and hands its result back through
    // Ivi_SetValInStringCallback. If it hands nothing back, the cached string stays.
    if constexpr (std::is_same<T, StringTag>::value) {
        clearCallbackString(*s, id);
        const std::string cached = out.str;
        if (!merge(result, reinterpret_cast<typename Traits<T>::Read>(reader)(vi, snap.io, ch, id, cached.c_str()))) {
            return result;
        }
        std::string read;
        if (takeCallbackString(*s, id, read)) {
            out.str = read;
        }
    } else {
        // A scalar reader writes straight into the member of `out`. If it fails, nothing is stored
        // and `out` keeps the snapshot value.
        if (!merge(result, reinterpret_cast<typename Traits<T>::Read>(reader)(vi, snap.io, ch, id,
                                                                               &Traits<T>::of(out)))) {
            return result;
        }
    }
    // Not marked as set by user. The store validates the cache and invalidates the dependents,
    // just as a set does.
    store(*s, id, snap.key, out, false);
    return result;
}

// Error information of handle 0 is per thread; its three attributes read it.
bool threadErrorAttribute(ViSession vi, ViAttr id) {
    // Only handle 0 carries per-thread error information. The same attribute ids on a real session
    // go through the normal attribute path.
    return vi == 0 && (id == IVI_ATTR_PRIMARY_ERROR || id == IVI_ATTR_SECONDARY_ERROR ||
                       id == IVI_ATTR_ERROR_ELABORATION);
}

template <class T>
ViStatus getScalar(ViSession vi, ViConstString channelName, ViAttr id, ViInt32 optionFlags, T* value) {
    // These reads need no session and no lock. A type other than ViInt32 is rejected before the
    // null pointer is checked.
    if (threadErrorAttribute(vi, id)) {
        if (Traits<T>::type != IVI_VAL_INT32) {
            return ivierrors::ERR_TYPES_DO_NOT_MATCH;
        }
        if (value == nullptr) {
            return ivierrors::ERR_NULL_POINTER;
        }
        const ErrorInfo& e = threadErrorInfo();
        Value v;
        v.i32 = id == IVI_ATTR_PRIMARY_ERROR ? e.primary : e.secondary;
        *value = Traits<T>::of(v);
        return 0;
    }
    // The null pointer is checked before any session lookup or callback, so a null target never
    // triggers a read callback.
    if (value == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    Value v;
    const ViStatus r = readValue<T>(vi, channelName, id, optionFlags, v);
    // The caller's variable is written only on success or a warning. After an error it is left as
    // it was.
    if (r >= 0) {
        *value = Traits<T>::of(v);
    }
    return r;
}

// Handle 0 serves only the error elaboration as a string; the primary and secondary codes are
// integers and fail here with a type mismatch.
ViStatus getString(ViSession vi, ViConstString channelName, ViAttr id, ViInt32 optionFlags, ViInt32 bufferSize,
                   ViChar* value) {
    Value v;
    ViStatus r = 0;
    if (threadErrorAttribute(vi, id)) {
        if (id != IVI_ATTR_ERROR_ELABORATION) {
            return ivierrors::ERR_TYPES_DO_NOT_MATCH;
        }
        v.str = threadErrorInfo().elaboration;
    } else {
        // An error returns before the buffer is touched.
        r = readValue<StringTag>(vi, channelName, id, optionFlags, v);
        if (r < 0) {
            return r;
        }
        forcedString(id, v.str);
    }
    const ViStatus copied = copyToBuffer(v.str, bufferSize, value);
    // A nonzero status from copyToBuffer wins; otherwise a warning from the read is returned.
    return copied != 0 ? copied : r;
}

// Takes only the data lock, not the session lock. A repeated attribute must name a table already
// in the session, otherwise ERR_UNKNOWN_REPCAP_TABLE.
template <class T>
ViStatus addAttribute(ViSession vi, const std::string& repCap, ViAttr id, ViConstString name, const Value& def,
                      IviAttrFlags flags, GenericCallback read, GenericCallback write, IviRangeTablePtr table,
                      ViInt32 precision) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    std::lock_guard<std::mutex> lock(s->data);
    if (!repCap.empty() && s->repCaps.find(repCap) == s->repCaps.end()) {
        return ivierrors::ERR_UNKNOWN_REPCAP_TABLE;
    }
    // Rejects a duplicate id. Attributes added through here are never engine-owned, so
    // Ivi_DeleteAttribute may remove them.
    const ViStatus r = addAttributeLocked(*s, repCap, id, name, Traits<T>::type, def, flags, false);
    if (r != 0) {
        return r;
    }
    Attribute& a = s->attributes[id];
    a.callbacks[IVI_CALLBACK_READ] = read;
    a.callbacks[IVI_CALLBACK_WRITE] = write;
    a.rangeTable = table;
    a.comparePrecision = precision;
    return 0;
}

// Runs `f` on an attribute under the data lock.
template <class F>
ViStatus withAttribute(ViSession vi, ViAttr id, F f) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    std::lock_guard<std::mutex> lock(s->data);
    auto it = s->attributes.find(id);
    if (it == s->attributes.end()) {
        return ivierrors::ERR_INVALID_ATTRIBUTE;
    }
    return f(*s, it->second);
}

// A `type` of 0 skips the type check; the range-table and generic setters pass 0. `kind` indexes
// the callback array directly, and Ivi_SetAttrCallback checks its range before calling.
ViStatus setCallback(ViSession vi, ViAttr id, ViInt32 type, ViInt32 kind, GenericCallback cb) {
    return withAttribute(vi, id, [&](Session&, Attribute& a) -> ViStatus {
        if (type != 0 && a.type != type) {
            return ivierrors::ERR_TYPES_DO_NOT_MATCH;
        }
        a.callbacks[kind] = cb;
        return 0;
    });
}

// The member pointer chooses which instance flag to report. An instance that was never stored
// counts as false.
ViStatus instanceFlag(ViSession vi, ViConstString channelName, ViAttr id, bool Instance::*flag, ViBoolean* out) {
    return withAttribute(vi, id, [&](Session& s, Attribute& a) -> ViStatus {
        std::string key;
        const ViStatus r = resolveInstance(s, a, channelName, key, nullptr);
        if (r != 0) {
            return r;
        }
        auto it = a.instances.find(key);
        *out = (it != a.instances.end() && it->second.*flag) ? VI_TRUE : VI_FALSE;
        return 0;
    });
}

// Reads a default value through a pointer of the declared type. A string type falls through to the
// default branch and leaves the Value untouched; QVIVI_ADD_PLAIN builds string defaults itself.
Value scalarValue(ViInt32 type, const void* p) {
    Value v;
    switch (type) {
        case IVI_VAL_INT32: v.i32 = *static_cast<const ViInt32*>(p); break;
        case IVI_VAL_INT64: v.i64 = *static_cast<const ViInt64*>(p); break;
        case IVI_VAL_REAL64: v.r64 = *static_cast<const ViReal64*>(p); break;
        case IVI_VAL_BOOLEAN: v.b = *static_cast<const ViBoolean*>(p); break;
        case IVI_VAL_SESSION: v.s = *static_cast<const ViSession*>(p); break;
        case IVI_VAL_ADDR: v.a = *static_cast<const ViAddr*>(p); break;
        default: break;
    }
    return v;
}

}  // namespace

// The caller must hold the data lock. `engineOwned` protects the attribute from
// Ivi_DeleteAttribute and keeps it out of Ivi_InvalidateAllAttributes.
ViStatus addAttributeLocked(Session& s, const std::string& repCap, ViAttr id, ViConstString name, ViInt32 type,
                            const Value& defaultValue, IviAttrFlags flags, bool engineOwned) {
    if (s.attributes.find(id) != s.attributes.end()) {
        return ivierrors::ERR_ATTRIBUTE_ALREADY_EXISTS;
    }
    Attribute& a = s.attributes[id];
    a.id = id;
    a.name = name != nullptr ? name : "";
    a.type = type;
    a.flags = flags;
    a.engineOwned = engineOwned;
    a.defaultValue = defaultValue;
    a.repCap = repCap;
    // Keeps a pointer to the pooled table name, which Ivi_GetAttributeRepCapName returns without
    // copying.
    a.repCapNameInPool = s.pool(repCap);
    // Only an attribute that is neither repeated nor multi-channel gets its unnamed instance up
    // front. Other instances appear when first stored, and until then they read the default
    // through snapshot.
    if (repCap.empty() && (flags & IVI_VAL_MULTI_CHANNEL) == 0) {
        a.instances[""].value = defaultValue;
    }
    return 0;
}

// Reads the unnamed instance without checking the type; an attribute that does not exist gives
// VI_FALSE.
ViBoolean booleanAttribute(Session& s, ViAttr id) {
    std::lock_guard<std::mutex> lock(s.data);
    auto it = s.attributes.find(id);
    return it == s.attributes.end() ? VI_FALSE : it->second.instances[""].value.b;
}

// Like booleanAttribute, but returns 0 for an attribute that does not exist.
ViSession sessionAttribute(Session& s, ViAttr id) {
    std::lock_guard<std::mutex> lock(s.data);
    auto it = s.attributes.find(id);
    return it == s.attributes.end() ? 0 : it->second.instances[""].value.s;
}

namespace impl {

// Defines set, check and the five typed callback setters for one kind. Each setter passes the
// kind's type code, so a callback cannot be attached to an attribute of another type.
#define QVIVI_TYPED_OPERATIONS(T, Tag)                                                                           \
    ViStatus Ivi_SetAttribute##T(ViSession vi, ViConstString channelName, ViAttr attributeId, ViInt32 optionFlags, \
                                 Traits<Tag>::Arg value) {                                                       \
        return setOrCheck<Tag>(vi, channelName, attributeId, optionFlags, value, true);                          \
    }                                                                                                            \
    ViStatus Ivi_CheckAttribute##T(ViSession vi, ViConstString channelName, ViAttr attributeId,                  \
                                   ViInt32 optionFlags, Traits<Tag>::Arg value) {                                \
        return setOrCheck<Tag>(vi, channelName, attributeId, optionFlags, value, false);                         \
    }                                                                                                            \
    ViStatus Ivi_SetAttrReadCallback##T(ViSession vi, ViAttr attributeId, ReadAttr##T##_CallbackPtr callback) {  \
        return setCallback(vi, attributeId, Traits<Tag>::type, IVI_CALLBACK_READ,                                \
                           reinterpret_cast<GenericCallback>(callback));                                         \
    }                                                                                                            \
    ViStatus Ivi_SetAttrWriteCallback##T(ViSession vi, ViAttr attributeId, WriteAttr##T##_CallbackPtr callback) { \
        return setCallback(vi, attributeId, Traits<Tag>::type, IVI_CALLBACK_WRITE,                               \
                           reinterpret_cast<GenericCallback>(callback));                                         \
    }                                                                                                            \
    ViStatus Ivi_SetAttrCheckCallback##T(ViSession vi, ViAttr attributeId, CheckAttr##T##_CallbackPtr callback) { \
        return setCallback(vi, attributeId, Traits<Tag>::type, IVI_CALLBACK_CHECK,                               \
                           reinterpret_cast<GenericCallback>(callback));                                         \
    }                                                                                                            \
    ViStatus Ivi_SetAttrCoerceCallback##T(ViSession vi, ViAttr attributeId,                                      \
                                          CoerceAttr##T##_CallbackPtr callback) {                                \
        return setCallback(vi, attributeId, Traits<Tag>::type, IVI_CALLBACK_COERCE,                              \
                           reinterpret_cast<GenericCallback>(callback));                                         \
    }                                                                                                            \
    ViStatus Ivi_SetAttrCompareCallback##T(ViSession vi, ViAttr attributeId,                                     \
                                           CompareAttr##T##_CallbackPtr callback) {                              \
        return setCallback(vi, attributeId, Traits<Tag>::type, IVI_CALLBACK_COMPARE,                             \
                           reinterpret_cast<GenericCallback>(callback));                                         \
    }

// Strings use StringTag, so their set and check take a ViConstString.
QVIVI_TYPED_OPERATIONS(ViInt32, ViInt32)
QVIVI_TYPED_OPERATIONS(ViInt64, ViInt64)
QVIVI_TYPED_OPERATIONS(ViReal64, ViReal64)
QVIVI_TYPED_OPERATIONS(ViString, StringTag)
QVIVI_TYPED_OPERATIONS(ViBoolean, ViBoolean)
QVIVI_TYPED_OPERATIONS(ViSession, ViSession)
QVIVI_TYPED_OPERATIONS(ViAddr, ViAddr)
#undef QVIVI_TYPED_OPERATIONS

#define QVIVI_GET_SCALAR(T)                                                                                      \
    ViStatus Ivi_GetAttribute##T(ViSession vi, ViConstString channelName, ViAttr attributeId, ViInt32 optionFlags, \
                                 T* value) {                                                                     \
        return getScalar<T>(vi, channelName, attributeId, optionFlags, value);                                   \
    }
QVIVI_GET_SCALAR(ViInt32)
QVIVI_GET_SCALAR(ViInt64)
QVIVI_GET_SCALAR(ViReal64)
QVIVI_GET_SCALAR(ViBoolean)
QVIVI_GET_SCALAR(ViSession)
QVIVI_GET_SCALAR(ViAddr)
#undef QVIVI_GET_SCALAR

ViStatus Ivi_GetAttributeViString(ViSession vi, ViConstString channelName, ViAttr attributeId, ViInt32 optionFlags,
                                  ViInt32 bufferSize, ViChar* value) {
    // Handles the per-thread error information and the buffer copy; see getString.
    return getString(vi, channelName, attributeId, optionFlags, bufferSize, value);
}

// The integer kinds take a range table but no compare precision, so 0 is stored. The repeated form
// rejects a null table name before any session lookup.
#define QVIVI_ADD_WITH_TABLE(T)                                                                                  \
    ViStatus Ivi_AddAttribute##T(ViSession vi, ViAttr attributeId, ViConstString attributeName, T defaultValue,    \
                                 IviAttrFlags flags, ReadAttr##T##_CallbackPtr readCallback,                     \
                                 WriteAttr##T##_CallbackPtr writeCallback, IviRangeTablePtr rangeTable) {        \
        return addAttribute<T>(vi, "", attributeId, attributeName, scalarValue(Traits<T>::type, &defaultValue),  \
                               flags, reinterpret_cast<GenericCallback>(readCallback),                           \
                               reinterpret_cast<GenericCallback>(writeCallback), rangeTable, 0);                 \
    }                                                                                                            \
    ViStatus Ivi_AddRepeatedAttribute##T(ViSession vi, ViConstString repCapName, ViAttr attributeId,             \
                                         ViConstString attributeName, T defaultValue, IviAttrFlags flags,        \
                                         ReadAttr##T##_CallbackPtr readCallback,                                 \
                                         WriteAttr##T##_CallbackPtr writeCallback, IviRangeTablePtr rangeTable) { \
        if (repCapName == nullptr) return ivierrors::ERR_NULL_POINTER;                                           \
        return addAttribute<T>(vi, repCapName, attributeId, attributeName,                                       \
                               scalarValue(Traits<T>::type, &defaultValue), flags,                               \
                               reinterpret_cast<GenericCallback>(readCallback),                                  \
                               reinterpret_cast<GenericCallback>(writeCallback), rangeTable, 0);                 \
    }
// Only ViInt32 has a default coercion as well as a default check over the table; ViInt64 gets the
// default check only.
QVIVI_ADD_WITH_TABLE(ViInt32)
QVIVI_ADD_WITH_TABLE(ViInt64)
#undef QVIVI_ADD_WITH_TABLE

ViStatus Ivi_AddAttributeViReal64(ViSession vi, ViAttr attributeId, ViConstString attributeName, ViReal64 defaultValue,
                                  IviAttrFlags flags, ReadAttrViReal64_CallbackPtr readCallback,
                                  WriteAttrViReal64_CallbackPtr writeCallback, IviRangeTablePtr rangeTable,
                                  ViInt32 comparePrecision) {
    // The only kind that takes a compare precision when it is added.
    return addAttribute<ViReal64>(vi, "", attributeId, attributeName, scalarValue(IVI_VAL_REAL64, &defaultValue),
                                  flags, reinterpret_cast<GenericCallback>(readCallback),
                                  reinterpret_cast<GenericCallback>(writeCallback), rangeTable, comparePrecision);
}

ViStatus Ivi_AddRepeatedAttributeViReal64(ViSession vi, ViConstString repCapName, ViAttr attributeId,
                                          ViConstString attributeName, ViReal64 defaultValue, IviAttrFlags flags,
                                          ReadAttrViReal64_CallbackPtr readCallback,
                                          WriteAttrViReal64_CallbackPtr writeCallback, IviRangeTablePtr rangeTable,
                                          ViInt32 comparePrecision) {
    // A null table name is rejected here; an empty one reaches addAttribute, which treats it as
    // not repeated.
    if (repCapName == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return addAttribute<ViReal64>(vi, repCapName, attributeId, attributeName,
                                  scalarValue(IVI_VAL_REAL64, &defaultValue), flags,
                                  reinterpret_cast<GenericCallback>(readCallback),
                                  reinterpret_cast<GenericCallback>(writeCallback), rangeTable, comparePrecision);
}

// Kinds without a range table. `makeValue` is a statement that fills `def` from the default,
// because scalarValue cannot build a string.
#define QVIVI_ADD_PLAIN(T, Tag, makeValue)                                                                       \
    ViStatus Ivi_AddAttribute##T(ViSession vi, ViAttr attributeId, ViConstString attributeName,                  \
                                 Traits<Tag>::Arg defaultValue, IviAttrFlags flags,                              \
                                 ReadAttr##T##_CallbackPtr readCallback, WriteAttr##T##_CallbackPtr writeCallback) { \
        Value def;                                                                                               \
        makeValue;                                                                                               \
        return addAttribute<Tag>(vi, "", attributeId, attributeName, def, flags,                                 \
                                 reinterpret_cast<GenericCallback>(readCallback),                                \
                                 reinterpret_cast<GenericCallback>(writeCallback), nullptr, 0);                  \
    }                                                                                                            \
    ViStatus Ivi_AddRepeatedAttribute##T(ViSession vi, ViConstString repCapName, ViAttr attributeId,             \
                                         ViConstString attributeName, Traits<Tag>::Arg defaultValue,             \
                                         IviAttrFlags flags, ReadAttr##T##_CallbackPtr readCallback,             \
                                         WriteAttr##T##_CallbackPtr writeCallback) {                             \
        if (repCapName == nullptr) return ivierrors::ERR_NULL_POINTER;                                           \
        Value def;                                                                                               \
        makeValue;                                                                                               \
        return addAttribute<Tag>(vi, repCapName, attributeId, attributeName, def, flags,                         \
                                 reinterpret_cast<GenericCallback>(readCallback),                                \
                                 reinterpret_cast<GenericCallback>(writeCallback), nullptr, 0);                  \
    }
// A null default string becomes the empty string through Traits<StringTag>::set.
QVIVI_ADD_PLAIN(ViString, StringTag, Traits<StringTag>::set(def, defaultValue))
QVIVI_ADD_PLAIN(ViBoolean, ViBoolean, def.b = defaultValue)
QVIVI_ADD_PLAIN(ViSession, ViSession, def.s = defaultValue)
QVIVI_ADD_PLAIN(ViAddr, ViAddr, def.a = defaultValue)
#undef QVIVI_ADD_PLAIN

ViStatus Ivi_DeleteAttribute(ViSession vi, ViAttr attributeId) {
    // Takes the session lock before the data lock, the same order as a set or get, so a delete
    // does not run while a set or get on that session is in progress.
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    SessionLockScope locked(*s);
    if (locked.status() != 0) {
        return locked.status();
    }
    std::lock_guard<std::mutex> lock(s->data);
    auto it = s->attributes.find(attributeId);
    if (it == s->attributes.end()) {
        return ivierrors::ERR_INVALID_ATTRIBUTE;
    }
    // The engine's own attributes cannot be deleted, and the refusal is reported as
    // ERR_ATTRIBUTE_NOT_WRITABLE.
    if (it->second.engineOwned) {
        return ivierrors::ERR_ATTRIBUTE_NOT_WRITABLE;
    }
    // Other attributes' invalidation lists may still name the deleted id; store skips it.
    s->attributes.erase(it);
    return 0;
}

// Replaces the one instance with a fresh one that holds the default with all three flags false. No
// callbacks run and no dependent is invalidated.
ViStatus Ivi_ResetAttribute(ViSession vi, ViConstString channelName, ViAttr attributeId) {
    return withAttribute(vi, attributeId, [&](Session& s, Attribute& a) -> ViStatus {
        std::string key;
        const ViStatus r = resolveInstance(s, a, channelName, key, nullptr);
        if (r != 0) {
            return r;
        }
        a.instances[key] = Instance{a.defaultValue, false, false, false};
        return 0;
    });
}

// Reports only whether the id exists; an attribute flagged NOT_SUPPORTED still counts as
// available.
ViBoolean Ivi_AttributeIsAvailable(ViSession vi, ViAttr attributeId) {
    return withAttribute(vi, attributeId, [](Session&, Attribute&) -> ViStatus { return 0; }) == 0 ? VI_TRUE
                                                                                                    : VI_FALSE;
}

// A missing attribute gives ERR_INVALID_ATTRIBUTE rather than a type mismatch.
ViStatus Ivi_ValidateAttribute(ViSession vi, ViAttr attributeId, ViInt32 attributeType) {
    return withAttribute(vi, attributeId, [&](Session&, Attribute& a) -> ViStatus {
        return a.type == attributeType ? 0 : ivierrors::ERR_TYPES_DO_NOT_MATCH;
    });
}

ViStatus Ivi_GetAttributeFlags(ViSession vi, ViAttr attributeId, IviAttrFlags* flags) {
    if (flags == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return withAttribute(vi, attributeId, [&](Session&, Attribute& a) -> ViStatus {
        *flags = a.flags;
        return 0;
    });
}

// Every other flag may change freely, but the multi-channel bit must stay as it was, since it
// decides how instances are keyed.
ViStatus Ivi_SetAttributeFlags(ViSession vi, ViAttr attributeId, IviAttrFlags flags) {
    return withAttribute(vi, attributeId, [&](Session&, Attribute& a) -> ViStatus {
        if ((a.flags & IVI_VAL_MULTI_CHANNEL) != (flags & IVI_VAL_MULTI_CHANNEL)) {
            return ivierrors::ERR_INVALID_VALUE;  // an attribute cannot become (or stop being) per channel
        }
        a.flags = flags;
        return 0;
    });
}

ViStatus Ivi_GetAttributeType(ViSession vi, ViAttr attributeId, ViInt32* attributeType) {
    if (attributeType == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return withAttribute(vi, attributeId, [&](Session&, Attribute& a) -> ViStatus {
        *attributeType = a.type;
        return 0;
    });
}

// The name is copied under the lock and written to the buffer after the lock is released.
ViStatus Ivi_GetAttributeName(ViSession vi, ViAttr attributeId, ViInt32 bufferSize, ViChar* attributeName) {
    std::string name;
    const ViStatus r = withAttribute(vi, attributeId, [&](Session&, Attribute& a) -> ViStatus {
        name = a.name;
        return 0;
    });
    return r != 0 ? r : copyToBuffer(name, bufferSize, attributeName);
}

// The session is checked before the pointer, so a bad handle wins over a null pointer.
ViStatus Ivi_GetNumAttributes(ViSession vi, ViInt32* numAttributes) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    if (numAttributes == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(s->data);
    *numAttributes = static_cast<ViInt32>(s->attributes.size());
    return 0;
}

// Counts from 1 in the container's iteration order. For example, index 1 gives the first id and
// index size() gives the last; 0 or anything beyond is ERR_INVALID_VALUE.
ViStatus Ivi_GetNthAttribute(ViSession vi, ViInt32 index, ViAttr* attributeId) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    if (attributeId == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(s->data);
    if (index < 1 || static_cast<size_t>(index) > s->attributes.size()) {
        return ivierrors::ERR_INVALID_VALUE;
    }
    *attributeId = std::next(s->attributes.begin(), index - 1)->first;
    return 0;
}

// Any error, such as an unknown attribute or channel, is reported as VI_FALSE.
ViBoolean Ivi_AttributeWasSetByUser(ViSession vi, ViConstString channelName, ViAttr attributeId) {
    ViBoolean b = VI_FALSE;
    return instanceFlag(vi, channelName, attributeId, &Instance::setByUser, &b) == 0 ? b : VI_FALSE;
}

// Unlike setByUser, this flag is never cleared by a store; only Ivi_ResetAttribute clears it.
ViBoolean Ivi_AttributeEverSetByUser(ViSession vi, ViConstString channelName, ViAttr attributeId) {
    ViBoolean b = VI_FALSE;
    return instanceFlag(vi, channelName, attributeId, &Instance::everSetByUser, &b) == 0 ? b : VI_FALSE;
}

// Reports the stored cacheValid flag; whether caching is on at all is not considered.
ViStatus Ivi_AttributeIsCached(ViSession vi, ViConstString channelName, ViAttr attributeId, ViBoolean* isCached) {
    if (isCached == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return instanceFlag(vi, channelName, attributeId, &Instance::cacheValid, isCached);
}

// Clears only the resolved instance and leaves dependents alone. An instance that was never stored
// has nothing to clear.
ViStatus Ivi_InvalidateAttribute(ViSession vi, ViConstString channelName, ViAttr attributeId) {
    return withAttribute(vi, attributeId, [&](Session& s, Attribute& a) -> ViStatus {
        std::string key;
        const ViStatus r = resolveInstance(s, a, channelName, key, nullptr);
        if (r != 0) {
            return r;
        }
        auto it = a.instances.find(key);
        if (it != a.instances.end()) {
            it->second.cacheValid = false;
        }
        return 0;
    });
}

// Takes only the data lock, not the session lock.
ViStatus Ivi_InvalidateAllAttributes(ViSession vi) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    std::lock_guard<std::mutex> lock(s->data);
    for (auto& a : s->attributes) {
        if (a.second.engineOwned) {
            continue;  // the engine's own attributes have no instrument behind them
        }
        for (auto& i : a.second.instances) {
            i.second.cacheValid = false;
        }
    }
    return 0;
}

// The target must exist when the invalidation is added. Adding the same pair again only updates
// its invalidate-all choice, so each target appears at most once.
ViStatus Ivi_AddAttributeInvalidation(ViSession vi, ViAttr attributeId, ViAttr attributeToInvalidate,
                                      ViBoolean invalidateAllChannels) {
    return withAttribute(vi, attributeId, [&](Session& s, Attribute& a) -> ViStatus {
        if (s.attributes.find(attributeToInvalidate) == s.attributes.end()) {
            return ivierrors::ERR_INVALID_ATTRIBUTE;
        }
        for (auto& inv : a.invalidations) {
            if (inv.first == attributeToInvalidate) {
                inv.second = invalidateAllChannels != VI_FALSE;
                return 0;
            }
        }
        a.invalidations.emplace_back(attributeToInvalidate, invalidateAllChannels != VI_FALSE);
        return 0;
    });
}

// Removing a pair that is not there is not an error.
ViStatus Ivi_DeleteAttributeInvalidation(ViSession vi, ViAttr attributeId, ViAttr attributeToInvalidate) {
    return withAttribute(vi, attributeId, [&](Session&, Attribute& a) -> ViStatus {
        auto& v = a.invalidations;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return p.first == attributeToInvalidate; }),
                v.end());
        return 0;
    });
}

// Only REAL64 attributes carry a compare precision; other types get a type mismatch.
ViStatus Ivi_SetAttrComparePrecision(ViSession vi, ViAttr attributeId, ViInt32 comparePrecision) {
    return withAttribute(vi, attributeId, [&](Session&, Attribute& a) -> ViStatus {
        if (a.type != IVI_VAL_REAL64) {
            return ivierrors::ERR_TYPES_DO_NOT_MATCH;
        }
        a.comparePrecision = comparePrecision;
        return 0;
    });
}

ViStatus Ivi_GetAttrComparePrecision(ViSession vi, ViAttr attributeId, ViInt32* comparePrecision) {
    if (comparePrecision == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return withAttribute(vi, attributeId, [&](Session&, Attribute& a) -> ViStatus {
        if (a.type != IVI_VAL_REAL64) {
            return ivierrors::ERR_TYPES_DO_NOT_MATCH;
        }
        *comparePrecision = a.comparePrecision;
        return 0;
    });
}

// Accepted for any attribute type, since the range-table callback does not depend on the value
// type.
ViStatus Ivi_SetAttrRangeTableCallback(ViSession vi, ViAttr attributeId, RangeTableCallbackPtr callback) {
    return setCallback(vi, attributeId, 0, IVI_CALLBACK_RANGE_TABLE, reinterpret_cast<GenericCallback>(callback));
}

// Accepts only kinds from read through range table, which are the indices of the callback array.
// The pointer is stored untyped, without any type check against the attribute.
ViStatus Ivi_SetAttrCallback(ViSession vi, ViAttr attributeId, ViInt32 callbackType, ViAddr callback) {
    if (callbackType < IVI_CALLBACK_READ || callbackType > IVI_CALLBACK_RANGE_TABLE) {
        return ivierrors::ERR_INVALID_VALUE;
    }
    return setCallback(vi, attributeId, 0, callbackType, reinterpret_cast<GenericCallback>(callback));
}

ViStatus Ivi_GetAttrCallback(ViSession vi, ViAttr attributeId, ViInt32 callbackType, ViAddr* callback) {
    if (callback == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    if (callbackType < IVI_CALLBACK_READ || callbackType > IVI_CALLBACK_RANGE_TABLE) {
        return ivierrors::ERR_INVALID_VALUE;
    }
    return withAttribute(vi, attributeId, [&](Session&, Attribute& a) -> ViStatus {
        *callback = reinterpret_cast<ViAddr>(a.callbacks[callbackType]);
        return 0;
    });
}

// Meant to be called from inside a read or coerce callback. Those run without the data lock, so
// taking it here does not block. The string waits, keyed by attribute id, until takeCallbackString
// consumes it.
ViStatus Ivi_SetValInStringCallback(ViSession vi, ViAttr attributeId, ViConstString value) {
    return withAttribute(vi, attributeId, [&](Session& s, Attribute& a) -> ViStatus {
        if (a.type != IVI_VAL_STRING) {
            return ivierrors::ERR_TYPES_DO_NOT_MATCH;
        }
        // A null string is stored as the empty string, which still counts as a value handed back.
        s.stringFromCallback[attributeId] = value != nullptr ? value : "";
        return 0;
    });
}

ViStatus Ivi_GetStoredRangeTablePtr(ViSession vi, ViAttr attributeId, IviRangeTablePtr* rangeTable) {
    if (rangeTable == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return withAttribute(vi, attributeId, [&](Session&, Attribute& a) -> ViStatus {
        *rangeTable = a.rangeTable;
        return 0;
    });
}

ViStatus Ivi_SetStoredRangeTablePtr(ViSession vi, ViAttr attributeId, IviRangeTablePtr rangeTable) {
    return withAttribute(vi, attributeId, [&](Session&, Attribute& a) -> ViStatus {
        // Stores the pointer only; the table itself is not copied, and a null pointer disables the
        // default check and coercion unless a range-table callback is set.
        a.rangeTable = rangeTable;
        return 0;
    });
}

ViStatus Ivi_GetAttributeRepCapName(ViSession vi, ViAttr attributeId, ViConstString* repCapName) {
    if (repCapName == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return withAttribute(vi, attributeId, [&](Session&, Attribute& a) -> ViStatus {
        *repCapName = a.repCapNameInPool->c_str();
        return 0;
    });
}

}  // namespace impl
}  // namespace qvivi
