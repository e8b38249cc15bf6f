/*
 * Builds the Windows security objects for pipe authentication around the process's user SID, which
 * is read from the process token and turned into SDDL text. The server-side managers give each new
 * pipe instance the descriptor made from that text and compare an instance's owner with the SID.
 * The client-side same-user verifier instead runs an Authz access check for the pipe's owner
 * against a reference descriptor. Most failing system calls are logged through GlobalOutput with
 * their error code and then thrown as transport exceptions.
 */
#include "transport/TPipeAccessControl.h"

#include <cstdio>
#include <memory>
#include <new>

#include <string>

#include <thrift/TOutput.h>

namespace qvtransport {

using apache::thrift::GlobalOutput;

namespace {

// Frees a LocalAlloc block at scope end.
struct LocalFreeGuard {
    void* block;
    ~LocalFreeGuard() {
        if (block != nullptr) {
            LocalFree(block);
        }
    }
};

[[noreturn]] void failWithLastError(const char* diagnostic, const char* message) {
    // GetLastError is read before the throw, so callers that make other calls after the failed one
    // must restore its error first, as the CopySid path does.
    GlobalOutput.perror(diagnostic, static_cast<int>(GetLastError()));
    throw TLocalAuthException(message);
}

// The user SID of the process as text (ConvertSidToStringSidA).
std::string sidString(PSID sid) {
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) {
        failWithLastError("ConvertSidToStringSid errored GLE=", "ConvertSidToStringSid");
    }
    // The guard is made only after the conversion succeeded, and the std::string copy is built
    // before the guard frees the LocalAlloc block on return.
    LocalFreeGuard guard{text};
    return std::string(text);
}

}  // namespace

// --- TLocalAuthException ---------------------------------------------------------------------

TLocalAuthException::TLocalAuthException(const std::string& message)
    : TTransportException(TTransportException::INTERNAL_ERROR, message) {}

const char* TLocalAuthException::what() const noexcept {
    // An exception made with an empty message still names its class instead of giving an empty
    // text.
    return message_.empty() ? "TLocalAuthException" : message_.c_str();
}

// --- TSddlSecurityAttributes -----------------------------------------------------------------

TSddlSecurityAttributes::TSddlSecurityAttributes() {
    attributes_.nLength = sizeof(SECURITY_ATTRIBUTES);
    // Null until setFromSddl succeeds; the destructor frees only a non-null descriptor.
    attributes_.lpSecurityDescriptor = nullptr;
    attributes_.bInheritHandle = FALSE;
}

TSddlSecurityAttributes::~TSddlSecurityAttributes() {
    if (attributes_.lpSecurityDescriptor != nullptr) {
        LocalFree(attributes_.lpSecurityDescriptor);
    }
}

void TSddlSecurityAttributes::setFromSddl(const std::string& sddl) {
    // The previous descriptor is freed first, so a second call replaces it without a leak. After a
    // failed conversion the attributes hold no descriptor at all, not the old one.
    if (attributes_.lpSecurityDescriptor != nullptr) {
        LocalFree(attributes_.lpSecurityDescriptor);
        attributes_.lpSecurityDescriptor = nullptr;
    }
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                              &attributes_.lpSecurityDescriptor, nullptr)) {
        attributes_.lpSecurityDescriptor = nullptr;
        failWithLastError("ConvertStringSecurityDescriptorToSecurityDescriptorA errored GLE=",
                          "ConvertStringSecurityDescriptorToSecurityDescriptorA");
    }
}

// --- TMyUserAccountSid -----------------------------------------------------------------------

TMyUserAccountSid::TMyUserAccountSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        failWithLastError("TMyUserAccountSid::OpenProcessToken errored GLE=", "TMyUserAccountSid::OpenProcessToken");
    }
    struct TokenGuard {
        HANDLE h;
        ~TokenGuard() {
            CloseHandle(h);
        }
    } tokenGuard{token};

    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);  // only the size counts
    // The size query fails by design with an insufficient-buffer error, so only a size of 0 counts
    // as failure.
    if (size == 0) {
        failWithLastError("TMyUserAccountSid::GetTokenInformation errored GLE=",
                          "TMyUserAccountSid::GetTokenInformation");
    }
    std::unique_ptr<BYTE[]> info(new BYTE[size]);
    if (!GetTokenInformation(token, TokenUser, info.get(), size, &size)) {
        failWithLastError("TMyUserAccountSid::GetTokenInformation errored GLE=",
                          "TMyUserAccountSid::GetTokenInformation");
    }
    // This SID lives inside `info`, which is freed at scope end. So a copy of exactly GetLengthSid
    // bytes is kept on the process heap and freed by the destructor.
    PSID user = reinterpret_cast<TOKEN_USER*>(info.get())->User.Sid;
    const DWORD length = GetLengthSid(user);
    PSID copy = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length);
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    if (!CopySid(length, copy, user)) {
        // HeapFree may overwrite the last error, so CopySid's code is saved and restored for the
        // log.
        const DWORD error = GetLastError();
        HeapFree(GetProcessHeap(), 0, copy);
        SetLastError(error);
        failWithLastError("TMyUserAccountSid::CopySid errored GLE=", "TMyUserAccountSid::CopySid");
    }
    sid_ = copy;
}

TMyUserAccountSid::~TMyUserAccountSid() {
    if (sid_ != nullptr) {
        HeapFree(GetProcessHeap(), 0, sid_);
    }
}

// --- TAuthManager ----------------------------------------------------------------------------

TAuthManager::TAuthManager() {
    if (!AuthzInitializeResourceManager(AUTHZ_RM_FLAG_NO_AUDIT, nullptr, nullptr, nullptr, nullptr, &handle_)) {
        GlobalOutput.perror("TAuthManager::AuthzInitializeResourceManager errored GLE=",
                            static_cast<int>(GetLastError()));
        // Thrown as a plain transport exception of type UNKNOWN.
        throw TTransportException(TTransportException::UNKNOWN, "TAuthManager::AuthzInitializeResourceManager");
    }
}

TAuthManager::~TAuthManager() {
    AuthzFreeResourceManager(handle_);
}

// --- SDDL texts ------------------------------------------------------------------------------

std::string sameUserPermissionSddl(const std::string& s) {
    // With SID text X this gives "O:XD:(D;;FA;;;NU)(A;;FA;;;SY)…(A;;FA;;;X)". The deny ACE for
    // network logons comes first because ACEs are evaluated in order, so a network logon of X or
    // of an administrator is still refused.
    return "O:" + s + "D:(D;;FA;;;NU)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + s + ")";
}

std::string everyonePermissionSddl(const std::string& s) {
    // Generic read and write on a file without FILE_CREATE_PIPE_INSTANCE.
    char mask[20];
    // "0x" plus eight hex digits is 11 characters with the terminator, well inside the 20-byte
    // buffer.
    std::snprintf(mask, sizeof mask, "0x%08X", 0x0012019Bu);
    return "O:" + s + "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + s + ")" + "(A;;" + mask + ";;;WD)";
}

std::string sameUserVerifierSddl(const std::string& s) {
    // The verifier's reference: no deny ACE, and only SY, BA and X get FA, the right
    // canHandleOwnerControlTarget tests for.
    return "O:" + s + "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + s + ")";
}

// --- Permission managers ---------------------------------------------------------------------

TSameUserPermissionManager::TSameUserPermissionManager() {
    // Both members are constructed before this body runs, so the SID is ready here.
    securityAttributes.setFromSddl(sameUserPermissionSddl(sidString(userSid.get())));
}

SECURITY_ATTRIBUTES* TSameUserPermissionManager::getSecurityAttributes() {
    return securityAttributes.get();
}

void TSameUserPermissionManager::checkOwner(HANDLE pipe) {
    checkOwnerEqual(userSid.get(), pipe);
}

TEveryoneIncludingNetworkPermissionManager::TEveryoneIncludingNetworkPermissionManager() {
    securityAttributes.setFromSddl(everyonePermissionSddl(sidString(userSid.get())));
}

SECURITY_ATTRIBUTES* TEveryoneIncludingNetworkPermissionManager::getSecurityAttributes() {
    return securityAttributes.get();
}

void TEveryoneIncludingNetworkPermissionManager::checkOwner(HANDLE pipe) {
    checkOwnerEqual(userSid.get(), pipe);
}

// --- Access verifiers ------------------------------------------------------------------------

DWORD TDoNotCareAccessVerifier::createFileFlags() const {
    return 0;
}

bool TDoNotCareAccessVerifier::isTrusted(HANDLE) {
    return true;
}

TServerIsSameUserAccessVerifier::TServerIsSameUserAccessVerifier() {
    // The SID is needed only to build the SDDL text, so it is a local freed when the constructor
    // ends.
    TMyUserAccountSid user;
    securityAttributes.setFromSddl(sameUserVerifierSddl(sidString(user.get())));
}

DWORD TServerIsSameUserAccessVerifier::createFileFlags() const {
    return SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;
}

bool TServerIsSameUserAccessVerifier::isTrusted(HANDLE pipe) {
    return canHandleOwnerControlTarget(authManager.get(), pipe, securityAttributes.descriptor());
}

// --- Checks ----------------------------------------------------------------------------------

void checkOwnerEqual(PSID expectedOwner, HANDLE pipe) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                         nullptr, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) {
        GlobalOutput.perror("checkOwnerEqual::GetSecurityInfo errored WinError=", static_cast<int>(result));
        throw TLocalAuthException("checkOwnerEqual::GetSecurityInfo");
    }
    // `owner` points into `descriptor`, so the comparison must come before LocalFree releases that
    // block.
    const bool equal = EqualSid(owner, expectedOwner) != FALSE;
    LocalFree(descriptor);
    if (!equal) {
        throw TLocalAuthException("checkOwnerEqual: Current user is no longer pipe owner!");
    }
}

bool canHandleOwnerControlTarget(AUTHZ_RESOURCE_MANAGER_HANDLE resourceManager, HANDLE pipe,
                                 PSECURITY_DESCRIPTOR reference) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                         nullptr, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) {
        GlobalOutput.perror("canHandleOwnerControlTarget::GetSecurityInfo errored WinError=", static_cast<int>(result));
        throw TLocalAuthException("canHandleOwnerControlTarget::GetSecurityInfo");
    }
    // Freed only at return, because `owner` points into this block and is still used by
    // AuthzInitializeContextFromSid.
    LocalFreeGuard descriptorGuard{descriptor};

    AUTHZ_CLIENT_CONTEXT_HANDLE context = nullptr;
    if (!AuthzInitializeContextFromSid(0, owner, resourceManager, nullptr, LUID{0, 0}, nullptr, &context)) {
        failWithLastError("canHandleOwnerControlTarget::AuthzInitializeContextFromSid errored GLE=",
                          "canHandleOwnerControlTarget::AuthzInitializeContextFromSid");
    }
    struct ContextGuard {
        AUTHZ_CLIENT_CONTEXT_HANDLE h;
        ~ContextGuard() {
            AuthzFreeContext(h);
        }
    } contextGuard{context};

    // MAXIMUM_ALLOWED asks for every right the reference would grant the owner; the single-result
    // reply returns them in `granted`.
    AUTHZ_ACCESS_REQUEST request{MAXIMUM_ALLOWED, nullptr, nullptr, 0, nullptr};
    ACCESS_MASK granted = 0;
    DWORD error = 0;
    AUTHZ_ACCESS_REPLY reply{1, &granted, nullptr, &error};
    if (!AuthzAccessCheck(0, context, &request, nullptr, reference, nullptr, 0, &reply, nullptr)) {
        GlobalOutput.perror("canHandleOwnerControlTarget::AuthzAccessCheck errored GLE=",
                            static_cast<int>(GetLastError()));
        // A failing check is logged and answered as "not trusted" rather than thrown.
        return false;
    }
    // Example: an owner that is the client's user gets FA from the reference, so `granted` holds
    // all FILE_ALL_ACCESS bits and the result is true. An owner matching none of the three ACEs is
    // granted 0, so the result is false.
    return (granted & FILE_ALL_ACCESS) == FILE_ALL_ACCESS || (granted & GENERIC_ALL) != 0;
}

}  // namespace qvtransport
