// Decides, from three properties of the device, whether a client session's driver session must
// first be opened out of process by the session-manager library (qvKRSessionMgrAPI.dll), opens
// it there and releases it again at close. Session open keeps one manager per non-debug session
// in the hidden session attribute "QVTAVREL_ATTR_OOP_SESSION_MANAGER_PTR".
#pragma once

#include <cstdint>
#include <string>

#include "foundation/qverr/Status.h"
#include "krivi/iviwrapper/ivi.h"
#include "platform/win32/win32.h"
#include "qvkord/LockableInterface.h"
#include "qvtavrelSharedSource/sysAPITools/SysAPIHelper.h"

namespace qvtavrelremote {

// The two calls of the session-manager library (qvKRSessionMgrAPI.dll).
class SessionManagerLibraryInterface {
public:
    virtual ~SessionManagerLibraryInterface() = default;
    virtual void initializeSessionOutOfProcess(const char* sessionName, const char* driverName,
                                               const char* resourceName, bool reset, bool idQuery,
                                               const char* optionString, const char* channelList,
                                               std::int32_t timeoutMs, std::int32_t* session,
                                               qverr::Status& status) = 0;
    virtual void releaseSessionOutOfProcess(const char* sessionName, std::int32_t timeoutMs,
                                            qverr::Status& status) = 0;
};

// The library found by name in the system folder at each call; a library or function that cannot
// be found fails the call with -52006 naming it.
SessionManagerLibraryInterface& sessionManagerLibrary();

class OutOfProcessSessionManagerInterface {
public:
    virtual ~OutOfProcessSessionManagerInterface() = default;
    virtual void startIfRequired() = 0;
    virtual void release() = 0;
    virtual ViStatus requestControl(ViSession session) = 0;
    virtual bool isStarted() const = 0;
};

class OutOfProcessSessionManager : public OutOfProcessSessionManagerInterface {
public:
    // The device property tags that decide the start.
    static constexpr ULONG kOutOfProcessCapableTag = 0x10001000;
    static constexpr ULONG kSessionKindTag = 0x10002000;
    static constexpr ULONG kOutOfProcessEnabledTag = 0x10003000;
    // The driver the session manager opens, and the time-out of its calls.
    static constexpr const char* kDriverName = "qvtavrel_32";
    static constexpr std::int32_t kTimeoutMs = 10000;

    // Keeps the open's arguments and reads the device's three properties through `devices`
    // (the device of `resolvedResourceName`); a device not found, several found or a property that
    // cannot be read throws.
    OutOfProcessSessionManager(const std::string& resourceName, ViInt16 idQuery, ViInt16 reset,
                               const std::string& optionString, const std::string& channelList,
                               std::int32_t language, const std::string& resolvedResourceName,
                               qvtavrelsharedsource::SysAPIHelperInterface& devices,
                               SessionManagerLibraryInterface& library = sessionManagerLibrary());

    // Starts the session out of process when the device is capable (true), of kind 1 and enabled
    // (true); the session table's lock is let go of (one level) for the session manager's call.
    void startIfRequired() override;
    // The session table whose lock the caller holds around startIfRequired. Without one the start
    // looks the process's table up itself, while that lock is held, which puts the table lookup's
    // own lock after the table's lock (the lookup's first call takes them the other way round).
    void setSessionTable(qvkord::LockableInterface* table) { table_ = table; }
    // When started: releases the out-of-process session (a negative code throws).
    void release() override;
    // qvTavrelRemote_RequestPrivilege(session, 3).
    ViStatus requestControl(ViSession session) override;
    bool isStarted() const override { return started_; }
    const char* sessionName() const { return sessionName_; }

    // The option string handed to the session manager: "Language:<code>;" as the first tag of the
    // first "DriverSetup=", or ",DriverSetup=Language:<code>;" appended.
    static std::string optionStringWithLanguage(const std::string& optionString, std::int32_t language);
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
    static std::string guidText(const GUID& guid);

private:
    void start();

    std::string resourceName_;
    ViInt16 idQuery_;
    ViInt16 reset_;
    std::string optionString_;
    std::string channelList_;
    std::int32_t language_;
    SessionManagerLibraryInterface& library_;
    qvkord::LockableInterface* table_ = nullptr;
    bool capable_ = false;
    std::uint32_t kind_ = 0;
    bool enabled_ = false;
    bool started_ = false;
    char sessionName_[256] = {};
};

}  // namespace qvtavrelremote
