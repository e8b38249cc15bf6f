// The stand-in error-translator library (see qvxlator.h).
#include "platform/standins/qvxlator/qvxlator.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/qverr/Status.h"
#include "foundation/qverr/json/Reader.h"

namespace {

namespace json = qverr::json;

// The library's own error codes; they have the same values as QVXLATOR_SIM_CODE_INVALID_PARAMETER
// and QVXLATOR_SIM_CODE_RESOURCE_NOT_FOUND, so a failure this library reports also has a static
// description.
constexpr std::int32_t kInvalidParameter = -52005;
constexpr std::int32_t kResourceNotFound = -52006;

// Each enumerator indexes both g_calls and kCounterNames, so the two must stay in the same order,
// and kCounterCount must stay last because it sizes both arrays.
enum Counter { kCreateSession, kDestroySession, kCreateXlator, kDestroyXlator, kStatic, kDynamic, kCounterCount };
constexpr const char* kCounterNames[kCounterCount] = {
    "qvxlatormgr_createSession", "qvxlatormgr_destroySession", "qvxlatormgr_createXlator",
    "qvxlatormgr_destroyXlator", "getStaticDesc", "getDynamicDesc",
};
std::atomic<std::int64_t> g_calls[kCounterCount];
// A one-shot injected code for the next session creation; 0 means none.
std::atomic<std::int32_t> g_failCreateSession{0};
std::atomic<std::int64_t> g_orderViolations{0};

void counted(Counter c) {
    g_calls[c].fetch_add(1, std::memory_order_relaxed);
}

struct Translator;

// A library session: the translators it made that have not been destroyed yet, guarded by its own
// lock.
struct Session {
    std::mutex lock;
    std::set<Translator*> translators;
};

struct Translator {
    // Because ops is the first member, the QvxlatorOps pointer handed out can be cast back to its
    // Translator, as yzDestroy and qvxlatormgr_destroyXlator do.
    QvxlatorOps ops;  // first: the system holds a pointer to it
    Session* session;
};

// Every handle passed in is checked against sessions here before it is used, so an unknown or
// already destroyed handle is never dereferenced.
struct Registry {
    std::mutex lock;
    std::set<Session*> sessions;
    std::int64_t liveTranslators = 0;
};

// A function-local static, built on first use, so any entry point can be called first.
Registry& registry() {
    static Registry r;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Writing into the system's status records.

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Offers `code` under the merge rule and, when it is taken, replaces the elaboration with an
// object of this library's diagnostics.
void fail(qverr::Status* status, std::int32_t code, const char* constant, const std::string& debug) {
    if (status == nullptr) {
        return;
    }
    const std::int32_t held = status->code();
    // The merge rule: a code is taken over 0, or over a positive (warning) code when it is
    // negative. Held 0 with -52005 is taken; held 5 with -52005 is taken; held -1 with -52005 is
    // kept; held 5 with 3 is kept.
    if (!((held == 0 && code != 0) || (held > 0 && code < 0))) {
        return;
    }
    status->replaceCode(code);
    const std::string text = "{\"error_constant\":" + quoted(constant) + ",\"file\":\"qvxlator/yzlator.cpp\"," +
                             "\"component\":\"qvxlator\",\"qvxlator_debug\":{\"debug\":" + quoted(debug) + "}}";
    // Room for the text, its terminator and the final byte that is set to 'J'. With a
    // 100-character text and a capacity of 128, bytes 0 to 100 get the text, 101 to 126 are zeroed
    // and 127 gets 'J'.
    const std::uint32_t needed = static_cast<std::uint32_t>(text.size() + 2);
    if (status->capacity() < needed && !status->reallocator()(*status, needed)) {
        return;  // the code stays taken, the elaboration as it was
    }
    char* buffer = status->mutableBuffer();
    const std::uint32_t capacity = status->capacity();
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    std::memset(buffer + text.size() + 1, 0, capacity - text.size() - 2);
    buffer[capacity - 1] = 'J';
}

char* allocated(const std::string& text, QvxlatorAllocateFn allocate, void* context, qverr::Status* status) {
    // The caller's allocator is called with null memory and the text's size plus its terminator. A
    // null result is passed on without copying.
    char* memory = static_cast<char*>(allocate(nullptr, text.size() + 1, context, status));
    if (memory != nullptr) {
        std::memcpy(memory, text.c_str(), text.size() + 1);
    }
    return memory;
}

// ---------------------------------------------------------------------------------------------
// The translator "yzlator_qvTavrel".

const char* staticText(std::int32_t code, std::uint32_t language) {
    // Only the low byte of the language selects the language, so 0x0101 counts as 1, just as 1
    // does. Only the invalid-parameter codes have a second language; the resource-not-found text
    // is the same for every language.
    const std::uint32_t lang = language & 0xFF;
    switch (code) {
        case QVXLATOR_SIM_CODE_INVALID_PARAMETER:
        case QVXLATOR_SIM_CODE_MAPPED_INVALID_PARAMETER:
            return lang == 1 ? "Un param\xC3\xA8tre n'est pas valide."  // French
                             : "A parameter is not valid.";
        case QVXLATOR_SIM_CODE_RESOURCE_NOT_FOUND:
        case QVXLATOR_SIM_CODE_MAPPED_RESOURCE_NOT_FOUND:
            return "A resource that the operation needs was not found.";
        default:
            return nullptr;
    }
}

char* yzGetStaticDesc(QvxlatorOps*, std::int32_t code, std::uint32_t language, QvxlatorAllocateFn allocate,
                      void* context, qverr::Status* status) {
    counted(kStatic);
    // A status that already holds an error makes the call do nothing and return null, without
    // changing the status.
    if (status != nullptr && status->isError()) {
        return nullptr;
    }
    const char* text = staticText(code, language);
    if (text == nullptr) {
        fail(status, kResourceNotFound, "qvplomaerr_resourceNotFound",
             "no description for code " + std::to_string(code));
        return nullptr;
    }
    return allocated(text, allocate, context, status);
}

// Maps the known usage kinds to readable labels; any other kind, including an empty one, is
// returned as it is.
std::string usageLabel(const std::string& kind) {
    static const char* const kLabels[][2] = {
        {"kUsageTypeInvalidIdentifier", "Invalid identifier"},
        {"kUsageTypeRequestedDeviceName", "Requested device"},
        {"kUsageTypeChannelName", "Channel name"},
        {"kUsageTypePossibleValues", "Possible values"},
        {"kUsageTypeParameterName", "Parameter name"},
        {"kUsageTypeFilePath", "File path"},
    };
    for (const auto& label : kLabels) {
        if (kind == label[0]) {
            return label[1];
        }
    }
    return kind;
}

// The value at p (after white space) as text: a string decoded, any other value as written.
bool valueText(const char* p, std::string& out) {
    if (p == nullptr) {
        return false;
    }
    json::ValueInfo info;
    if (json::readValue(json::skipWhiteSpace(p), &info) == nullptr) {
        return false;
    }
    if (info.type == json::kTypeString) {
        // The decoded string is read up to its first NUL.
        std::vector<char> decoded(info.length + 1);
        if (json::unescapeString(info.position, info.length, decoded.data()) == nullptr) {
            return false;
        }
        out = decoded.data();
    } else {
        // A value that is not a string keeps its raw JSON text: 42 gives "42", true gives "true",
        // and an object gives its whole text.
        out.assign(info.position, static_cast<std::size_t>(info.length));
    }
    return true;
}

std::string item(const char* type, const std::string& key, const std::string& value) {
    std::string text = "{\"type\":" + quoted(type);
    if (!key.empty()) {
        text += ",\"key\":" + quoted(key);
    }
    return text + ",\"value\":" + quoted(value) + "}";
}

char* yzGetDynamicDesc(QvxlatorOps*, const char* elaboration, std::uint32_t, const char* format,
                       QvxlatorAllocateFn allocate, void* context, qverr::Status* status) {
    counted(kDynamic);
    if (status != nullptr && status->isError()) {
        return nullptr;
    }
    if (format == nullptr || std::strcmp(format, "json1") != 0) {
        fail(status, kInvalidParameter, "qvplomaerr_invalidParameter", "unsupported format");
        return nullptr;
    }
    const char* top = elaboration != nullptr ? json::skipWhiteSpace(elaboration) : nullptr;
    // The elaboration must start with an object whose end can be found; anything else, null
    // included, fails before any output is built.
    if (top == nullptr || *top != '{' || json::findContainerEnd(top) == nullptr) {
        fail(status, kInvalidParameter, "qvplomaerr_invalidParameter", "the elaboration is no JSON object");
        return nullptr;
    }
    std::string dynamic;
    const char* info = json::findKey(top, "translator_info");
    const char* data = info != nullptr && *info == '{' ? json::findKey(info, "ordered_data") : nullptr;
    if (data != nullptr && *data == '[') {
        // Each step reads past the current element to find the next one, until nextArrayElement
        // yields null.
        for (const char* e = json::firstArrayElement(data); e != nullptr;
             e = json::nextArrayElement(json::readValue(e))) {
            // Elements that are not objects are skipped before a comma is added, so the list never
            // gets an empty entry.
            if (*e != '{') {
                continue;
            }
            std::string type;
            std::string usage;
            std::string value;
            valueText(json::findKey(e, "type"), type);
            valueText(json::findKey(e, "usage"), usage);
            // A missing type or usage leaves an empty string; only whether a value is present
            // changes the outcome.
            const bool hasValue = valueText(json::findKey(e, "value"), value);
            if (!dynamic.empty()) {
                dynamic += ",";
            }
            // {"type":"usage","usage":"kUsageTypeChannelName","value":"CH3"} becomes
            // {"type":"usage","key":"Channel name","value":"CH3"}. Anything else, such as
            // {"type":"text","usage":"hi"}, becomes {"type":"elaboration","value":"hi"}, which
            // carries the usage text rather than the value.
            if (type == "usage" && hasValue) {
                dynamic += item("usage", usageLabel(usage), value);
            } else {
                dynamic += item("elaboration", std::string(), usage);
            }
        }
    }
    std::string debug;
    // These keys are read from the top-level object only. A numeric "line" such as 42 is given as
    // the text "42", and missing keys are left out.
    for (const char* key : {"error_constant", "file", "line"}) {
        std::string value;
        if (valueText(json::findKey(top, key), value)) {
            debug += (debug.empty() ? "" : ",") + item("debug", key, value);
        }
    }
    // With no ordered data and no debug keys, the result is {"dynamic":[],"debug":[]}.
    return allocated("{\"dynamic\":[" + dynamic + "],\"debug\":[" + debug + "]}", allocate, context, status);
}

void yzDestroy(QvxlatorOps* ops) {
    // Translators are destroyed through qvxlatormgr_destroyXlator; the table's own entry is
    // there for callers that hold only the table.
    qvxlatormgr_destroyXlator(reinterpret_cast<Translator*>(ops)->session, ops);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

QVXLATOR_API void* qvxlatormgr_createSession(qverr::Status* status) {
    counted(kCreateSession);
    if (status != nullptr && status->isError()) {
        return nullptr;
    }
    // exchange consumes the injected code, so it affects only one call. A positive code is cleared
    // without failing.
    const std::int32_t injected = g_failCreateSession.exchange(0);
    if (injected < 0) {
        fail(status, injected, "errorCodeToThrow", "injected failure of qvxlatormgr_createSession");
        return nullptr;
    }
    Session* session = new Session;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.sessions.insert(session);
    return session;
}

QVXLATOR_API void qvxlatormgr_destroySession(void* handle) {
    counted(kDestroySession);
    Session* session = static_cast<Session*>(handle);
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // An unknown or already destroyed handle is only counted, never freed, so destroying the
        // same session twice does not free it twice.
        if (r.sessions.erase(session) == 0) {
            ++g_orderViolations;  // not a live session
            return;
        }
    }
    {
        std::lock_guard<std::mutex> guard(session->lock);
        if (!session->translators.empty()) {
            // Each translator still registered adds one violation.
            g_orderViolations += static_cast<std::int64_t>(session->translators.size());
        }
        // Translators left behind stay allocated: the caller may still call them.
        session->translators.clear();
    }
    // The session's lock is released before the session (which holds it) is freed.
    delete session;
}

QVXLATOR_API QvxlatorOps* qvxlatormgr_createXlator(void* handle, const char* name, qverr::Status* status,
                                                   uintptr_t) {
    counted(kCreateXlator);
    if (status != nullptr && status->isError()) {
        return nullptr;
    }
    Session* session = static_cast<Session*>(handle);
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        if (r.sessions.count(session) == 0) {
            fail(status, kInvalidParameter, "qvplomaerr_invalidParameter", "not a session of this library");
            return nullptr;
        }
    }
    if (name == nullptr || std::strcmp(name, QVXLATOR_SIM_TRANSLATOR) != 0) {
        fail(status, kResourceNotFound, "qvplomaerr_resourceNotFound",
             std::string("no translator named ") + (name != nullptr ? name : "(null)"));
        return nullptr;
    }
    // The table's size field is sizeof(QvxlatorOps), and its destroy entry goes back through
    // qvxlatormgr_destroyXlator with the translator's own session.
    Translator* translator = new Translator{{sizeof(QvxlatorOps), yzDestroy, yzGetStaticDesc, yzGetDynamicDesc},
                                            session};
    {
        // The session lock and the registry lock are taken one after the other and never held
        // together, here and in the destroy functions, so they cannot deadlock against each other.
        std::lock_guard<std::mutex> guard(session->lock);
        session->translators.insert(translator);
    }
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.liveTranslators;
    return &translator->ops;
}

QVXLATOR_API void qvxlatormgr_destroyXlator(void* handle, QvxlatorOps* ops) {
    counted(kDestroyXlator);
    Session* session = static_cast<Session*>(handle);
    Translator* translator = reinterpret_cast<Translator*>(ops);
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        if (r.sessions.count(session) == 0) {
            ++g_orderViolations;
            return;
        }
    }
    {
        std::lock_guard<std::mutex> guard(session->lock);
        // A translator that is not registered with this session is counted and left allocated.
        // This covers one made by another session, or one already destroyed. For example, a
        // translator of session A destroyed through session B adds one violation and stays alive.
        if (session->translators.erase(translator) == 0) {
            ++g_orderViolations;
            return;
        }
    }
    // Freed outside every lock, once it can no longer be found through its session.
    delete translator;
    std::lock_guard<std::mutex> guard(r.lock);
    --r.liveTranslators;
}

QVXLATOR_API void qvsim_xlatorFailCreateSession(int32_t code) {
    // A negative code makes the next session creation fail with that code, and 0 withdraws a
    // pending one.
    g_failCreateSession = code;
}

QVXLATOR_API int64_t qvsim_xlatorLiveSessions(void) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return static_cast<int64_t>(r.sessions.size());
}

QVXLATOR_API int64_t qvsim_xlatorLiveXlators(void) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.liveTranslators;
}

QVXLATOR_API int64_t qvsim_xlatorCalls(const char* name) {
    // A null name matches no counter and, like an unknown name, yields -1.
    for (int i = 0; i < kCounterCount; ++i) {
        if (name != nullptr && std::strcmp(name, kCounterNames[i]) == 0) {
            return g_calls[i].load();
        }
    }
    return -1;
}

QVXLATOR_API int64_t qvsim_xlatorOrderViolations(void) {
    return g_orderViolations.load();
}
