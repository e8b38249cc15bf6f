/*
 * Opens a driver session in a separate host process through the session-manager library, and
 * releases it at close. The library is loaded once and kept, while its two functions are looked up
 * by name at each call. The constructor reads three device properties that decide whether
 * startIfRequired runs start. The start names the session after a fresh GUID and tags the option
 * string with the language. It lets go of the session table's lock for the library call and takes
 * it back on every path. release reaches the library only once a start has succeeded.
 */
#include "qvtavrelRemote/client/OutOfProcessSessionManager.h"

#include <cstdio>
#include <mutex>

#include "foundation/qverr/Exception.h"
#include "foundation/qvploma/Errors.h"
#include "include/qvtavrelRemote.h"
#include "qvkord/SessionInformationManager.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"
#include "sysapiwrap/propbag/PropertyBagHandle.h"

namespace qvtavrelremote {
namespace {

constexpr const char* kLibraryName = "qvKRSessionMgrAPI.dll";

using InitializeFn = void (*)(const char*, const char*, const char*, bool, bool, const char*, const char*,
                              std::int32_t, std::int32_t*, qverr::Status*);
using ReleaseFn = void (*)(const char*, std::int32_t, qverr::Status*);

// The library is loaded at its first use and then kept for the life of the process: it knows the
// sessions it started only while it is loaded, and a release must still find the session that an
// earlier open started (freed in between, it would have forgotten it, leaving the session's host
// running). A library that cannot be loaded is looked for again at the next call.
class Library final {
public:
    // Looked up anew on every call. A failure reports kResourceNotFound, naming the function when
    // the library loaded and naming the library when it did not.
    template <class Function>
    static Function function(const char* name) {
        const HMODULE module = loaded();
        FARPROC entry = module != nullptr ? GetProcAddress(module, name) : nullptr;
        if (entry == nullptr) {
            qverr::Status status;
            qverr::raiseWithOrderedData(status, qvploma::kResourceNotFound, "qvplomaerr_resourceNotFound",
                                        QVERR_SOURCE_LOCATION())
                .appendStringUsage({qverr::kUsageTypeParameterName, module != nullptr ? name : kLibraryName});
            throw qverr::Exception(status);
        }
        return reinterpret_cast<Function>(entry);
    }

private:
    // Serialized by the mutex. Only a successful load is cached, so a null result makes the next
    // call try LoadLibraryA again.
    static HMODULE loaded() {
        static std::mutex mutex;
        static HMODULE module = nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        if (module == nullptr) {
            module = LoadLibraryA(kLibraryName);
        }
        return module;
    }
};

// Forwards each call to the library's export of the same role, passing the status by address.
class SessionManagerLibrary final : public SessionManagerLibraryInterface {
public:
    void initializeSessionOutOfProcess(const char* sessionName, const char* driverName, const char* resourceName,
                                       bool reset, bool idQuery, const char* optionString, const char* channelList,
                                       std::int32_t timeoutMs, std::int32_t* session, qverr::Status& status) override {
        Library::function<InitializeFn>("qvKRSessionMgrAPI_InitializeSessionOutOfProcess")(
            sessionName, driverName, resourceName, reset, idQuery, optionString, channelList, timeoutMs, session,
            &status);
    }
    void releaseSessionOutOfProcess(const char* sessionName, std::int32_t timeoutMs, qverr::Status& status) override {
        Library::function<ReleaseFn>("qvKRSessionMgrAPI_ReleaseSessionOutOfProcess")(sessionName, timeoutMs, &status);
    }
};

// Indices 0 to 5 map to the six codes and anything else to "zz"; for example 2 gives "de" and 7
// gives "zz".
const char* languageCode(std::int32_t language) {
    static const char* const codes[] = {"en", "fr", "de", "jp", "ko", "ch"};
    return language >= 0 && language < 6 ? codes[language] : "zz";
}

}  // namespace

SessionManagerLibraryInterface& sessionManagerLibrary() {
    // Never destroyed, as the module it reaches: a close that releases its session may run while
    // the process exits.
    static SessionManagerLibrary* const library = new SessionManagerLibrary();
    return *library;
}

OutOfProcessSessionManager::OutOfProcessSessionManager(const std::string& resourceName, ViInt16 idQuery,
                                                       ViInt16 reset, const std::string& optionString,
                                                       const std::string& channelList, std::int32_t language,
                                                       const std::string& resolvedResourceName,
                                                       qvtavrelsharedsource::SysAPIHelperInterface& devices,
                                                       SessionManagerLibraryInterface& library)
    : resourceName_(resourceName),
      idQuery_(idQuery),
      reset_(reset),
      optionString_(optionString),
      channelList_(channelList),
      language_(language),
      library_(library) {
    sysapiwrap::PropertyBagHandle device;
    if (!devices.findDevice(resolvedResourceName, device)) {
        qverr::throwError(qvtavrelerrors::ERROR_UNKNOWN_DEVICE, "qvtavrelerrors::ERROR_UNKNOWN_DEVICE",
                          QVERR_SOURCE_LOCATION());
    }
    capable_ = device.getBool(kOutOfProcessCapableTag);
    kind_ = device.getUInt32(kSessionKindTag);
    enabled_ = device.getBool(kOutOfProcessEnabledTag);
}

// started_ is set only after start returns, so a start that throws leaves release doing nothing.
void OutOfProcessSessionManager::startIfRequired() {
    if (capable_ && kind_ == 1 && enabled_) {
        start();
        started_ = true;
    }
}

// Only the first "DriverSetup=" gets the tag. Example: "Simulate=1,DriverSetup=Model:x" with
// language 1 becomes "Simulate=1,DriverSetup=Language:fr;Model:x", and "Simulate=1" with language
// 0 becomes "Simulate=1,DriverSetup=Language:en;".
std::string OutOfProcessSessionManager::optionStringWithLanguage(const std::string& optionString,
                                                                 std::int32_t language) {
    const std::string tag = std::string("Language:") + languageCode(language) + ";";
    static const std::string kDriverSetup = "DriverSetup=";
    std::string result = optionString;
    const std::size_t at = result.find(kDriverSetup);
    if (at != std::string::npos) {
        result.insert(at + kDriverSetup.size(), tag);
    } else {
        result += "," + kDriverSetup + tag;
    }
    return result;
}

// The braced text is 38 characters plus the terminator, which fits in the 64-byte buffer.
std::string OutOfProcessSessionManager::guidText(const GUID& guid) {
    char text[64];
    std::snprintf(text, sizeof text, "{%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned short>(guid.Data2),
                  static_cast<unsigned short>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

void OutOfProcessSessionManager::start() {
    const std::string options = optionStringWithLanguage(optionString_, language_);
    GUID guid{};
    const HRESULT hr = CoCreateGuid(&guid);
    // A negative HRESULT is a failure code, and it becomes kOsFault before any lock is touched.
    if (hr < 0) {
        qverr::throwError(qvploma::kOsFault, "qvplomaerr_osFault", QVERR_SOURCE_LOCATION());
    }
    const std::string name = guidText(guid);
    // snprintf truncates the name to the 255 characters that sessionName_ can hold, always leaving
    // a terminator.
    std::snprintf(sessionName_, sizeof sessionName_, "%s", name.c_str());

    // A table set through setSessionTable is used as is; otherwise the process's table is looked
    // up, and a failed lookup throws before the unlock.
    qvkord::LockableInterface* table = table_;
    if (table == nullptr) {
        qverr::Status status;
        table = qvkord::getSessionInformationManager(status);
        status.throwIfError();
    }
    // The host process opens the driver session and serves it; it needs the table meanwhile.
    table->unlock();
    qverr::Status result;
    std::int32_t session = 0;
    // If the library call throws, the table is locked again before rethrowing, so the caller's
    // lock level is restored on this path too.
    try {
        library_.initializeSessionOutOfProcess(sessionName_, kDriverName, resourceName_.c_str(), true, true,
                                               options.c_str(), channelList_.c_str(), kTimeoutMs, &session, result);
    } catch (...) {
        qverr::Status relock;
        table->lock(relock);
        throw;
    }
    qverr::Status relock;
    table->lock(relock);
    // The library's status is checked before the relock's, so when both failed the library's error
    // is the one that propagates.
    result.throwIfError();
    relock.throwIfError();
}

// A manager that never started has no out-of-process session, so nothing is sent to the library.
void OutOfProcessSessionManager::release() {
    if (!started_) {
        return;
    }
    qverr::Status status;
    library_.releaseSessionOutOfProcess(sessionName_, kTimeoutMs, status);
    status.throwIfError();
}

ViStatus OutOfProcessSessionManager::requestControl(ViSession session) {
    return qvTavrelRemote_RequestPrivilege(session, 3);
}

}  // namespace qvtavrelremote
