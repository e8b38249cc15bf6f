/*
 * Resolves translators by name for a Session and fetches descriptions through them. getXlator
 * looks first in the session's cache, then in the process-wide list that translators join at load
 * time through registerXlator. Last, it tries qvxlator.dll in the system folder, which is loaded
 * only when a name is not registered. Each translator found is cached with the deleter that must
 * destroy it. The built-in translator registered here reads static descriptions from the
 * explanation files below the shared folder and falls back to English. Texts are handed out
 * through reallocateText, so callers free them with std::free.
 */
#include "foundation/qvxlator/qvxlator.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/qvdynlib/dynload.h"
#include "foundation/qverr/json/Reader.h"
#include "foundation/qvhostq/stdpath.h"
#include "foundation/qvploma/Errors.h"
#include "foundation/qvtxu/CodePage.h"
#include "foundation/qvtxu/Utf.h"
#include "foundation/qvxlator/qvxlator_internal.h"

namespace qvxlator {

namespace {

// The number of entries the cache holds before it first grows.
constexpr qvtpl::Vector<int>::size_type kCacheReserve = 4;
// Both tails start with a backslash because they are appended directly to a folder path.
constexpr const char* kExplanationFolder = "\\errors";
constexpr const char* kLibraryPathTail = "\\qvxlator.dll";

// ---------------------------------------------------------------------------------------------
// The registered list: constant-initialised, so it is ready before any load-time initialiser.

struct RegisteredList {
    RegisteredXlator* first;
    RegisteredXlator** last;  // the link the next node goes into
};
// last starts at the list's own first, so the first registration writes into first and each later
// one into the previous node's next.
RegisteredList g_registered = {nullptr, &g_registered.first};

// ---------------------------------------------------------------------------------------------
// The built-in translator: descriptions of codes from the error-explanation files.

void destroyDefaultXlator(XlatorOps*) {}

// The shared folder's explanation folder in UTF-8: the value of "QVSHAREDDIR" trimmed, then
// "\errors".
void explanationFolder(qvtpl::BasicString& dir, qverr::Status& status) {
    // One status check follows both calls, because the conversion is handed the same status.
    qvhostq::WideBuffer shared;
    qvhostq::getSharedDir(shared, status);
    qvtxu::appendUtf16AsUtf8(shared.begin(), shared.end(), qvtxu::StringTarget{dir, status});
    if (status.isError()) {
        return;
    }
    qvhostq::trimPath(dir);
    dir.append(kExplanationFolder, status);
}

char* defaultGetStaticDesc(XlatorOps*, std::int32_t code, std::uint32_t language, AllocateFn allocate,
                           void* allocateContext, qverr::Status* statusPointer) {
    qverr::Status& status = *statusPointer;
    if (status.isError()) {
        return nullptr;
    }
    qvtpl::BasicString dir;
    explanationFolder(dir, status);
    if (status.isError()) {
        return nullptr;
    }
    // English is the fallback of every other language, invalid codes included: after a failed
    // search (a missing language folder) and after a search that found nothing.
    std::int32_t lang = static_cast<std::int32_t>(language & 0xFF);
    qvtpl::BasicString text;
    // For example, language 0x0102 gives lang 2. If that search fails or finds nothing, the loop
    // searches once more with lang 0, and only an English failure ends it with an error. Bits 8 to
    // 11 take no part in the search and are only reported below.
    for (;;) {
        qverr::Status search;
        findDescription(dir.c_str(), code, lang, text, search);
        if (search.isError()) {
            if (lang == 0) {
                // Only the English search's error is passed on; the failed search in the requested
                // language is dropped.
                status.mergeFrom(search);
                return nullptr;
            }
            lang = 0;
            continue;
        }
        if (text.empty() && lang != 0) {
            lang = 0;
            continue;
        }
        break;
    }
    // Reached with empty text only after English was searched, so the "lang" reported is then
    // always 0.
    if (text.empty()) {
        if (qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound",
                         QVERR_SOURCE_LOCATION())) {
            status.rootWriter()
                .enterObject("qvxlator_debug")
                .writeString("qvxlator_defaultTranslator", "couldn't find description for code")
                .writeInt("code", code)
                .writeInt("lang", lang)
                .writeUnsigned("ade", (language >> 8) & 0xF);
        }
        return nullptr;
    }
    qvtpl::BasicString utf8;
    qverr::Status languageStatus;  // lang is a valid code here
    // The bytes are in the code page of the language that was found, which may be English rather
    // than the one requested.
    qvtxu::mbsToUtf8(text.c_str(), toLanguageId(lang, languageStatus), qvtxu::StringTarget{utf8, status}, status);
    if (status.isError()) {
        return nullptr;
    }
    // allocate with null memory asks for new storage; the result, terminator included, belongs to
    // the caller.
    char* result = static_cast<char*>(allocate(nullptr, utf8.size() + 1, allocateContext, &status));
    if (result == nullptr || status.isError()) {
        return nullptr;
    }
    std::memcpy(result, utf8.c_str(), utf8.size() + 1);
    return result;
}

// There is no getDynamicDesc, so Session::getDynamicDesc raises for this translator; json1 avoids
// that by not asking when no translator is named.
XlatorOps g_defaultOps = {sizeof(XlatorOps), destroyDefaultXlator, defaultGetStaticDesc, nullptr};

// Ignores name and context and returns the same static table on every call; its destroy does
// nothing, so the session's teardown frees nothing here.
XlatorOps* defaultXlatorFactory(const char*, const char*, qverr::Status& status) {
    return status.isError() ? nullptr : &g_defaultOps;
}

// The load-time registration of the built-in translator.
RegisteredXlator g_defaultNode{nullptr, nullptr, kDefaultXlatorName, "{}", defaultXlatorFactory};
// Its constructor runs during static initialisation and relies on g_registered already being set,
// which its constant initialisation provides.
struct RegisterDefault {
    RegisterDefault() noexcept { registerXlator(g_defaultNode); }
} g_registerDefault;

// The characters of a JSON string value as written (escapes are not decoded), or false.
bool translatorNameOf(const char* elaboration, qvtpl::BasicString& name, qverr::Status& status) {
    // Unlike json1's translatorName, a missing, non-string or empty name is reported as false here
    // rather than replaced.
    const char* value = qverr::json::findKey(elaboration, "translator");
    if (value == nullptr) {
        return false;
    }
    qverr::json::ValueInfo info;
    if (qverr::json::readValue(qverr::json::skipWhiteSpace(value), &info) == nullptr ||
        info.type != qverr::json::kTypeString || info.length == 0) {
        return false;
    }
    name.assign(info.position, info.length, status);
    // Returns false with the status set when copying the name fails, so callers tell the cases
    // apart by the status.
    return !status.isError();
}

void raiseXlatorNotFound(qverr::Status& status, const char* debug, const char* key, const char* value,
                         const qverr::SourceLocation& location) {
    if (qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound", location)) {
        status.rootWriter().enterObject("qvxlator_debug").writeString("debug", debug).writeString(key, value);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void registerXlator(RegisteredXlator& node) noexcept {
    // Appends at the tail in constant time, so getXlator sees translators in registration order
    // and the first of two nodes with the same name wins.
    node.next = nullptr;
    // backLink keeps the link that now points to this node.
    node.backLink = g_registered.last;
    *g_registered.last = &node;
    g_registered.last = &node.next;
}

const RegisteredXlator* firstRegisteredXlator() noexcept {
    return g_registered.first;
}

XlatorOps* defaultXlatorOps() noexcept {
    return &g_defaultOps;
}

void* reallocateText(void* memory, std::size_t size, void*, qverr::Status* status) {
    // Size 0 frees the memory even when the status already holds an error.
    if (size == 0) {
        std::free(memory);
        return nullptr;
    }
    // When the status already holds an error, memory is left as it was and null is returned.
    if (status != nullptr && status->isError()) {
        return nullptr;
    }
    // On failure realloc leaves the old memory allocated, and the caller still owns it.
    void* result = std::realloc(memory, size);
    if (result == nullptr && status != nullptr &&
        qverr::raise(*status, qvploma::kMemoryFull, "qvplomaerr_memoryFull", QVERR_SOURCE_LOCATION())) {
        status->rootWriter().enterObject("qvxlator_debug").writeString("debug", "realloc failed");
    }
    return result;
}

void DestroyLocalXlator::destroy(XlatorOps* ops) {
    if (ops != nullptr && ops->destroy != nullptr) {
        ops->destroy(ops);
    }
}

void DestroyExportedXlator::destroy(XlatorOps* ops) {
    // Destroys through the library's own function and session, so it must run before unloadLibrary
    // clears them.
    if (session_->destroyXlator_ != nullptr) {
        session_->destroyXlator_(session_->librarySession_, ops);
    }
}

// ---------------------------------------------------------------------------------------------
// Session

Session* createSession(qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    // nothrow new turns an allocation failure into a kMemoryFull status instead of an exception.
    Session* session = new (std::nothrow) Session;
    if (session == nullptr) {
        if (qverr::raise(status, qvploma::kMemoryFull, "qvplomaerr_memoryFull", QVERR_SOURCE_LOCATION())) {
            status.rootWriter()
                .enterObject("qvxlator_debug")
                .writeString("debug", "failed to allocate Session memory");
        }
        return nullptr;
    }
    session->cache_.reserve(kCacheReserve, status);
    if (status.isError()) {
        Session::destroy(session);
        return nullptr;
    }
    return session;
}

void Session::destroy(Session* session) noexcept {
    delete session;
}

Session::~Session() {
    // Translators of the library go before its session and before the library itself.
    for (CacheEntry& entry : cache_) {
        entry.deleter->destroy(entry.ops);
    }
    cache_.clearAndFree();
    unloadLibrary();
}

void Session::unloadLibrary() noexcept {
    // The library session is destroyed while the library is still mapped. Clearing the pointers
    // afterwards keeps getXlator from calling into a freed library.
    if (destroySession_ != nullptr && librarySession_ != nullptr) {
        destroySession_(librarySession_);
    }
    createSession_ = nullptr;
    destroySession_ = nullptr;
    createXlator_ = nullptr;
    destroyXlator_ = nullptr;
    librarySession_ = nullptr;
    if (library_ != nullptr) {
        FreeLibrary(library_);
        library_ = nullptr;
    }
}

void Session::loadLibrary(qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    if (loadStatus_.isError()) {
        status.mergeFrom(loadStatus_);  // a failed load is not retried for the session's lifetime
        return;
    }
    qvhostq::WideBuffer systemFolder;
    qvhostq::getFolderPath(qvhostq::kFolderSystem, systemFolder, status);
    qvtpl::BasicString path;
    qvtxu::appendUtf16AsUtf8(systemFolder.begin(), systemFolder.end(), qvtxu::StringTarget{path, status});
    if (status.isError()) {
        return;  // reported, not remembered
    }
    qvhostq::trimPath(path);
    path.append(kLibraryPathTail, status);
    if (status.isError()) {
        return;
    }

    // Each lookup takes the status, and a single check after all four decides whether the library
    // session is made.
    library_ = qvdynlib_load(path.c_str(), status);
    createSession_ = reinterpret_cast<LibraryCreateSessionFn>(qvdynlib_symbol(library_, kCreateSessionEntry, status));
    destroySession_ =
        reinterpret_cast<LibraryDestroySessionFn>(qvdynlib_symbol(library_, kDestroySessionEntry, status));
    createXlator_ = reinterpret_cast<LibraryCreateXlatorFn>(qvdynlib_symbol(library_, kCreateXlatorEntry, status));
    destroyXlator_ = reinterpret_cast<LibraryDestroyXlatorFn>(qvdynlib_symbol(library_, kDestroyXlatorEntry, status));
    if (!status.isError()) {
        librarySession_ = createSession_(&status);
        if (librarySession_ == nullptr && !status.isError() &&
            qverr::raise(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound",
                         QVERR_SOURCE_LOCATION())) {
            // A library that returns no session without saying why.
            status.rootWriter()
                .enterObject("qvxlator_debug")
                .writeString("debug", "qvxlatormgr_createSession returned no session");
        }
    }
    // Any failure unloads what was loaded so far and remembers the error, so later getXlator calls
    // get the same error at once.
    if (status.isError()) {
        unloadLibrary();
        loadStatus_.assignFrom(status);
    }
}

bool Session::addToCache(const char* name, XlatorOps* ops, DestroyXlator* deleter, qverr::Status& status) {
    // An empty entry is pushed first and then filled. If the name cannot be copied, the entry is
    // removed again so no nameless entry stays in the cache; on false the caller destroys ops.
    cache_.pushBack(CacheEntry{}, status);
    if (status.isError()) {
        return false;
    }
    cache_.back().name.assign(name, status);
    if (status.isError()) {
        cache_.erase(cache_.size() - 1);
        return false;
    }
    cache_.back().ops = ops;
    // The deleter points at one of the session's own members, which stays valid while the session
    // lives.
    cache_.back().deleter = deleter;
    return true;
}

XlatorOps* Session::getXlator(const char* name, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    // Cached names compare by length and bytes, so only an exact match of the whole name is found.
    const std::size_t length = std::strlen(name);
    for (const CacheEntry& entry : cache_) {
        if (entry.name.size() == length && std::memcmp(entry.name.c_str(), name, length) == 0) {
            return entry.ops;
        }
    }
    for (const RegisteredXlator* node = firstRegisteredXlator(); node != nullptr; node = node->next) {
        if (std::strcmp(node->name, name) == 0) {
            // The factory is called once per name and session, because its result is cached under
            // that name.
            XlatorOps* ops = node->factory(node->name, node->context, status);
            if (status.isError()) {
                return nullptr;
            }
            if (ops == nullptr) {
                raiseXlatorNotFound(status, "xlator not found", "xlatorName", name, QVERR_SOURCE_LOCATION());
                return nullptr;
            }
            // On a cache failure the new translator is destroyed at once, as nothing else would
            // own it.
            if (!addToCache(name, ops, &localDeleter_, status)) {
                localDeleter_.destroy(ops);
                return nullptr;
            }
            return ops;
        }
    }
    // The library is loaded only for names no registration knows. After a failed load library_
    // stays null, and loadLibrary returns the remembered error.
    if (library_ == nullptr) {
        loadLibrary(status);
        if (status.isError()) {
            return nullptr;
        }
    }
    XlatorOps* ops = createXlator_(librarySession_, name, &status, 0);
    if (status.isError()) {
        return nullptr;
    }
    if (ops == nullptr) {
        // A library that makes no translator without saying why.
        raiseXlatorNotFound(status, "xlator not found", "xlatorName", name, QVERR_SOURCE_LOCATION());
        return nullptr;
    }
    // Library translators must go back through the library's destroyXlator.
    if (!addToCache(name, ops, &exportedDeleter_, status)) {
        destroyXlator_(librarySession_, ops);
        return nullptr;
    }
    return ops;
}

char* Session::getStaticDesc(std::int32_t code, const char* translatorName, std::uint32_t language,
                             qverr::Status& status) {
    XlatorOps* ops = getXlator(translatorName, status);
    if (ops == nullptr || status.isError()) {
        return nullptr;
    }
    if (ops->getStaticDesc == nullptr) {
        raiseXlatorNotFound(status, "xlator doesn't support getStaticDesc", "xlatorName", translatorName,
                            QVERR_SOURCE_LOCATION());
        return nullptr;
    }
    // Passes reallocateText with no context; the text returned belongs to the caller and is
    // released with std::free.
    return ops->getStaticDesc(ops, code, language, reallocateText, nullptr, &status);
}

char* Session::getDynamicDesc(const char* elaboration, std::uint32_t language, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    qvtpl::BasicString name;
    // A name that cannot be read is reported as not found, unless copying it already set an error.
    if (!translatorNameOf(elaboration, name, status)) {
        if (!status.isError()) {
            raiseXlatorNotFound(status, "could not find translator key in json", "json", elaboration,
                                QVERR_SOURCE_LOCATION());
        }
        return nullptr;
    }
    XlatorOps* ops = getXlator(name.c_str(), status);
    if (ops == nullptr || status.isError()) {
        return nullptr;
    }
    if (ops->getDynamicDesc == nullptr) {
        raiseXlatorNotFound(status, "xlator doesn't support getDynamicDesc", "xlatorName", name.c_str(),
                            QVERR_SOURCE_LOCATION());
        return nullptr;
    }
    // Asks for the description in the json1 layout that json1.cpp renders.
    return ops->getDynamicDesc(ops, elaboration, language, "json1", reallocateText, nullptr, &status);
}

}  // namespace qvxlator
