// The stand-in engine's tables: the channel table and the repeated-capability tables of a
// session (coercion of names, index and Nth-name lookup, attribute restrictions), and range
// tables with the default check, coerce and compare callbacks that use them.
//
// Coercion of a name: surrounding blanks are dropped, then the name is looked up as written and
// else without regard to letter case; the table's own spelling is what comes back. An empty name
// selects the only entry of a one-entry table and is refused otherwise.
#include "platform/standins/qvivi/engine.h"
#include "standins/qvivi/qvivi_impl.gen.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace qvivi {

// Two passes: the first looks for an exact match and the second ignores letter case, so an entry
// spelled exactly as asked wins over an earlier one that matches only when case is ignored. The
// index returned is 0-based, and -1 means no match.
int NameTable::find(const std::string& name) const {
    for (size_t i = 0; i < names.size(); ++i) {
        if (*names[i] == name) {
            return static_cast<int>(i);
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (equalsNoCase(*names[i], name)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

namespace {

// Splits "a, b,c" into names. An empty list gives no names; an empty item, or a name with a
// blank inside, is a bad name.
ViStatus splitNames(ViConstString list, std::vector<std::string>& out) {
    // The output is cleared first, so a caller never keeps names from an earlier call, even when
    // this call fails.
    out.clear();
    // A null list is treated like an empty one and gives no names with success.
    const std::string text = trim(list != nullptr ? list : "");
    if (text.empty()) {
        return 0;
    }
    size_t i = 0;
    while (true) {
        const size_t comma = text.find(',', i);
        // Each item runs up to the next comma or to the end and is then trimmed. "a, b,c" gives
        // "a", "b" and "c". "a," ends with an empty item and is refused.
        const std::string name = trim(text.substr(i, comma == std::string::npos ? std::string::npos : comma - i));
        // The cast to unsigned char keeps std::isspace defined for bytes above 127. A blank left
        // inside a trimmed item, as in "a b", makes the name bad.
        if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
                return std::isspace(static_cast<unsigned char>(c)) != 0;
            })) {
            return ivierrors::ERR_BAD_CHANNEL_NAME;
        }
        out.push_back(name);
        if (comma == std::string::npos) {
            return 0;
        }
        i = comma + 1;
    }
}

// Adds names to a table (requires the data lock); nothing is added when one is a duplicate.
ViStatus addNames(Session& s, NameTable& table, ViConstString list) {
    // Every name is checked before any is added, so on a bad or duplicate name the table is left
    // exactly as it was.
    std::vector<std::string> names;
    const ViStatus r = splitNames(list, names);
    if (r != 0) {
        return r;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        // Duplicates are found without regard to case, both against the table (through find's
        // second pass) and against earlier items of the same list. "A,a" is refused, and so is "a"
        // when "A" is already stored.
        bool duplicate = table.find(names[i]) >= 0;
        for (size_t j = 0; j < i && !duplicate; ++j) {
            duplicate = equalsNoCase(names[i], names[j]);
        }
        if (duplicate) {
            return ivierrors::ERR_DUPLICATE_CHANNEL_STRING;
        }
    }
    for (const auto& n : names) {
        // The table keeps the session's pooled pointer for each name. The coercion and Nth-name
        // calls hand out that string's c_str().
        table.names.push_back(s.pool(n));
    }
    return 0;
}

// Coerces a name against a table (requires the data lock).
ViStatus coerce(const NameTable& table, ViConstString name, ViStatus unknownCode, const std::string** out) {
    // A null name is treated as empty. The unknownCode passed in lets channel and
    // repeated-capability callers report their own error for an unknown name.
    const std::string wanted = trim(name != nullptr ? name : "");
    int index;
    if (wanted.empty()) {
        // An empty name with zero entries is refused with the same error as with two or more
        // entries.
        if (table.names.size() != 1) {
            return ivierrors::ERR_CHANNEL_NAME_REQUIRED;
        }
        index = 0;
    } else {
        index = table.find(wanted);
        if (index < 0) {
            return unknownCode;
        }
    }
    *out = table.names[static_cast<size_t>(index)];
    return 0;
}

// The count is written only when the attribute is registered. It goes into the instance keyed "",
// which is the key resolveInstance gives non-repeated attributes, and that instance's cache is
// marked valid.
void updateChannelCount(Session& s) {
    auto it = s.attributes.find(IVI_ATTR_CHANNEL_COUNT);
    if (it != s.attributes.end()) {
        Instance& i = it->second.instances[""];
        i.value.i32 = static_cast<ViInt32>(s.channels.names.size());
        i.cacheValid = true;
    }
}

// The data lock is held for the whole call of f, which meets the "requires the data lock" rule of
// the helpers above. std::mutex is not recursive, so f must not call anything that takes the lock
// again, such as attributeRangeTable.
template <class F>
ViStatus withSession(ViSession vi, F f) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    std::lock_guard<std::mutex> lock(s->data);
    return f(*s);
}

// The table name is matched exactly as given, with no trimming or case folding, unlike the
// identifiers inside a table.
ViStatus findRepCap(Session& s, ViConstString repCapName, NameTable** table) {
    if (repCapName == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    auto it = s.repCaps.find(repCapName);
    if (it == s.repCaps.end()) {
        return ivierrors::ERR_UNKNOWN_REPCAP_TABLE;
    }
    *table = &it->second;
    return 0;
}

// The table an attribute is repeated over (requires the data lock); null when it is not repeated.
const NameTable* tableOf(Session& s, const Attribute& a) {
    // The multi-channel flag takes priority, so an attribute with both the flag and a
    // repeated-capability name is resolved against the channel table. Null also comes back when
    // the named table has not been built.
    if ((a.flags & IVI_VAL_MULTI_CHANNEL) != 0) {
        return &s.channels;
    }
    if (a.repCap.empty()) {
        return nullptr;
    }
    auto it = s.repCaps.find(a.repCap);
    return it == s.repCaps.end() ? nullptr : &it->second;
}

// All names are coerced before the attribute changes, so any bad name leaves its earlier
// restriction in place. An empty list gives an empty allowed set with restricted set true, after
// which resolveInstance refuses every instance.
ViStatus restrict(Session& s, Attribute& a, ViConstString list) {
    const NameTable* table = tableOf(s, a);
    if (table == nullptr) {
        return ivierrors::ERR_CHANNEL_NAME_NOT_ALLOWED;
    }
    std::vector<std::string> names;
    ViStatus r = splitNames(list, names);
    if (r != 0) {
        return r;
    }
    std::set<std::string> allowed;
    for (const auto& n : names) {
        const std::string* coerced = nullptr;
        r = coerce(*table, n.c_str(), a.repCap.empty() ? ivierrors::ERR_UNKNOWN_CHANNEL_NAME
                                                       : ivierrors::ERR_UNKNOWN_REPCAP_NAME, &coerced);
        if (r != 0) {
            return r;
        }
        // The table's own spelling is stored, so the membership test in resolveInstance compares
        // coerced names with coerced names.
        allowed.insert(*coerced);
    }
    a.restricted = true;
    a.allowedInstances = std::move(allowed);
    return 0;
}

// --- Range tables ----------------------------------------------------------------------------
constexpr ViInt32 kMaxRangeTableEntries = 100000;

// n counts the entries before the first end marker. A table of a type outside the
// discrete-to-coerced range, or with no marker within kMaxRangeTableEntries entries, is invalid.
ViStatus countEntries(IviRangeTablePtr table, ViInt32& n) {
    if (table == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    if (table->rangeValues == nullptr || table->type < IVI_VAL_DISCRETE || table->type > IVI_VAL_COERCED) {
        return ivierrors::ERR_INVALID_RANGE_TABLE;
    }
    for (n = 0; n < kMaxRangeTableEntries; ++n) {
        if (table->rangeValues[n].cmdString == IVI_RANGE_TABLE_END_STRING) {
            return 0;
        }
    }
    return ivierrors::ERR_INVALID_RANGE_TABLE;
}

// The entry a value falls in; -1 when none.
ViStatus entryOf(IviRangeTablePtr table, ViReal64 v, ViInt32& index) {
    ViInt32 n = 0;
    const ViStatus r = countEntries(table, n);
    if (r != 0) {
        return r;
    }
    index = -1;
    // The first matching entry wins. Discrete tables need exact equality, and the other types test
    // min <= v <= max inclusively. With entries [0,10] and [10,20], v = 10 gives index 0.
    for (ViInt32 i = 0; i < n && index < 0; ++i) {
        const IviRangeTableEntry& e = table->rangeValues[i];
        const bool inside = table->type == IVI_VAL_DISCRETE ? v == e.discreteOrMinValue
                                                            : (v >= e.discreteOrMinValue && v <= e.maxValue);
        if (inside) {
            index = i;
        }
    }
    return 0;
}

// No lock is taken here because attributeRangeTable locks for itself. An attribute with no range
// table accepts every value, and a value outside every entry gives ERR_INVALID_VALUE.
ViStatus defaultCheck(ViSession vi, ViConstString channelName, ViAttr id, ViReal64 v) {
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    IviRangeTablePtr table = nullptr;
    ViStatus r = attributeRangeTable(*s, channelName, id, &table);
    if (r != 0 || table == nullptr) {
        return r;
    }
    ViInt32 index = -1;
    r = entryOf(table, v, index);
    return r != 0 ? r : (index < 0 ? ivierrors::ERR_INVALID_VALUE : 0);
}

ViStatus defaultCoerce(ViSession vi, ViConstString channelName, ViAttr id, ViReal64 v, ViReal64& coerced) {
    // Preset so the caller gets the input back unchanged when there is no table, when the table is
    // not of the coerced type, or on an error.
    coerced = v;
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    IviRangeTablePtr table = nullptr;
    ViStatus r = attributeRangeTable(*s, channelName, id, &table);
    if (r != 0 || table == nullptr || table->type != IVI_VAL_COERCED) {
        return r;
    }
    ViInt32 index = -1;
    r = entryOf(table, v, index);
    if (r != 0) {
        return r;
    }
    if (index < 0) {
        return ivierrors::ERR_INVALID_VALUE;
    }
    // With a coerced entry [0,10] mapped to 5, v = 3 comes back as 5.
    coerced = table->rangeValues[index].coercedValue;
    return 0;
}

template <class T>
ViStatus minMax(ViSession vi, ViConstString channelName, ViAttr id, T* minValue, T* maxValue, ViBoolean* hasMin,
                ViBoolean* hasMax) {
    // Outputs are checked before the session, so a null output is reported even for a bad handle.
    if (minValue == nullptr || maxValue == nullptr || hasMin == nullptr || hasMax == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    IviRangeTablePtr table = nullptr;
    ViStatus r = attributeRangeTable(*s, channelName, id, &table);
    if (r != 0) {
        return r;
    }
    *hasMin = VI_FALSE;
    *hasMax = VI_FALSE;
    if (table == nullptr) {
        return 0;
    }
    ViInt32 n = 0;
    r = countEntries(table, n);
    if (r != 0) {
        return r;
    }
    if (n == 0) {
        return 0;
    }
    ViReal64 lo = table->rangeValues[0].discreteOrMinValue;
    // Discrete entries have only one value each, so that value counts for both ends. Entries {1,
    // 5, 3} give lo 1 and hi 5.
    ViReal64 hi = table->type == IVI_VAL_DISCRETE ? lo : table->rangeValues[0].maxValue;
    for (ViInt32 i = 1; i < n; ++i) {
        const IviRangeTableEntry& e = table->rangeValues[i];
        lo = std::min(lo, e.discreteOrMinValue);
        hi = std::max(hi, table->type == IVI_VAL_DISCRETE ? e.discreteOrMinValue : e.maxValue);
    }
    *minValue = static_cast<T>(lo);
    *maxValue = static_cast<T>(hi);
    *hasMin = table->hasMin;
    *hasMax = table->hasMax;
    return 0;
}

}  // namespace

// For a non-repeated attribute the key is "" and only a blank name is accepted. For a repeated one
// the key is the table's spelling of the coerced name. The restriction is checked only after
// coercion, so an unknown name reports the unknown-name error rather than the restriction error.
ViStatus resolveInstance(Session& s, const Attribute& a, ViConstString name, std::string& key,
                         const std::string** tableName) {
    const NameTable* table = tableOf(s, a);
    if (table == nullptr) {
        if (!a.repCap.empty()) {
            return ivierrors::ERR_UNKNOWN_REPCAP_TABLE;  // its table is gone
        }
        if (name != nullptr && !trim(name).empty()) {
            return ivierrors::ERR_CHANNEL_NAME_NOT_ALLOWED;
        }
        key.clear();
        if (tableName != nullptr) {
            *tableName = nullptr;
        }
        return 0;
    }
    const std::string* coerced = nullptr;
    const ViStatus r = coerce(*table, name, a.repCap.empty() ? ivierrors::ERR_UNKNOWN_CHANNEL_NAME
                                                             : ivierrors::ERR_UNKNOWN_REPCAP_NAME, &coerced);
    if (r != 0) {
        return r;
    }
    if (a.restricted && a.allowedInstances.count(*coerced) == 0) {
        return ivierrors::ERR_ATTRIBUTE_NOT_VALID_FOR_CHANNEL;
    }
    key = *coerced;
    if (tableName != nullptr) {
        *tableName = coerced;
    }
    return 0;
}

// The lock is held only to read the callback and the static table. The callback runs after the
// lock is released, so it can call back into functions that take the lock without deadlocking.
ViStatus attributeRangeTable(Session& s, ViConstString channelName, ViAttr id, IviRangeTablePtr* table) {
    RangeTableCallbackPtr callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.data);
        auto it = s.attributes.find(id);
        if (it == s.attributes.end()) {
            return ivierrors::ERR_INVALID_ATTRIBUTE;
        }
        // The static table is written to *table first, so a callback sees it and may replace it.
        callback = reinterpret_cast<RangeTableCallbackPtr>(it->second.callbacks[IVI_CALLBACK_RANGE_TABLE]);
        *table = it->second.rangeTable;
    }
    return callback != nullptr ? callback(s.handle, channelName, id, table) : 0;
}

namespace impl {

// The new table is built apart and replaces the whole channel table only on success, which drops
// every earlier name. An empty list leaves no channels and a channel count of 0.
ViStatus Ivi_BuildChannelTable(ViSession vi, ViConstString defaultChannelList, ViBoolean allowUnknownChannels,
                               ViAddr reserved) {
    (void)allowUnknownChannels;
    (void)reserved;
    return withSession(vi, [&](Session& s) -> ViStatus {
        NameTable table;
        const ViStatus r = addNames(s, table, defaultChannelList);
        if (r != 0) {
            return r;
        }
        s.channels = std::move(table);
        updateChannelCount(s);
        return 0;
    });
}

ViStatus Ivi_AddToChannelTable(ViSession vi, ViConstString channelsToAdd) {
    return withSession(vi, [&](Session& s) -> ViStatus {
        // The count is refreshed even when adding fails, which is harmless because addNames leaves
        // the table unchanged on error.
        const ViStatus r = addNames(s, s.channels, channelsToAdd);
        updateChannelCount(s);
        return r;
    });
}

ViStatus Ivi_CoerceChannelName(ViSession vi, ViConstString channelName, ViConstString* coercedChannelName) {
    if (coercedChannelName == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return withSession(vi, [&](Session& s) -> ViStatus {
        const std::string* coerced = nullptr;
        const ViStatus r = coerce(s.channels, channelName, ivierrors::ERR_UNKNOWN_CHANNEL_NAME, &coerced);
        if (r == 0) {
            *coercedChannelName = coerced->c_str();
        }
        return r;
    });
}

// The index is 1-based. Looking up the coerced spelling always hits find's exact pass. With
// channels "A,B", the name " b " is trimmed, matched to "B" without regard to case, and gives 2.
ViStatus Ivi_GetChannelIndex(ViSession vi, ViConstString channelName, ViInt32* index) {
    if (index == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return withSession(vi, [&](Session& s) -> ViStatus {
        const std::string* coerced = nullptr;
        const ViStatus r = coerce(s.channels, channelName, ivierrors::ERR_UNKNOWN_CHANNEL_NAME, &coerced);
        if (r == 0) {
            *index = s.channels.find(*coerced) + 1;
        }
        return r;
    });
}

// Index 1 is the first name; past the last one the name is null.
ViStatus Ivi_GetNthChannelString(ViSession vi, ViInt32 index, ViConstString* channelString) {
    if (channelString == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return withSession(vi, [&](Session& s) -> ViStatus {
        // index < 1 is tested first, so a negative index is never converted to size_t and wrapped.
        // Both 0 and one past the last name give a null name and ERR_INVALID_VALUE.
        if (index < 1 || static_cast<size_t>(index) > s.channels.names.size()) {
            *channelString = nullptr;
            return ivierrors::ERR_INVALID_VALUE;
        }
        *channelString = s.channels.names[static_cast<size_t>(index) - 1]->c_str();
        return 0;
    });
}

ViStatus Ivi_GetUserChannelName(ViSession vi, ViConstString coercedChannelName, ViConstString* userChannelName) {
    // Coercion already returns the table's own spelling, so the same call serves here.
    return Ivi_CoerceChannelName(vi, coercedChannelName, userChannelName);
}

ViStatus Ivi_RestrictAttrToChannels(ViSession vi, ViAttr attributeId, ViConstString channels) {
    return withSession(vi, [&](Session& s) -> ViStatus {
        auto it = s.attributes.find(attributeId);
        if (it == s.attributes.end()) {
            return ivierrors::ERR_INVALID_ATTRIBUTE;
        }
        // Only multi-channel attributes can be restricted here. Attributes over other repeated
        // capabilities use Ivi_RestrictAttrToInstances.
        if ((it->second.flags & IVI_VAL_MULTI_CHANNEL) == 0) {
            return ivierrors::ERR_CHANNEL_NAME_NOT_ALLOWED;
        }
        return restrict(s, it->second, channels);
    });
}

ViStatus Ivi_ValidateAttrForChannel(ViSession vi, ViConstString channelName, ViAttr attributeId) {
    return withSession(vi, [&](Session& s) -> ViStatus {
        auto it = s.attributes.find(attributeId);
        if (it == s.attributes.end()) {
            return ivierrors::ERR_INVALID_ATTRIBUTE;
        }
        // Attributes over other repeated capabilities are refused. A non-repeated attribute passes
        // only with a blank channel name.
        if (!it->second.repCap.empty()) {
            return ivierrors::ERR_CHANNEL_NAME_NOT_ALLOWED;
        }
        std::string key;
        return resolveInstance(s, it->second, channelName, key, nullptr);
    });
}

ViStatus Ivi_BuildRepCapTable(ViSession vi, ViConstString repCapName, ViConstString repCapIdentifiers) {
    // The null check comes before the lock. An existing table of the same name is replaced, and
    // only when all identifiers are valid.
    if (repCapName == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return withSession(vi, [&](Session& s) -> ViStatus {
        NameTable table;
        const ViStatus r = addNames(s, table, repCapIdentifiers);
        if (r != 0) {
            return r;
        }
        s.repCaps[repCapName] = std::move(table);
        return 0;
    });
}

ViStatus Ivi_AddToRepCapTable(ViSession vi, ViConstString repCapName, ViConstString repCapIdentifiers) {
    return withSession(vi, [&](Session& s) -> ViStatus {
        NameTable* table = nullptr;
        // The table must already exist, unlike Ivi_BuildRepCapTable, which creates it.
        const ViStatus r = findRepCap(s, repCapName, &table);
        return r != 0 ? r : addNames(s, *table, repCapIdentifiers);
    });
}

ViStatus Ivi_CoerceRepCapName(ViSession vi, ViConstString repCapName, ViConstString repCapIdentifier,
                              ViConstString* coercedRepCapIdentifier) {
    if (coercedRepCapIdentifier == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return withSession(vi, [&](Session& s) -> ViStatus {
        NameTable* table = nullptr;
        ViStatus r = findRepCap(s, repCapName, &table);
        if (r != 0) {
            return r;
        }
        const std::string* coerced = nullptr;
        // Unknown identifiers give ERR_UNKNOWN_REPCAP_NAME, and the returned pointer is the pooled
        // table spelling.
        r = coerce(*table, repCapIdentifier, ivierrors::ERR_UNKNOWN_REPCAP_NAME, &coerced);
        if (r == 0) {
            *coercedRepCapIdentifier = coerced->c_str();
        }
        return r;
    });
}

ViStatus Ivi_GetNthRepCapName(ViSession vi, ViConstString repCapName, ViInt32 index, ViConstString* repCapIdentifier) {
    if (repCapIdentifier == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return withSession(vi, [&](Session& s) -> ViStatus {
        NameTable* table = nullptr;
        // The table is looked up first, so an unknown table name is reported ahead of a bad index.
        // The index rules match Ivi_GetNthChannelString.
        const ViStatus r = findRepCap(s, repCapName, &table);
        if (r != 0) {
            return r;
        }
        if (index < 1 || static_cast<size_t>(index) > table->names.size()) {
            *repCapIdentifier = nullptr;
            return ivierrors::ERR_INVALID_VALUE;
        }
        *repCapIdentifier = table->names[static_cast<size_t>(index) - 1]->c_str();
        return 0;
    });
}

ViStatus Ivi_GetRepCapIndex(ViSession vi, ViConstString repCapName, ViConstString repCapIdentifier, ViInt32* index) {
    if (index == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    return withSession(vi, [&](Session& s) -> ViStatus {
        NameTable* table = nullptr;
        ViStatus r = findRepCap(s, repCapName, &table);
        if (r != 0) {
            return r;
        }
        const std::string* coerced = nullptr;
        r = coerce(*table, repCapIdentifier, ivierrors::ERR_UNKNOWN_REPCAP_NAME, &coerced);
        if (r == 0) {
            *index = table->find(*coerced) + 1;
        }
        return r;
    });
}

ViStatus Ivi_ValidateAttrForRepCapName(ViSession vi, ViConstString repCapIdentifier, ViAttr attributeId) {
    return withSession(vi, [&](Session& s) -> ViStatus {
        auto it = s.attributes.find(attributeId);
        if (it == s.attributes.end()) {
            return ivierrors::ERR_INVALID_ATTRIBUTE;
        }
        // The attribute needs a repeated-capability name. If it also carries the multi-channel
        // flag, tableOf resolves the identifier against the channel table.
        if (it->second.repCap.empty()) {
            return ivierrors::ERR_CHANNEL_NAME_NOT_ALLOWED;
        }
        std::string key;
        return resolveInstance(s, it->second, repCapIdentifier, key, nullptr);
    });
}

ViStatus Ivi_RestrictAttrToInstances(ViSession vi, ViAttr attributeId, ViConstString repCapIdentifiers) {
    return withSession(vi, [&](Session& s) -> ViStatus {
        auto it = s.attributes.find(attributeId);
        if (it == s.attributes.end()) {
            return ivierrors::ERR_INVALID_ATTRIBUTE;
        }
        if (it->second.repCap.empty()) {
            return ivierrors::ERR_CHANNEL_NAME_NOT_ALLOWED;
        }
        // As in validation, an attribute that also has the multi-channel flag is restricted
        // against the channel table.
        return restrict(s, it->second, repCapIdentifiers);
    });
}

ViStatus Ivi_GetAttrRangeTable(ViSession vi, ViConstString channelName, ViAttr attributeId,
                               IviRangeTablePtr* rangeTable) {
    if (rangeTable == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    // This call is not wrapped in withSession because attributeRangeTable takes the data lock
    // itself.
    SessionPtr s = findSession(vi);
    return s ? attributeRangeTable(*s, channelName, attributeId, rangeTable) : ivierrors::ERR_INVALID_SESSION_HANDLE;
}

ViStatus Ivi_GetAttrMinMaxViInt32(ViSession vi, ViConstString channelName, ViAttr attributeId, ViInt32* minValue,
                                  ViInt32* maxValue, ViBoolean* hasMin, ViBoolean* hasMax) {
    // The range arithmetic is done in ViReal64 and then converted to the caller's type.
    return minMax(vi, channelName, attributeId, minValue, maxValue, hasMin, hasMax);
}

ViStatus Ivi_GetAttrMinMaxViInt64(ViSession vi, ViConstString channelName, ViAttr attributeId, ViInt64* minValue,
                                  ViInt64* maxValue, ViBoolean* hasMin, ViBoolean* hasMax) {
    return minMax(vi, channelName, attributeId, minValue, maxValue, hasMin, hasMax);
}

ViStatus Ivi_GetAttrMinMaxViReal64(ViSession vi, ViConstString channelName, ViAttr attributeId, ViReal64* minValue,
                                   ViReal64* maxValue, ViBoolean* hasMin, ViBoolean* hasMax) {
    return minMax(vi, channelName, attributeId, minValue, maxValue, hasMin, hasMax);
}

ViStatus Ivi_DefaultCheckCallbackViInt32(ViSession vi, ViConstString channelName, ViAttr attributeId, ViInt32 value) {
    // A ViInt32 always converts exactly to ViReal64.
    return defaultCheck(vi, channelName, attributeId, value);
}

ViStatus Ivi_DefaultCheckCallbackViInt64(ViSession vi, ViConstString channelName, ViAttr attributeId, ViInt64 value) {
    // Values beyond 2^53 in magnitude can round when converted, so the range test may see a
    // slightly different number.
    return defaultCheck(vi, channelName, attributeId, static_cast<ViReal64>(value));
}

ViStatus Ivi_DefaultCheckCallbackViReal64(ViSession vi, ViConstString channelName, ViAttr attributeId,
                                          ViReal64 value) {
    return defaultCheck(vi, channelName, attributeId, value);
}

ViStatus Ivi_DefaultCoerceCallbackViInt32(ViSession vi, ViConstString channelName, ViAttr attributeId, ViInt32 value,
                                          ViInt32* coercedValue) {
    if (coercedValue == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    ViReal64 c = value;
    const ViStatus r = defaultCoerce(vi, channelName, attributeId, value, c);
    // The result is written only when the status is not negative. A coerced value such as 2.7 is
    // truncated to 2 for integer types.
    if (r >= 0) {
        *coercedValue = static_cast<ViInt32>(c);
    }
    return r;
}

ViStatus Ivi_DefaultCoerceCallbackViInt64(ViSession vi, ViConstString channelName, ViAttr attributeId, ViInt64 value,
                                          ViInt64* coercedValue) {
    if (coercedValue == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    ViReal64 c = static_cast<ViReal64>(value);
    // The coerced ViReal64 is truncated toward zero on the way back, and large magnitudes may
    // already have rounded on the way in.
    const ViStatus r = defaultCoerce(vi, channelName, attributeId, static_cast<ViReal64>(value), c);
    if (r >= 0) {
        *coercedValue = static_cast<ViInt64>(c);
    }
    return r;
}

ViStatus Ivi_DefaultCoerceCallbackViReal64(ViSession vi, ViConstString channelName, ViAttr attributeId,
                                           ViReal64 value, ViReal64* coercedValue) {
    if (coercedValue == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    ViReal64 c = value;
    const ViStatus r = defaultCoerce(vi, channelName, attributeId, value, c);
    if (r >= 0) {
        *coercedValue = c;
    }
    return r;
}

ViStatus Ivi_DefaultCompareCallbackViReal64(ViSession vi, ViConstString channelName, ViAttr attributeId,
                                            ViReal64 coercedNewValue, ViReal64 cacheValue, ViInt32* result) {
    (void)channelName;
    ViInt32 precision = 0;
    SessionPtr s = findSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    {
        // Only the precision is read under the lock, and the comparison runs after it is released.
        std::lock_guard<std::mutex> lock(s->data);
        auto it = s->attributes.find(attributeId);
        if (it == s->attributes.end()) {
            return ivierrors::ERR_INVALID_ATTRIBUTE;
        }
        precision = it->second.comparePrecision;
    }
    return Ivi_CompareWithPrecision(precision, coercedNewValue, cacheValue, result);
}

ViStatus Ivi_DefaultCoerceCallbackViBoolean(ViSession vi, ViConstString channelName, ViAttr attributeId,
                                            ViBoolean value, ViBoolean* coercedValue) {
    (void)vi;
    (void)channelName;
    (void)attributeId;
    // The session, channel and attribute are ignored, and the coercion depends on the value alone.
    return Ivi_CoerceBoolean(value, coercedValue);
}

ViStatus Ivi_ValidateRangeTable(IviRangeTablePtr rangeTable) {
    ViInt32 n = 0;
    // The count is computed only to validate the table and is then discarded.
    return countEntries(rangeTable, n);
}

ViStatus Ivi_GetRangeTableNumEntries(IviRangeTablePtr rangeTable, ViInt32* numEntries) {
    if (numEntries == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    ViInt32 n = 0;
    // The count excludes the end marker, and the output is written only on success.
    const ViStatus r = countEntries(rangeTable, n);
    if (r == 0) {
        *numEntries = n;
    }
    return r;
}

}  // namespace impl
}  // namespace qvivi
