// The simulated source-measure unit: the driver functions it models (the table's "sim" rows).
#include "standins/qvtavrel_64/qvtavrel_impl.gen.h"

#include "qvtavrelSharedSource/qvtavrelerrors.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <dlfcn.h>

namespace qvtavrelsim {
namespace {

// Resistance in ohms that read() puts across each channel of a new session, as volts = amperes ×
// load; every session keeps its own copy in loads, one entry per channel.
constexpr double kDefaultLoad = 1000.0;
// Default current and voltage limits, used both when addAttributes registers the attributes and
// when resetSettings restores them, so the two stay in step.
constexpr double kDefaultCurrentLimit = 0.01;
constexpr double kDefaultVoltageLimit = 10.0;
// Bytes per flash sector; EraseFlashEEPROMSector clears whole aligned sectors of this size.
constexpr ViInt32 kFlashSectorSize = 4096;
// Default value of the model-string attribute registered in addAttributes.
const char* const kModel = "TAVREL-4163";
// Channel list used when the caller gives a null or empty one, and always by InitWithOptions; it
// splits into two channels.
const char* const kDefaultChannels = "0,1";

// Looks the handle up among registered sessions; on a miss it returns null and leaves the failure
// from fail in status, otherwise status is 0. Most entry points start here, so an unknown handle
// fails before any engine call.
SessionPtr sessionOf(ViSession vi, ViStatus& status) {
    SessionPtr s = findSession(vi);
    status = s ? 0 : fail(vi, ivierrors::ERR_INVALID_SESSION_HANDLE, "Not a session of the simulated driver.");
    return s;
}

// Precondition: index is below s.channels.size(); callers pass indexes from parseChannels or from
// loops bounded by the channel count, and nothing here checks it.
const char* channelOf(const Session& s, size_t index) { return s.channels[index].c_str(); }

// Every channel the string names, with the session; status on failure.
struct Channels {
    // Null when the handle is unknown; then status holds the failure and indexes stays empty.
    SessionPtr session;
    std::vector<size_t> indexes;
    // 0 until the session lookup or the channel parsing fails.
    ViStatus status = 0;
};

// Resolves the session first and parses the channel string only if that succeeded, so an unknown
// handle is reported rather than a parse error.
Channels channels(ViSession vi, ViConstString channelName) {
    Channels c;
    c.session = sessionOf(vi, c.status);
    if (c.status == 0) {
        c.status = parseChannels(*c.session, channelName, c.indexes);
    }
    return c;
}

// The value is formatted with std::to_string of a double, so an integer argument such as an enum
// value 3 appears as "3.000000" in the message.
ViStatus invalidValue(ViSession vi, const char* what, double value) {
    return fail(vi, ivierrors::ERR_INVALID_VALUE,
                std::string(what) + " " + std::to_string(value) + " is outside the instrument's range.");
}

// Non-negative statuses, warnings included, pass through unchanged; only negative ones are wrapped
// in a failure that names what was being done.
ViStatus engineStatus(ViSession vi, ViStatus status, const char* what) {
    return status < 0 ? fail(vi, status, std::string("The engine refused ") + what + ".") : status;
}

// Sets a per-channel attribute on every channel named, through `set(channel)`.
template <class Set>
ViStatus setOnChannels(ViSession vi, ViConstString channelName, Set set) {
    Channels c = channels(vi, channelName);
    // Channels are set in the order named and the first refusal stops the rest, leaving the
    // earlier channels already changed; if resolution failed there are no indexes and nothing is
    // touched.
    for (size_t i : c.indexes) {
        if (c.status < 0) {
            break;
        }
        // A positive warning from one channel does not stop the loop, but the next channel's
        // status overwrites it, so only the last channel's warning is returned.
        c.status = engineStatus(vi, set(channelOf(*c.session, i)), "the setting");
    }
    return c.status;
}

// The lambda captures by reference, which holds because setOnChannels calls it only before
// returning.
ViStatus setReal(ViSession vi, ViConstString channelName, ViAttr id, ViReal64 value) {
    return setOnChannels(vi, channelName,
                         [&](const char* ch) { return engine()->Ivi_SetAttributeViReal64(vi, ch, id, 0, value); });
}

ViStatus setInt32(ViSession vi, ViConstString channelName, ViAttr id, ViInt32 value) {
    return setOnChannels(vi, channelName,
                         [&](const char* ch) { return engine()->Ivi_SetAttributeViInt32(vi, ch, id, 0, value); });
}

// What one channel measures now.
struct Reading {
    double volts = 0.0;
    double amperes = 0.0;
    bool inCompliance = false;
};

// Builds a reading from the channel's attributes rather than from stored samples: output state,
// function, both levels and both limits are fetched, then the load model is applied. A failed
// fetch returns before r is touched.
ViStatus read(Session& s, size_t index, Reading& r) {
    const Engine* e = engine();
    const char* ch = channelOf(s, index);
    ViBoolean enabled = VI_FALSE;
    ViInt32 function = QVTAVREL_VAL_DC_VOLTAGE;
    ViReal64 vLevel = 0, iLevel = 0, vLimit = 0, iLimit = 0;
    // Each fetch runs only if the one before it succeeded, so st carries the first failure.
    ViStatus st = e->Ivi_GetAttributeViBoolean(s.vi, ch, QVTAVREL_ATTR_OUTPUT_ENABLED, 0, &enabled);
    if (st >= 0) st = e->Ivi_GetAttributeViInt32(s.vi, ch, QVTAVREL_ATTR_OUTPUT_FUNCTION, 0, &function);
    if (st >= 0) st = e->Ivi_GetAttributeViReal64(s.vi, ch, QVTAVREL_ATTR_VOLTAGE_LEVEL, 0, &vLevel);
    if (st >= 0) st = e->Ivi_GetAttributeViReal64(s.vi, ch, QVTAVREL_ATTR_CURRENT_LEVEL, 0, &iLevel);
    if (st >= 0) st = e->Ivi_GetAttributeViReal64(s.vi, ch, QVTAVREL_ATTR_VOLTAGE_LIMIT, 0, &vLimit);
    if (st >= 0) st = e->Ivi_GetAttributeViReal64(s.vi, ch, QVTAVREL_ATTR_CURRENT_LIMIT, 0, &iLimit);
    if (st < 0) {
        return engineStatus(s.vi, st, "a reading");
    }
    // The load is read under the session mutex because loads is per-session state kept outside the
    // engine.
    double load;
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        load = s.loads[index];
    }
    r = Reading();
    // A disabled output reads as zero volts, zero amperes and not in compliance.
    if (enabled == VI_FALSE) {
        return 0;
    }
    // Current sourcing: the set current drives the load and, if the voltage passes the limit, the
    // voltage is clamped with its sign kept and the current recomputed. Example: 0.02 A into 1000
    // Ω gives 20 V; with a 10 V limit the reading becomes 10 V, 0.01 A, in compliance.
    if (function == QVTAVREL_VAL_DC_CURRENT) {
        r.amperes = iLevel;
        r.volts = iLevel * load;
        if (std::fabs(r.volts) > vLimit) {
            r.volts = std::copysign(vLimit, r.volts);
            r.amperes = r.volts / load;
            r.inCompliance = true;
        }
    } else {
        // Voltage sourcing, taken for any function other than DC current. Example: 20 V across
        // 1000 Ω wants 0.02 A; with the 0.01 A limit it reads 0.01 A, 10 V, in compliance, while 5
        // V gives 0.005 A and no compliance.
        r.volts = vLevel;
        r.amperes = vLevel / load;
        if (std::fabs(r.amperes) > iLimit) {
            r.amperes = std::copysign(iLimit, r.amperes);
            r.volts = r.amperes * load;
            r.inCompliance = true;
        }
    }
    return 0;
}

// Fills the k-th element of each non-null array for the k-th channel in the order named, so arrays
// must hold one element per channel. A failing read still writes a zero reading at its position,
// then ends the loop, leaving later elements as they were.
ViStatus measureAll(ViSession vi, ViConstString channelName, ViReal64* volts, ViReal64* amperes,
                    ViBoolean* compliance) {
    Channels c = channels(vi, channelName);
    for (size_t k = 0; k < c.indexes.size() && c.status >= 0; ++k) {
        Reading r;
        c.status = read(*c.session, c.indexes[k], r);
        if (volts != nullptr) volts[k] = r.volts;
        if (amperes != nullptr) amperes[k] = r.amperes;
        if (compliance != nullptr) compliance[k] = r.inCompliance ? VI_TRUE : VI_FALSE;
    }
    return c.status;
}

// One channel, as functions on a single channel need it.
ViStatus singleChannel(ViSession vi, ViConstString channelName, Channels& c) {
    // Overwrites c entirely; the count check applies only after lookup and parsing succeeded, so
    // for example "0,1" fails here with a count of 2.
    c = channels(vi, channelName);
    if (c.status >= 0 && c.indexes.size() != 1) {
        c.status = fail(vi, qvtavrelerrors::ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL,
                        "The function measures one channel; \"" +
                            std::string(channelName == nullptr ? "" : channelName) + "\" names " +
                            std::to_string(c.indexes.size()) + ".");
    }
    return c.status;
}

// Copies a text by the IVI buffer rule: size 0 asks for the size needed; a short buffer gets what
// fits and the size needed as a warning.
ViStatus copyText(ViSession vi, const std::string& text, ViInt32 size, ViChar* buffer) {
    // Example with "abc": needed is 4; size 0 returns 4; size 2 writes "a" and returns 4 as a
    // positive warning; size 4 or more writes all of it and returns 0.
    const ViInt32 needed = static_cast<ViInt32>(text.size() + 1);
    if (size == 0) {
        return needed;
    }
    if (size < 0) {
        return fail(vi, ivierrors::ERR_INVALID_PARAMETER, "A negative buffer size.");
    }
    // A null buffer with a positive size is accepted and returns 0 without writing.
    if (buffer == nullptr) {
        return 0;
    }
    // size is at least 1 here, so size - 1 cannot wrap and the terminator always fits.
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return needed > size ? needed : 0;
}

// Fixed-size copy for outputs whose buffer size is set by the function rather than the caller; it
// writes at most size - 1 characters plus a terminator and ignores a null buffer. size must be at
// least 1.
void copyFixed(const std::string& text, ViChar* buffer, size_t size) {
    if (buffer != nullptr) {
        const size_t n = std::min(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
}

// The host run-time's handle resize, from the run-time module in the root's system folder.
using ResizeFunction = int32_t (*)(unsigned char**, size_t);
// The static lambda runs once, on first use, with thread-safe initialization; a missing module or
// symbol is cached as null, so every later fillHandle with a handle fails with
// function-not-supported.
ResizeFunction hostResize() {
    static const ResizeFunction resize = []() -> ResizeFunction {
        void* module = loadSystemModule("libgvrt.so");
        return module == nullptr ? nullptr : reinterpret_cast<ResizeFunction>(::dlsym(module, "GvHandleResizeZeroed"));
    }();
    return resize;
}

// Makes a host array of `count` elements of `elementSize` bytes, elements from `offset`.
ViStatus fillHandle(ViSession vi, unsigned char** handle, const void* elements, int32_t count, size_t elementSize,
                    size_t offset) {
    // A null handle asks for nothing and succeeds without touching the host run-time.
    if (handle == nullptr) {
        return 0;
    }
    const ResizeFunction resize = hostResize();
    if (resize == nullptr) {
        return fail(vi, ivierrors::ERR_FUNCTION_NOT_SUPPORTED, "No host run-time to resize the array handle.");
    }
    // Bytes needed are offset plus count elements; example: DiscoverCurrentRanges' 7 doubles at
    // offset 8 need 8 + 56 = 64 bytes.
    if (resize(handle, offset + elementSize * static_cast<size_t>(count)) != 0) {
        return fail(vi, ivierrors::ERR_OUT_OF_MEMORY, "The host run-time could not resize the array handle.");
    }
    // The element count is stored as a 32-bit integer at the start of the block; any bytes between
    // it and offset keep what the resize call left there.
    std::memcpy(*handle, &count, sizeof count);
    // With count 0 no element is copied, so elements may be null, as with an empty instruction
    // vector.
    if (count > 0) {
        std::memcpy(*handle + offset, elements, elementSize * static_cast<size_t>(count));
    }
    return 0;
}

// Registers every attribute the driver functions use, stopping at the first refusal. Multi-channel
// attributes hold one value per channel; the others (source mode, power-line frequency, model,
// record count, I/O session) hold one per session and are addressed with channel "". This must run
// before any get or set of them.
ViStatus addAttributes(ViSession vi) {
    const Engine* e = engine();
    const IviAttrFlags mc = IVI_VAL_MULTI_CHANNEL;
    ViStatus st = e->Ivi_AddAttributeViReal64(vi, QVTAVREL_ATTR_VOLTAGE_LEVEL, "QVTAVREL_ATTR_VOLTAGE_LEVEL", 0.0, mc,
                                              nullptr, nullptr, nullptr, 0);
    if (st >= 0) st = e->Ivi_AddAttributeViReal64(vi, QVTAVREL_ATTR_CURRENT_LIMIT, "QVTAVREL_ATTR_CURRENT_LIMIT",
                                                  kDefaultCurrentLimit, mc, nullptr, nullptr, nullptr, 0);
    if (st >= 0) st = e->Ivi_AddAttributeViReal64(vi, QVTAVREL_ATTR_CURRENT_LEVEL, "QVTAVREL_ATTR_CURRENT_LEVEL", 0.0,
                                                  mc, nullptr, nullptr, nullptr, 0);
    if (st >= 0) st = e->Ivi_AddAttributeViReal64(vi, QVTAVREL_ATTR_VOLTAGE_LIMIT, "QVTAVREL_ATTR_VOLTAGE_LIMIT",
                                                  kDefaultVoltageLimit, mc, nullptr, nullptr, nullptr, 0);
    if (st >= 0) st = e->Ivi_AddAttributeViBoolean(vi, QVTAVREL_ATTR_OUTPUT_ENABLED, "QVTAVREL_ATTR_OUTPUT_ENABLED",
                                                   VI_TRUE, mc, nullptr, nullptr);
    if (st >= 0) st = e->Ivi_AddAttributeViInt32(vi, QVTAVREL_ATTR_OUTPUT_FUNCTION, "QVTAVREL_ATTR_OUTPUT_FUNCTION",
                                                 QVTAVREL_VAL_DC_VOLTAGE, mc, nullptr, nullptr, nullptr);
    if (st >= 0) st = e->Ivi_AddAttributeViInt32(vi, QVTAVREL_ATTR_CURRENT_LIMIT_BEHAVIOR,
                                                 "QVTAVREL_ATTR_CURRENT_LIMIT_BEHAVIOR", 0, mc, nullptr, nullptr, nullptr);
    if (st >= 0) st = e->Ivi_AddAttributeViInt32(vi, QVTAVREL_ATTR_SOURCE_MODE, "QVTAVREL_ATTR_SOURCE_MODE", 0, 0,
                                                 nullptr, nullptr, nullptr);
    if (st >= 0) st = e->Ivi_AddAttributeViReal64(vi, QVTAVREL_ATTR_POWER_LINE_FREQUENCY,
                                                  "QVTAVREL_ATTR_POWER_LINE_FREQUENCY", 50.0, 0, nullptr, nullptr, nullptr, 0);
    if (st >= 0) st = e->Ivi_AddAttributeViString(vi, QVTAVREL_ATTR_INSTRUMENT_MODEL, "QVTAVREL_ATTR_INSTRUMENT_MODEL",
                                                  kModel, 0, nullptr, nullptr);
    if (st >= 0) st = e->Ivi_AddAttributeViInt64(vi, QVTAVREL_ATTR_MEASURE_RECORD_COUNT,
                                                 "QVTAVREL_ATTR_MEASURE_RECORD_COUNT", 1, 0, nullptr, nullptr, nullptr);
    if (st >= 0) st = e->Ivi_AddAttributeViSession(vi, QVTAVREL_ATTR_IO_RESOURCE_SESSION,
                                                   "QVTAVREL_ATTR_IO_RESOURCE_SESSION", 0, 0, nullptr, nullptr);
    return st;
}

// Restores only the six per-channel level, limit, output and function attributes of every channel,
// to the defaults addAttributes registered; limit behavior and the session-wide attributes keep
// their values. It stops at the first refusal, leaving earlier channels reset.
ViStatus resetSettings(ViSession vi) {
    SessionPtr s;
    ViStatus st = 0;
    s = sessionOf(vi, st);
    const Engine* e = engine();
    for (size_t i = 0; s && i < s->channels.size() && st >= 0; ++i) {
        const char* ch = channelOf(*s, i);
        st = e->Ivi_SetAttributeViReal64(vi, ch, QVTAVREL_ATTR_VOLTAGE_LEVEL, 0, 0.0);
        if (st >= 0) st = e->Ivi_SetAttributeViReal64(vi, ch, QVTAVREL_ATTR_CURRENT_LEVEL, 0, 0.0);
        if (st >= 0) st = e->Ivi_SetAttributeViReal64(vi, ch, QVTAVREL_ATTR_CURRENT_LIMIT, 0, kDefaultCurrentLimit);
        if (st >= 0) st = e->Ivi_SetAttributeViReal64(vi, ch, QVTAVREL_ATTR_VOLTAGE_LIMIT, 0, kDefaultVoltageLimit);
        if (st >= 0) st = e->Ivi_SetAttributeViBoolean(vi, ch, QVTAVREL_ATTR_OUTPUT_ENABLED, 0, VI_TRUE);
        if (st >= 0) st = e->Ivi_SetAttributeViInt32(vi, ch, QVTAVREL_ATTR_OUTPUT_FUNCTION, 0, QVTAVREL_VAL_DC_VOLTAGE);
    }
    return engineStatus(vi, st, "the reset");
}

}  // namespace

// --- Sessions --------------------------------------------------------------------------------

ViStatus InitializeWithChannels(Call&, ViConstString resourceName, ViConstString channelList, ViBoolean resetDevice,
                                ViConstString optionString, ViSession* vi) {
    const Engine* e = engine();
    // The output pointer is checked before anything else; after that *vi is 0 on every failure
    // path, so a caller never receives a half-built handle.
    if (vi == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    *vi = 0;
    if (e == nullptr) {
        return ivierrors::ERR_CANNOT_LOAD_IVI_ENGINE;
    }
    if (resourceName == nullptr) {
        return ivierrors::ERR_NULL_POINTER;
    }
    // A null or empty channel list falls back to the default list.
    const std::string list = channelList == nullptr || *channelList == '\0' ? kDefaultChannels : channelList;
    ViSession session = 0;
    ViStatus st = e->Ivi_SpecificDriverNew("qvTavrel", optionString == nullptr ? "" : optionString, &session);
    if (st < 0) {
        return st;
    }
    // Channel table, then attributes; if either fails the new engine session is disposed so
    // nothing is left behind.
    st = e->Ivi_BuildChannelTable(session, list.c_str(), VI_FALSE, nullptr);
    if (st >= 0) st = addAttributes(session);
    if (st < 0) {
        e->Ivi_Dispose(session);
        return st;
    }
    auto s = std::make_shared<Session>();
    s->vi = session;
    // Splits the list on commas, keeping empty fields: "0,1" yields "0" and "1", and "a," yields
    // "a" and "". The bound start <= size lets the last field, even an empty one after a trailing
    // comma, be taken once; the loop ends when start passes size.
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) {
            comma = list.size();
        }
        s->channels.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    // One load per channel, so loads and channels share length and index.
    s->loads.assign(s->channels.size(), kDefaultLoad);
    // Only from here can findSession, and so every other entry point, find the session.
    addSession(s);
    (void)resetDevice;
    *vi = session;
    return 0;
}

// Opens the default channels; idQuery is not consulted.
ViStatus InitWithOptions(Call& call, ViConstString resourceName, ViBoolean idQuery, ViBoolean resetDevice,
                         ViConstString optionString, ViSession* vi) {
    (void)idQuery;
    return InitializeWithChannels(call, resourceName, kDefaultChannels, resetDevice, optionString, vi);
}

ViStatus init(Call& call, ViConstString resourceName, ViBoolean idQuery, ViBoolean resetDevice, ViSession* vi) {
    return InitWithOptions(call, resourceName, idQuery, resetDevice, "", vi);
}

// Removing the session first means no new call can find it; setting closing under the mutex and
// notifying wakes every WaitForEvent on it, whose predicate tests closing. The engine session is
// disposed last.
ViStatus close(Call&, ViSession vi) {
    SessionPtr s = removeSession(vi);
    if (!s) {
        return ivierrors::ERR_INVALID_SESSION_HANDLE;
    }
    {
        std::lock_guard<std::mutex> hold(s->mutex);
        s->closing = true;
    }
    s->eventPosted.notify_all();
    return engine()->Ivi_Dispose(vi);
}

// --- Source configuration --------------------------------------------------------------------

ViStatus ConfigureVoltageLevel(Call&, ViSession vi, ViConstString channelName, ViReal64 level) {
    // Written as a negated <= so that NaN, for which every comparison is false, is rejected along
    // with magnitudes above the maximum; negative levels pass.
    if (!(std::fabs(level) <= QVTAVREL_MAX_VOLTAGE)) {
        return invalidValue(vi, "The voltage level", level);
    }
    return setReal(vi, channelName, QVTAVREL_ATTR_VOLTAGE_LEVEL, level);
}

ViStatus ConfigureCurrentLevel(Call&, ViSession vi, ViConstString channelName, ViReal64 level) {
    if (!(std::fabs(level) <= QVTAVREL_MAX_CURRENT)) {
        return invalidValue(vi, "The current level", level);
    }
    return setReal(vi, channelName, QVTAVREL_ATTR_CURRENT_LEVEL, level);
}

ViStatus ConfigureVoltageLimit(Call&, ViSession vi, ViConstString channelName, ViReal64 limit) {
    // Limits must be strictly positive and at most the maximum; 0, negatives and NaN fail.
    if (!(limit > 0.0 && limit <= QVTAVREL_MAX_VOLTAGE)) {
        return invalidValue(vi, "The voltage limit", limit);
    }
    return setReal(vi, channelName, QVTAVREL_ATTR_VOLTAGE_LIMIT, limit);
}

ViStatus ConfigureCurrentLimit(Call&, ViSession vi, ViConstString channelName, ViInt32 behavior, ViReal64 limit) {
    if (!(limit > 0.0 && limit <= QVTAVREL_MAX_CURRENT)) {
        return invalidValue(vi, "The current limit", limit);
    }
    // Behavior is set before the limit: if the limit is then refused, the new behavior stays; if
    // the behavior is refused, the limit is not touched.
    const ViStatus st = setInt32(vi, channelName, QVTAVREL_ATTR_CURRENT_LIMIT_BEHAVIOR, behavior);
    return st < 0 ? st : setReal(vi, channelName, QVTAVREL_ATTR_CURRENT_LIMIT, limit);
}

ViStatus ConfigureOutputEnabled(Call&, ViSession vi, ViConstString channelName, ViBoolean enabled) {
    return setOnChannels(vi, channelName, [&](const char* ch) {
        return engine()->Ivi_SetAttributeViBoolean(vi, ch, QVTAVREL_ATTR_OUTPUT_ENABLED, 0, enabled);
    });
}

ViStatus ConfigureOutputFunction(Call&, ViSession vi, ViConstString channelName, ViInt32 outputFunction) {
    // Only the two DC functions pass; any other value fails before the engine is called.
    if (outputFunction != QVTAVREL_VAL_DC_VOLTAGE && outputFunction != QVTAVREL_VAL_DC_CURRENT) {
        return invalidValue(vi, "The output function", outputFunction);
    }
    return setInt32(vi, channelName, QVTAVREL_ATTR_OUTPUT_FUNCTION, outputFunction);
}

// Session-wide attribute addressed with the empty channel name; the value goes to the engine
// without a range check here.
ViStatus ConfigureSourceMode(Call&, ViSession vi, ViInt32 sourceMode) {
    return engineStatus(vi, engine()->Ivi_SetAttributeViInt32(vi, "", QVTAVREL_ATTR_SOURCE_MODE, 0, sourceMode),
                        "the source mode");
}

ViStatus ConfigurePowerLineFrequency(Call&, ViSession vi, ViReal64 powerLineFrequency) {
    // Exact comparison: only 50.0 and 60.0 pass.
    if (powerLineFrequency != 50.0 && powerLineFrequency != 60.0) {
        return invalidValue(vi, "The power-line frequency", powerLineFrequency);
    }
    return engineStatus(
        vi, engine()->Ivi_SetAttributeViReal64(vi, "", QVTAVREL_ATTR_POWER_LINE_FREQUENCY, 0, powerLineFrequency),
        "the power-line frequency");
}

// --- Measurements and queries ----------------------------------------------------------------

ViStatus ParseChannelCount(Call&, ViSession vi, ViConstString channelsString, ViInt32* numberOfChannels) {
    // Counts the channels the string resolves to; the output is written only on success.
    Channels c = channels(vi, channelsString);
    if (c.status >= 0 && numberOfChannels != nullptr) {
        *numberOfChannels = static_cast<ViInt32>(c.indexes.size());
    }
    return c.status;
}

ViStatus Measure(Call&, ViSession vi, ViConstString channelName, ViInt32 measurementType, ViReal64* measurement) {
    Channels c;
    // The channel is checked before the measurement type, so a bad channel string is reported even
    // when the type is also wrong.
    if (singleChannel(vi, channelName, c) < 0) {
        return c.status;
    }
    if (measurementType != QVTAVREL_VAL_MEASURE_CURRENT && measurementType != QVTAVREL_VAL_MEASURE_VOLTAGE) {
        return invalidValue(vi, "The measurement type", measurementType);
    }
    Reading r;
    // Reads afresh on every call; the value returned is the volts or amperes of that one reading.
    const ViStatus st = read(*c.session, c.indexes[0], r);
    if (st >= 0 && measurement != nullptr) {
        *measurement = measurementType == QVTAVREL_VAL_MEASURE_VOLTAGE ? r.volts : r.amperes;
    }
    return st;
}

ViStatus MeasureMultiple(Call&, ViSession vi, ViConstString channelName, ViReal64* voltageMeasurements,
                         ViReal64* currentMeasurements) {
    // Same as the compliance variant with no compliance array filled.
    return measureAll(vi, channelName, voltageMeasurements, currentMeasurements, nullptr);
}

ViStatus MeasureMultipleWithCompliance(Call&, ViSession vi, ViConstString channelName, ViReal64* voltageMeasurements,
                                       ViReal64* currentMeasurements, ViBoolean* inCompliance, ViBoolean retrieveFromCache) {
    (void)retrieveFromCache;  // the simulated instrument always measures afresh
    return measureAll(vi, channelName, voltageMeasurements, currentMeasurements, inCompliance);
}

ViStatus QueryInCompliance(Call&, ViSession vi, ViConstString channelName, ViBoolean* inCompliance) {
    Channels c;
    if (singleChannel(vi, channelName, c) < 0) {
        return c.status;
    }
    Reading r;
    // Compliance comes from the same load model as Measure, so it changes as soon as a level,
    // limit, function, output state or load changes.
    const ViStatus st = read(*c.session, c.indexes[0], r);
    if (st >= 0 && inCompliance != nullptr) {
        *inCompliance = r.inCompliance ? VI_TRUE : VI_FALSE;
    }
    return st;
}

ViStatus GetChannelName(Call&, ViSession vi, ViInt32 index, ViInt32 bufferSize, ViChar* name) {
    ViStatus st = 0;
    SessionPtr s = sessionOf(vi, st);
    if (!s) {
        return st;
    }
    // index is 1-based: 1 names the first channel of the session's list; 0 or anything above the
    // count fails.
    if (index < 1 || static_cast<size_t>(index) > s->channels.size()) {
        return invalidValue(vi, "The channel index", index);
    }
    return copyText(vi, s->channels[static_cast<size_t>(index) - 1], bufferSize, name);
}

ViStatus GetDeviceSessionState(Call&, ViSession vi, ViInt32* sessionState) {
    ViStatus st = 0;
    SessionPtr s = sessionOf(vi, st);
    if (s && sessionState != nullptr) {
        std::lock_guard<std::mutex> hold(s->mutex);
        *sessionState = s->deviceSessionState;
    }
    return st;
}

namespace {

// The trigger states the test set (qvsim_setTriggerState), written through the pointers given.
ViStatus triggerState(ViSession vi, ViConstString channelName, ViBoolean* waiting, ViBoolean* missed) {
    // Any channel string that resolves is accepted, but the states are held per session, so every
    // channel reads the same values.
    Channels c = channels(vi, channelName);
    if (c.status < 0) {
        return c.status;
    }
    std::lock_guard<std::mutex> hold(c.session->mutex);
    if (waiting != nullptr) {
        *waiting = c.session->waitingTriggerState;
    }
    if (missed != nullptr) {
        *missed = c.session->missedTriggerState;
    }
    return c.status;
}

}  // namespace

ViStatus GetTriggerState(Call&, ViSession vi, ViConstString channelName, ViBoolean* waitingTriggerState,
                         ViBoolean* missedTriggerState) {
    return triggerState(vi, channelName, waitingTriggerState, missedTriggerState);
}

// The ViInt16 argument does not affect the result; this reads the same states as GetTriggerState.
ViStatus GetTriggerStateByName(Call&, ViSession vi, ViConstString channelName, ViInt16, ViBoolean* waitingTriggerState,
                               ViBoolean* missedTriggerState) {
    return triggerState(vi, channelName, waitingTriggerState, missedTriggerState);
}

// Blocks until an event with this id is posted, the session closes, endWaitsGeneration changes, or
// the time runs out. The generation is captured under the mutex before waiting, so any bump made
// after this point ends the wait.
ViStatus WaitForEvent(Call&, ViSession vi, ViInt32 eventId, ViReal64 timeout) {
    ViStatus st = 0;
    SessionPtr s = sessionOf(vi, st);
    if (!s) {
        return st;
    }
    std::unique_lock<std::mutex> hold(s->mutex);
    const uint64_t generation = s->endWaitsGeneration;
    auto ready = [&] {
        return s->events.count(eventId) != 0 || s->closing || s->endWaitsGeneration != generation;
    };
    // waiting counts callers blocked here; it is changed only under the mutex and decremented on
    // every exit from the wait.
    ++s->waiting;
    if (!(timeout >= 0)) {  // negative or NaN: no limit
        s->eventPosted.wait(hold, ready);
    } else {
        // Time-out in seconds, capped at 1e6 s so the conversion to nanoseconds (1e15) stays well
        // inside the 64-bit count.
        const auto limit = std::chrono::duration<double>(std::min(timeout, 1.0e6));
        s->eventPosted.wait_for(hold, std::chrono::duration_cast<std::chrono::nanoseconds>(limit), ready);
    }
    --s->waiting;
    // An event present when the wait ends is consumed, one entry per successful wait, even if a
    // close or generation change also happened; without one, time-out, close and generation change
    // all return max-time-exceeded.
    auto it = s->events.find(eventId);
    if (it != s->events.end()) {
        s->events.erase(it);
        return 0;
    }
    // The session mutex is released before fail, so the failure is recorded without holding it.
    hold.unlock();
    return fail(vi, qvtavrelerrors::ERROR_MAX_TIME_EXCEEDED,
                "No event " + std::to_string(eventId) + " within the time-out.");
}

// --- Session lock ----------------------------------------------------------------------------

ViStatus LockSession(Call&, ViSession vi, ViBoolean* callerHasLock) {
    // Delegates to the engine's lock for the session; the session's own std::mutex is a separate
    // lock.
    return engine()->Ivi_LockSession(vi, callerHasLock);
}

ViStatus UnlockSession(Call&, ViSession vi, ViBoolean* callerHasLock) {
    return engine()->Ivi_UnlockSession(vi, callerHasLock);
}

// --- Attributes ------------------------------------------------------------------------------

#define QVTAVRELSIM_SET(Type)                                                                              \
    ViStatus SetAttribute##Type(Call&, ViSession vi, ViConstString channelName, ViInt32 attribute, Type value) { \
        return engineStatus(vi,                                                                            \
                            engine()->Ivi_SetAttribute##Type(vi, channelName == nullptr ? "" : channelName, \
                                                             static_cast<ViAttr>(attribute), 0, value),    \
                            "the attribute");                                                              \
    }
// Both macros map a null channel name to "", the session-wide address. The getter reads into a
// local so the caller's variable changes only on success; the WithOptions form forwards to the
// plain getter whatever the retrieval mode.
#define QVTAVRELSIM_GET(Type)                                                                                    \
    ViStatus GetAttribute##Type(Call&, ViSession vi, ViConstString channelName, ViInt32 attribute, Type* value) {    \
        Type held{};                                                                                             \
        const ViStatus st = engineStatus(                                                                        \
            vi,                                                                                                  \
            engine()->Ivi_GetAttribute##Type(vi, channelName == nullptr ? "" : channelName,                      \
                                             static_cast<ViAttr>(attribute), 0, &held),                          \
            "the attribute");                                                                                    \
        if (st >= 0 && value != nullptr) {                                                                       \
            *value = held;                                                                                       \
        }                                                                                                        \
        return st;                                                                                               \
    }                                                                                                            \
    ViStatus GetAttributeWithOptions##Type(Call& call, ViSession vi, ViConstString channelName, ViInt32 attributeId, \
                                           ViInt32 retrievalMode, Type* value) {                                 \
        (void)retrievalMode;                                                                                     \
        return GetAttribute##Type(call, vi, channelName, attributeId, value);                                    \
    }
// Each line defines SetAttribute<Type>, or the pair GetAttribute<Type> and
// GetAttributeWithOptions<Type>, for these five types; strings are handled separately below
// because they need a buffer size.
QVTAVRELSIM_SET(ViInt32)
QVTAVRELSIM_SET(ViInt64)
QVTAVRELSIM_SET(ViReal64)
QVTAVRELSIM_SET(ViBoolean)
QVTAVRELSIM_SET(ViSession)
QVTAVRELSIM_GET(ViInt32)
QVTAVRELSIM_GET(ViInt64)
QVTAVRELSIM_GET(ViReal64)
QVTAVRELSIM_GET(ViBoolean)
QVTAVRELSIM_GET(ViSession)
#undef QVTAVRELSIM_SET
#undef QVTAVRELSIM_GET

ViStatus SetAttributeViString(Call&, ViSession vi, ViConstString channelName, ViInt32 attribute, ViConstString value) {
    return engineStatus(vi,
                        engine()->Ivi_SetAttributeViString(vi, channelName == nullptr ? "" : channelName,
                                                           static_cast<ViAttr>(attribute), 0, value),
                        "the attribute");
}

ViStatus GetAttributeViString(Call&, ViSession vi, ViConstString channelName, ViInt32 attribute, ViInt32 bufSize,
                              ViChar* value) {
    if (bufSize != 0 && value == nullptr) {
        // Only the size the text needs is wanted.
        return engineStatus(vi,
                            engine()->Ivi_GetAttributeViString(vi, channelName == nullptr ? "" : channelName,
                                                               static_cast<ViAttr>(attribute), 0, 0, nullptr),
                            "the attribute");
    }
    // Passes the caller's size and buffer straight to the engine, so the string buffer rule here
    // is the engine's.
    return engineStatus(vi,
                        engine()->Ivi_GetAttributeViString(vi, channelName == nullptr ? "" : channelName,
                                                           static_cast<ViAttr>(attribute), 0, bufSize, value),
                        "the attribute");
}

ViStatus GetAttributeWithOptionsViString(Call& call, ViSession vi, ViConstString channelName, ViInt32 attributeId,
                                         ViInt32 retrievalMode, ViInt32 bufSize, ViChar* value) {
    (void)retrievalMode;
    return GetAttributeViString(call, vi, channelName, attributeId, bufSize, value);
}

// --- Attribute configuration -----------------------------------------------------------------

namespace {

// The attributes a configuration holds: the per-channel levels and limits.
const ViAttr kConfiguredAttributes[] = {QVTAVREL_ATTR_VOLTAGE_LEVEL, QVTAVREL_ATTR_CURRENT_LEVEL,
                                        QVTAVREL_ATTR_CURRENT_LIMIT, QVTAVREL_ATTR_VOLTAGE_LIMIT};

// The configuration as text: one line "<channel> <attribute> <value>" per channel and attribute.
ViStatus configurationText(ViSession vi, std::string& text) {
    // Reads each of the four attributes of every channel, channel by channel; a failed read
    // abandons the text. With an unknown session the loops do not run and sessionOf's failure is
    // returned.
    ViStatus st = 0;
    SessionPtr s = sessionOf(vi, st);
    for (size_t i = 0; s && i < s->channels.size(); ++i) {
        for (ViAttr id : kConfiguredAttributes) {
            ViReal64 value = 0;
            const ViStatus got = engine()->Ivi_GetAttributeViReal64(vi, channelOf(*s, i), id, 0, &value);
            if (got < 0) {
                return engineStatus(vi, got, "the configuration");
            }
            char line[96];
            // %.17g prints enough significant digits for a double to read back as the same value,
            // so an export followed by an import restores levels and limits exactly.
            std::snprintf(line, sizeof line, "%s %u %.17g\n", channelOf(*s, i), static_cast<unsigned>(id), value);
            text += line;
        }
    }
    return st;
}

}  // namespace

// The whole text is rebuilt on each call, so a size query followed by a copy gets a matching size
// only if no attribute changed in between.
ViStatus ExportAttributeConfigurationBuffer(Call&, ViSession vi, ViInt32 size, ViChar* configuration) {
    std::string text;
    const ViStatus st = configurationText(vi, text);
    return st < 0 ? st : copyText(vi, text, size, configuration);
}

ViStatus ImportAttributeConfigurationBuffer(Call&, ViSession vi, ViInt32 size, const ViChar* configuration) {
    // A null configuration is allowed only with size 0, which imports nothing.
    if (size < 0 || (configuration == nullptr && size > 0)) {
        return fail(vi, ivierrors::ERR_INVALID_PARAMETER, "No configuration of that size.");
    }
    // strnlen stops at a terminator or after size characters, so the text need not be terminated
    // within size.
    std::istringstream in(std::string(configuration == nullptr ? "" : configuration,
                                      configuration == nullptr ? 0 : strnlen(configuration, size)));
    std::string channel;
    unsigned id = 0;
    ViReal64 value = 0;
    // Reads "channel id value" triples until extraction fails; a malformed or missing token ends
    // the import with success, and the lines before it stay applied.
    while (in >> channel >> id >> value) {
        // Each value goes through setReal, so the channel text resolves like any channel string
        // and the id is set as a real attribute without checking it is one of the four exported
        // ones; a refusal returns at once, earlier lines kept.
        const ViStatus set = setReal(vi, channel.c_str(), static_cast<ViAttr>(id), value);
        if (set < 0) {
            return set;
        }
    }
    return 0;
}

// --- Interchange warnings --------------------------------------------------------------------

// The oldest warning by the IVI buffer rule ("" when there is none); it is taken off the queue
// only when a buffer received it whole.
ViStatus GetNextInterchangeWarning(Call&, ViSession vi, ViInt32 bufferSize, ViChar* warnString) {
    ViStatus st = 0;
    SessionPtr s = sessionOf(vi, st);
    if (!s) {
        return st;
    }
    std::string next;
    {
        std::lock_guard<std::mutex> hold(s->mutex);
        // The front is copied under the mutex and the lock is released before copyText, which can
        // call fail.
        if (!s->interchangeWarnings.empty()) {
            next = s->interchangeWarnings.front();
        }
    }
    st = copyText(vi, next, bufferSize, warnString);
    // Popped only when copyText returned 0 with a buffer, that is when text and terminator fit; a
    // size query or a truncated copy leaves it queued. With an empty queue "" is copied and
    // nothing is popped.
    if (st == 0 && warnString != nullptr) {
        // The call runs under the session lock, so the front is still the text just copied.
        std::lock_guard<std::mutex> hold(s->mutex);
        if (!s->interchangeWarnings.empty()) {
            s->interchangeWarnings.pop_front();
        }
    }
    return st;
}

ViStatus ClearInterchangeWarnings(Call&, ViSession vi) {
    ViStatus st = 0;
    SessionPtr s = sessionOf(vi, st);
    if (s) {
        std::lock_guard<std::mutex> hold(s->mutex);
        // Clears every queued warning at once; an unknown handle returns sessionOf's failure.
        s->interchangeWarnings.clear();
    }
    return st;
}

// --- Utility and calibration -----------------------------------------------------------------

ViStatus reset(Call&, ViSession vi) { return resetSettings(vi); }

// Same restore as reset: only the per-channel defaults come back.
ViStatus ResetWithDefaults(Call&, ViSession vi) { return resetSettings(vi); }

// Only checks the handle; it reports result 0 and the pass message, copied into a buffer taken as
// 256 characters.
ViStatus self_test(Call&, ViSession vi, ViInt16* testResult, ViChar* testMessage) {
    ViStatus st = 0;
    sessionOf(vi, st);
    if (st < 0) {
        return st;
    }
    if (testResult != nullptr) {
        *testResult = 0;
    }
    copyFixed("Self test passed", testMessage, 256);
    return 0;
}

ViStatus revision_query(Call&, ViSession vi, ViChar* instrumentDriverRevision, ViChar* firmwareRevision) {
    ViStatus st = 0;
    sessionOf(vi, st);
    if (st < 0) {
        return st;
    }
    // Both strings are fixed texts copied into buffers taken as 512 characters.
    copyFixed("qvTavrel simulated driver 1.0", instrumentDriverRevision, 512);
    copyFixed("TAVREL-4163 simulated firmware 1.0", firmwareRevision, 512);
    return 0;
}

ViStatus GetCalUserDefinedInfoMaxSize(Call&, ViSession vi, ViInt32* infoSize) {
    ViStatus st = 0;
    sessionOf(vi, st);
    if (st >= 0 && infoSize != nullptr) {
        *infoSize = QVTAVREL_CAL_INFO_MAX_SIZE;
    }
    return st;
}

ViStatus GetCalUserDefinedInfo(Call&, ViSession vi, ViChar* info) {
    ViStatus st = 0;
    SessionPtr s = sessionOf(vi, st);
    if (s && info != nullptr) {
        std::lock_guard<std::mutex> hold(s->mutex);
        // Copies at most QVTAVREL_CAL_INFO_MAX_SIZE - 1 characters plus a terminator.
        copyFixed(s->calUserDefinedInfo, info, QVTAVREL_CAL_INFO_MAX_SIZE);
    }
    return st;
}

ViStatus SetCalUserDefinedInfo(Call&, ViSession vi, ViConstString info) {
    ViStatus st = 0;
    SessionPtr s = sessionOf(vi, st);
    if (!s) {
        return st;
    }
    if (info == nullptr) {
        return fail(vi, ivierrors::ERR_NULL_POINTER, "No calibration information given.");
    }
    // The +1 counts the terminator, so any text stored here comes back whole from
    // GetCalUserDefinedInfo.
    if (std::strlen(info) + 1 > QVTAVREL_CAL_INFO_MAX_SIZE) {
        return fail(vi, ivierrors::ERR_INVALID_VALUE, "The calibration information is too long.");
    }
    std::lock_guard<std::mutex> hold(s->mutex);
    s->calUserDefinedInfo = info;
    return 0;
}

// The simulated instrument's calibration history: fixed records whose values all differ, so that
// a caller sees which output received which value.
namespace {

// A date and time as five integer fields, handed out by putDate.
struct CalibrationDate {
    ViInt32 year, month, day, hour, minute;
};
// Fixed values returned on every call; nothing in this driver changes them.
const CalibrationDate kLastSelfCalibration = {2026, 11, 23, 14, 5};
const CalibrationDate kLastExternalCalibration = {2025, 6, 17, 8, 42};
constexpr ViReal64 kSelfCalibrationTemperature = 31.5;
constexpr ViReal64 kExternalCalibrationTemperature = 23.25;
constexpr ViReal64 kCurrentTemperature = 27.75;
constexpr ViInt32 kRecommendedIntervalMonths = 18;

// Writes only through a non-null pointer, so callers may pass null for fields they do not want.
template <class T>
void put(T* output, T value) {
    if (output != nullptr) {
        *output = value;
    }
}

// Outputs are filled only for a known session; for an unknown handle none is written and the
// failure is returned.
ViStatus putDate(ViSession vi, const CalibrationDate& d, ViInt32* year, ViInt32* month, ViInt32* day, ViInt32* hour,
                 ViInt32* minute) {
    ViStatus st = 0;
    if (sessionOf(vi, st)) {
        put(year, d.year);
        put(month, d.month);
        put(day, d.day);
        put(hour, d.hour);
        put(minute, d.minute);
    }
    return st;
}

template <class T>
ViStatus putValue(ViSession vi, T* output, T value) {
    ViStatus st = 0;
    if (sessionOf(vi, st)) {
        put(output, value);
    }
    return st;
}

}  // namespace

ViStatus GetSelfCalLastDateAndTime(Call&, ViSession vi, ViInt32* year, ViInt32* month, ViInt32* day, ViInt32* hour,
                                   ViInt32* minute) {
    return putDate(vi, kLastSelfCalibration, year, month, day, hour, minute);
}

ViStatus GetExtCalLastDateAndTime(Call&, ViSession vi, ViInt32* year, ViInt32* month, ViInt32* day, ViInt32* hour,
                                  ViInt32* minute) {
    return putDate(vi, kLastExternalCalibration, year, month, day, hour, minute);
}

ViStatus GetSelfCalLastTemp(Call&, ViSession vi, ViReal64* temperature) {
    return putValue(vi, temperature, kSelfCalibrationTemperature);
}

ViStatus GetExtCalLastTemp(Call&, ViSession vi, ViReal64* temperature) {
    return putValue(vi, temperature, kExternalCalibrationTemperature);
}

ViStatus ReadCurrentTemperature(Call&, ViSession vi, ViReal64* temperature) {
    return putValue(vi, temperature, kCurrentTemperature);
}

ViStatus GetExtCalRecommendedInterval(Call&, ViSession vi, ViInt32* months) {
    return putValue(vi, months, kRecommendedIntervalMonths);
}

// Registers keep the 16 bits written at (size, offset); a register never written reads 0.
ViStatus WriteRegister(Call&, ViSession vi, ViInt16 registerSize, ViInt16 offset, ViInt16 value) {
    ViStatus st = 0;
    SessionPtr s = sessionOf(vi, st);
    if (s) {
        std::lock_guard<std::mutex> hold(s->mutex);
        // The key is the pair (size, offset), so one offset under two sizes names two registers; a
        // later write replaces the value.
        s->registers[{registerSize, offset}] = value;
    }
    return st;
}

ViStatus ReadRegister(Call&, ViSession vi, ViInt16 registerSize, ViInt16 offset, ViInt16* value) {
    ViStatus st = 0;
    SessionPtr s = sessionOf(vi, st);
    if (s && value != nullptr) {
        std::lock_guard<std::mutex> hold(s->mutex);
        auto it = s->registers.find({registerSize, offset});
        *value = it == s->registers.end() ? 0 : it->second;
    }
    return st;
}

// The session of a flash block access, with the block checked; null with `status` otherwise.
SessionPtr flashBlock(ViSession vi, ViInt32 address, ViInt32 size, ViStatus& status) {
    // Size is checked before address, so when both are negative the message names the size;
    // returning null with the status lets callers test one value.
    SessionPtr s = sessionOf(vi, status);
    if (s && (size < 0 || address < 0)) {
        status = invalidValue(vi, size < 0 ? "The block size" : "The address", size < 0 ? size : address);
        s.reset();
    }
    return s;
}

ViStatus ReadFlashEEPROMBlock(Call&, ViSession vi, ViInt32 address, ViInt32 size, ViChar* data) {
    ViStatus st = 0;
    SessionPtr s = flashBlock(vi, address, size, st);
    if (!s) {
        return st;
    }
    // Null data after validation is a no-op success.
    if (data == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(s->mutex);
    // Each byte is looked up separately; addresses never written, or erased since, read as 0xFF.
    for (ViInt32 i = 0; i < size; ++i) {
        auto it = s->flash.find(address + i);
        data[i] = static_cast<ViChar>(it == s->flash.end() ? 0xFF : it->second);
    }
    return 0;
}

ViStatus WriteFlashEEPROMBlock(Call&, ViSession vi, ViInt32 address, ViInt32 size, const ViChar* data) {
    ViStatus st = 0;
    SessionPtr s = flashBlock(vi, address, size, st);
    if (!s) {
        return st;
    }
    // With size 0, null data is accepted and nothing is written.
    if (data == nullptr && size > 0) {
        return fail(vi, ivierrors::ERR_NULL_POINTER, "No data to write.");
    }
    std::lock_guard<std::mutex> hold(s->mutex);
    for (ViInt32 i = 0; i < size; ++i) {
        // Stored as unsigned char so a later read gives back the same bit pattern.
        s->flash[address + i] = static_cast<unsigned char>(data[i]);
    }
    return 0;
}

ViStatus EraseFlashEEPROMSector(Call&, ViSession vi, ViInt32 address) {
    ViStatus st = 0;
    SessionPtr s = sessionOf(vi, st);
    if (!s) {
        return st;
    }
    if (address < 0) {
        return invalidValue(vi, "The address", address);
    }
    // Rounds down to the sector start: address 5000 gives 5000 - 904 = 4096, so bytes 4096 to 8191
    // are cleared.
    const ViInt32 first = address - address % kFlashSectorSize;
    std::lock_guard<std::mutex> hold(s->mutex);
    // lower_bound on the ordered map picks every written address in [first, first + size), so
    // erasing costs nothing for unwritten gaps.
    s->flash.erase(s->flash.lower_bound(first), s->flash.lower_bound(first + kFlashSectorSize));
    return 0;
}

ViStatus DiscoverCurrentRanges(Call&, ViSession vi, ViConstString channelName, unsigned char** currentRanges) {
    Channels c;
    // Exactly one channel is required, though the list returned does not depend on which one.
    if (singleChannel(vi, channelName, c) < 0) {
        return c.status;
    }
    // Seven decade ranges from 1e-6 A to 1 A; the count 7 passed below must match this array.
    static const double kRanges[] = {1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1.0};
    // Offset 8 places the doubles after the 4-byte count on an 8-byte boundary.
    return fillHandle(vi, currentRanges, kRanges, 7, sizeof(double), 8);
}

ViStatus GetNextInstructionSequence(Call&, ViSession vi, ViConstString channelName, unsigned char** instructions) {
    Channels c = channels(vi, channelName);
    if (c.status < 0) {
        return c.status;
    }
    std::vector<uint32_t> words;
    {
        std::lock_guard<std::mutex> hold(c.session->mutex);
        // Swapping under the mutex takes the queued words and leaves the session's queue empty, so
        // each word is handed out once; the copy to the host runs after the lock is released.
        words.swap(c.session->instructionWords);
    }
    // Offset 4: the 32-bit words follow the count directly; an empty queue gives a handle with
    // count 0.
    return fillHandle(vi, instructions, words.data(), static_cast<int32_t>(words.size()), sizeof(uint32_t), 4);
}

namespace {
// Set by qvsim_setReportRewrite; 0 leaves the caller's status alone. Atomic so reads and writes
// from different threads are well defined.
std::atomic<int32_t> gReportRewrite{0};
// Last status passed to ReportHostError; it reads 0x7FFFFFFF until the first report.
std::atomic<int32_t> gLastReportedStatus{0x7FFFFFFF};
}  // namespace

ViStatus ReportHostError(Call&, ViInt32 reserved, ViStatus* status, ViUInt32 hostValue, ViAddr hostPointer) {
    (void)reserved;
    (void)hostValue;
    (void)hostPointer;
    // The status is recorded before any rewrite, so qvsim_lastReportedStatus returns what the
    // caller passed; a null status records nothing, and the call returns 0 in every case.
    if (status != nullptr) {
        gLastReportedStatus = *status;
        if (gReportRewrite != 0) {
            *status = gReportRewrite;
        }
    }
    return 0;
}

}  // namespace qvtavrelsim

// Sets the value ReportHostError writes over callers' statuses; 0 turns rewriting off.
QVSIM_API void qvsim_setReportRewrite(int32_t rewrite) {
    qvtavrelsim::gReportRewrite = rewrite;
}

// Returns the status recorded before any rewrite was applied.
QVSIM_API int32_t qvsim_lastReportedStatus(void) {
    return qvtavrelsim::gLastReportedStatus;
}
