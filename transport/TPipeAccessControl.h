// Local authentication of the named pipe: the permission managers of the server side (the
// security descriptor of every pipe instance and the check that the instance belongs to the
// server's user) and the access verifiers of the client side (flags for the open and the trust
// decision about the process at the other end).
//
// Every failed step is a TLocalAuthException, a transport exception, so a refused or failed
// authentication looks to callers exactly like a failed open.
#pragma once

#include "platform/win32/win32.h"

#include <string>

#include <thrift/transport/TTransportException.h>

namespace qvtransport {

using apache::thrift::transport::TTransportException;

// A failed local-authentication step; its type is always INTERNAL_ERROR (7).
class TLocalAuthException : public TTransportException {
public:
    explicit TLocalAuthException(const std::string& message = std::string());
    const char* what() const noexcept override;
};

// SECURITY_ATTRIBUTES whose descriptor is made from SDDL text and owned; handles are never
// inherited.
class TSddlSecurityAttributes {
public:
    TSddlSecurityAttributes();
    ~TSddlSecurityAttributes();
    TSddlSecurityAttributes(const TSddlSecurityAttributes&) = delete;
    TSddlSecurityAttributes& operator=(const TSddlSecurityAttributes&) = delete;

    // Replaces the descriptor by the one the text describes; throws TLocalAuthException.
    void setFromSddl(const std::string& sddl);
    SECURITY_ATTRIBUTES* get() {
        return &attributes_;
    }
    PSECURITY_DESCRIPTOR descriptor() const {
        return attributes_.lpSecurityDescriptor;
    }

private:
    SECURITY_ATTRIBUTES attributes_;
};

// A copy of the calling process's user SID (from its token), on the process heap.
class TMyUserAccountSid {
public:
    TMyUserAccountSid();
    ~TMyUserAccountSid();
    TMyUserAccountSid(const TMyUserAccountSid&) = delete;
    TMyUserAccountSid& operator=(const TMyUserAccountSid&) = delete;
    PSID get() const {
        return sid_;
    }

private:
    PSID sid_ = nullptr;
};

// An Authz resource manager without auditing.
class TAuthManager {
public:
    TAuthManager();
    ~TAuthManager();
    TAuthManager(const TAuthManager&) = delete;
    TAuthManager& operator=(const TAuthManager&) = delete;
    AUTHZ_RESOURCE_MANAGER_HANDLE get() const {
        return handle_;
    }

private:
    AUTHZ_RESOURCE_MANAGER_HANDLE handle_ = nullptr;
};

// Server side: the security attributes of new pipe instances and the owner check of each.
class TPurePermissionManager {
public:
    TPurePermissionManager() = default;
    virtual ~TPurePermissionManager() = default;
    TPurePermissionManager(const TPurePermissionManager&) = delete;
    TPurePermissionManager& operator=(const TPurePermissionManager&) = delete;

    virtual SECURITY_ATTRIBUTES* getSecurityAttributes() = 0;
    // Returns when the pipe instance belongs to the manager's user; throws TLocalAuthException.
    virtual void checkOwner(HANDLE pipe) = 0;
};

// SYSTEM, Administrators and the server's own user; network logons denied.
class TSameUserPermissionManager : public TPurePermissionManager {
public:
    TSameUserPermissionManager();
    SECURITY_ATTRIBUTES* getSecurityAttributes() override;
    void checkOwner(HANDLE pipe) override;

private:
    TSddlSecurityAttributes securityAttributes;
    TMyUserAccountSid userSid;
};

// As the same-user manager, and everyone (network users included) may connect, read and write
// but not add instances.
class TEveryoneIncludingNetworkPermissionManager : public TPurePermissionManager {
public:
    TEveryoneIncludingNetworkPermissionManager();
    SECURITY_ATTRIBUTES* getSecurityAttributes() override;
    void checkOwner(HANDLE pipe) override;

private:
    TSddlSecurityAttributes securityAttributes;
    TMyUserAccountSid userSid;
};

// Client side: flags for CreateFileA and the trust decision about the server.
class TPureAccessVerifier {
public:
    TPureAccessVerifier() = default;
    virtual ~TPureAccessVerifier() = default;
    TPureAccessVerifier(const TPureAccessVerifier&) = delete;
    TPureAccessVerifier& operator=(const TPureAccessVerifier&) = delete;

    virtual DWORD createFileFlags() const = 0;
    virtual bool isTrusted(HANDLE pipe) = 0;
};

// Trusts every server and adds no flags.
class TDoNotCareAccessVerifier : public TPureAccessVerifier {
public:
    DWORD createFileFlags() const override;
    bool isTrusted(HANDLE pipe) override;
};

// Trusts a server owned by the client's own user, LocalSystem or an administrator; the server may
// not impersonate the client beyond the anonymous level.
class TServerIsSameUserAccessVerifier : public TPureAccessVerifier {
public:
    TServerIsSameUserAccessVerifier();
    DWORD createFileFlags() const override;
    bool isTrusted(HANDLE pipe) override;

private:
    TSddlSecurityAttributes securityAttributes;
    TAuthManager authManager;
};

// The SDDL texts, around the user SID in string form.
std::string sameUserPermissionSddl(const std::string& userSid);
std::string everyonePermissionSddl(const std::string& userSid);
std::string sameUserVerifierSddl(const std::string& userSid);

// Throws TLocalAuthException unless the pipe instance is owned by `expectedOwner`.
void checkOwnerEqual(PSID expectedOwner, HANDLE pipe);
// Whether the owner of the pipe's other end is granted full access by `reference`. Throws when
// the owner cannot be read or no Authz context can be made; a failing access check is "no".
bool canHandleOwnerControlTarget(AUTHZ_RESOURCE_MANAGER_HANDLE resourceManager, HANDLE pipe,
                                 PSECURITY_DESCRIPTOR reference);

}  // namespace qvtransport
