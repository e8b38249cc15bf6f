// Translators: named objects that turn a status code (its static description) or a status
// elaboration (its dynamic description) into text in one of the six languages.
//
// A translator session finds translators by name: first in its own cache, then in the
// process-wide list of translators registered at load time (the built-in "qvxlator_default",
// which reads the error-explanation files below the shared folder), and finally in the external
// translator library qvxlator.dll of the Windows system folder, loaded on first need and at most
// once per session: a failed load is remembered for the session's lifetime.
//
// The function table of a translator and the four entry points of the library are shared with
// that library, so their layout is fixed. Texts a translator returns are allocated through the
// allocate callback that the caller hands in and released by the caller with the C run-time's
// free. Statuses handed across are qverr::Status records, which the callee fills through their
// own reallocate callback.
//
// Every operation that takes a status does nothing when it already holds an error and sets an
// error only into a good status. No operation throws. A session serves one thread at a time;
// sessions are independent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvtpl/Vector.h"
#include "platform/win32/win32.h"

namespace qvxlator {

// Language codes (0 English, 1 French, 2 German, 3 Japanese, 4 Korean, 5 simplified Chinese)
// and translator language ids (the code plus one).
inline constexpr std::int32_t kLanguageCount = 6;

// The translator language id of a language code: code + 1 for 0..5. Any other code gives 1
// (English) and, into a good status, -52005 ("qvplomaerr_invalidParameter") naming the code.
std::int32_t toLanguageId(std::int32_t languageCode, qverr::Status& status);

// The allocate callback handed to every translator call: (memory, size, context, status) ->
// memory, with realloc's meaning; size 0 frees. `status` may be null.
using AllocateFn = void* (*)(void* memory, std::size_t size, void* context, qverr::Status* status);

// The allocate callback of this library. Size 0 frees `memory` and gives null. Otherwise, with a
// null or good status, reallocates with the C run-time (a failure sets -52000
// "qvplomaerr_memoryFull" into a given status and gives null, `memory` untouched); with a status
// that holds an error it gives null and leaves `memory` alone. `context` is ignored.
void* reallocateText(void* memory, std::size_t size, void* context, qverr::Status* status);

// The function table of a translator (layout fixed: one pointer-sized field each).
struct XlatorOps {
    std::uint64_t size;  // 32; not examined
    void (*destroy)(XlatorOps* ops);
    // Description of a code in the language (bits 0..7 the language code, 8..11 passed through);
    // null when the translator has none. Null when unsupported.
    char* (*getStaticDesc)(XlatorOps* ops, std::int32_t code, std::uint32_t language, AllocateFn allocate,
                           void* allocateContext, qverr::Status* status);
    // Description of an elaboration as a JSON object text ("dynamic" and "debug" arrays of
    // report items) in the given format ("json1"). Null when unsupported.
    char* (*getDynamicDesc)(XlatorOps* ops, const char* elaboration, std::uint32_t language, const char* format,
                            AllocateFn allocate, void* allocateContext, qverr::Status* status);
};
static_assert(sizeof(XlatorOps) == 32, "the translator function table is shared with qvxlator.dll");

// The entry points of qvxlator.dll.
using LibraryCreateSessionFn = void* (*)(qverr::Status* status);
using LibraryDestroySessionFn = void (*)(void* librarySession);
using LibraryCreateXlatorFn = XlatorOps* (*)(void* librarySession, const char* name, qverr::Status* status,
                                             std::uintptr_t reserved);
using LibraryDestroyXlatorFn = void (*)(void* librarySession, XlatorOps* ops);

inline constexpr const char* kLibraryFileName = "qvxlator.dll";
inline constexpr const char* kCreateSessionEntry = "qvxlatormgr_createSession";
inline constexpr const char* kDestroySessionEntry = "qvxlatormgr_destroySession";
inline constexpr const char* kCreateXlatorEntry = "qvxlatormgr_createXlator";
inline constexpr const char* kDestroyXlatorEntry = "qvxlatormgr_destroyXlator";

// The built-in translator.
inline constexpr const char* kDefaultXlatorName = "qvxlator_default";

// ---------------------------------------------------------------------------------------------
// Registered translators: a process-wide list, appended to by load-time initialisers only and
// read without locking afterwards.

using XlatorFactoryFn = XlatorOps* (*)(const char* name, const char* context, qverr::Status& status);

struct RegisteredXlator {
    RegisteredXlator* next = nullptr;
    RegisteredXlator** backLink = nullptr;  // the link that points at this node
    const char* name;
    const char* context;
    XlatorFactoryFn factory;
};

// Appends `node` (which must live for the rest of the process) to the list. Load time only.
void registerXlator(RegisteredXlator& node) noexcept;

// The first registered node (registration order continues through `next`).
const RegisteredXlator* firstRegisteredXlator() noexcept;

// ---------------------------------------------------------------------------------------------
// Deleters of cached translators.

class DestroyXlator {
public:
    virtual ~DestroyXlator() = default;
    virtual void destroy(XlatorOps* ops) = 0;
};

// A translator of the registered list: its own destroy entry.
class DestroyLocalXlator final : public DestroyXlator {
public:
    void destroy(XlatorOps* ops) override;
};

class Session;

// A translator of the library: the library's destroyXlator with the session's library session.
class DestroyExportedXlator final : public DestroyXlator {
public:
    explicit DestroyExportedXlator(Session* session) noexcept : session_(session) {}
    void destroy(XlatorOps* ops) override;

private:
    Session* session_;
};

// ---------------------------------------------------------------------------------------------

class Session {
public:
    // A new session (nothing loaded, empty cache, good load status), or null: at once when
    // `status` holds an error, -52000 when it cannot be allocated.
    friend Session* createSession(qverr::Status& status);

    // Destroys every cached translator (its deleter), unloads the library (its destroySession
    // first) and frees the session. Null is ignored.
    static void destroy(Session* session) noexcept;

    // The translator named `name`; the session keeps ownership. Null on failure.
    XlatorOps* getXlator(const char* name, qverr::Status& status);

    // The static description of `code` by the translator `translatorName`, allocated by
    // reallocateText (free it with free()); null on failure, and -52006 when the translator has
    // no static descriptions.
    char* getStaticDesc(std::int32_t code, const char* translatorName, std::uint32_t language,
                        qverr::Status& status);

    // The dynamic description of an elaboration by the translator its "translator" member names,
    // as a JSON object text allocated by reallocateText; null on failure (-52006 when the
    // elaboration names no translator or the translator has no dynamic descriptions).
    char* getDynamicDesc(const char* elaboration, std::uint32_t language, qverr::Status& status);

    // Whether the translator library is loaded now (for tests and diagnostics).
    bool libraryLoaded() const noexcept { return library_ != nullptr; }

private:
    friend class DestroyExportedXlator;

    struct CacheEntry {
        qvtpl::BasicString name;
        XlatorOps* ops = nullptr;
        DestroyXlator* deleter = nullptr;
    };

    Session() noexcept : exportedDeleter_(this) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void loadLibrary(qverr::Status& status);
    void unloadLibrary() noexcept;
    // Appends {name, ops, deleter}; false (the entry removed again) when it cannot be stored.
    bool addToCache(const char* name, XlatorOps* ops, DestroyXlator* deleter, qverr::Status& status);

    HMODULE library_ = nullptr;
    qverr::Status loadStatus_;
    LibraryCreateSessionFn createSession_ = nullptr;
    LibraryDestroySessionFn destroySession_ = nullptr;
    LibraryCreateXlatorFn createXlator_ = nullptr;
    LibraryDestroyXlatorFn destroyXlator_ = nullptr;
    void* librarySession_ = nullptr;
    DestroyLocalXlator localDeleter_;
    DestroyExportedXlator exportedDeleter_;
    qvtpl::Vector<CacheEntry> cache_;
};

Session* createSession(qverr::Status& status);

// Releases a session made by createSession (Session::destroy); for scope-bound use.
struct SessionDeleter {
    void operator()(Session* session) const noexcept { Session::destroy(session); }
};

}  // namespace qvxlator
