// A peer process for the pipe tests, driven line by line on standard input; every command
// answers one line on standard output: "ok ..." or "err <Windows error number>".
//
//   serve <name> <sddl|-> <maxInstances>   create an instance          -> ok <id>
//   connect <id>                           ConnectNamedPipe and wait   -> ok
//   open <name>                            client open (read/write)    -> ok <id> <owner SID>
//   owner <id>                             GetSecurityInfo owner       -> ok <SID>
//   trusted <id>                           owner passes the same-user check -> ok 1|0
//   write <id> <text>                      write the text              -> ok
//   read <id>                              read what is there (waits)  -> ok <text>
//   wait <name> <ms>                       WaitNamedPipeA              -> ok
//   writebig <id> <bytes>                  start a write, left pending -> ok pending | ok <n>
//   collect <id>                           wait for that write         -> ok <n> | err <error> <n>
//   disconnect <id> / close <id>                                       -> ok
//   whoami                                                            -> ok <SID>
#include "platform/win32/win32.h"

#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every handle made by serve or open is appended here, and its index is the id answered to the
// driver. Closed handles stay in the vector, so ids never shift.
std::vector<HANDLE> handles;

// A write started by "writebig", kept until "collect".
struct PendingWrite {
    // The buffer must outlive the overlapped write, so it lives here and not on run's stack.
    std::vector<char> data;
    OVERLAPPED ov{};
    PendingWrite() {
        // A manual-reset event, which GetOverlappedResult waits on in collect.
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~PendingWrite() {
        CloseHandle(ov.hEvent);
    }
};
// At most one entry per pipe handle.
std::map<HANDLE, std::unique_ptr<PendingWrite>> pendingWrites;

std::string err(DWORD e) {
    return "err " + std::to_string(e);
}

// The text is allocated by the system and freed with LocalFree once copied. If the conversion
// fails, the answer is "?".
std::string sidText(PSID sid) {
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) {
        return "?";
    }
    std::string s = text;
    LocalFree(text);
    return s;
}

// On failure, ok is false and the returned string is already an err line. On success it is the
// owner SID as text. owner points into sd, so sd is freed only after the SID is converted.
std::string ownerOf(HANDLE h, bool* ok) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD r = GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                    nullptr, &sd);
    if (r != ERROR_SUCCESS) {
        *ok = false;
        return err(r);
    }
    *ok = true;
    std::string s = sidText(owner);
    LocalFree(sd);
    return s;
}

// The token's user SID points into buf, so it is turned into text before buf goes out of scope.
std::string myUserSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    char buf[256];
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
    CloseHandle(token);
    return sidText(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
}

// The owner check of a pipe client: full file access for the owner from SYSTEM, Administrators
// and the own user.
bool trusted(HANDLE h) {
    const std::string sddl = "O:" + myUserSid() + "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + myUserSid() + ")";
    PSECURITY_DESCRIPTOR reference = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &reference, nullptr);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    // The pipe's owner SID becomes the client context of an access check against the reference
    // descriptor. The check asks for MAXIMUM_ALLOWED, so granted receives every right the
    // reference gives that owner.
    AUTHZ_RESOURCE_MANAGER_HANDLE rm = nullptr;
    AuthzInitializeResourceManager(AUTHZ_RM_FLAG_NO_AUDIT, nullptr, nullptr, nullptr, nullptr, &rm);
    AUTHZ_CLIENT_CONTEXT_HANDLE ctx = nullptr;
    AuthzInitializeContextFromSid(0, owner, rm, nullptr, LUID{0, 0}, nullptr, &ctx);
    AUTHZ_ACCESS_REQUEST request{MAXIMUM_ALLOWED, nullptr, nullptr, 0, nullptr};
    ACCESS_MASK granted = 0;
    DWORD error = 0;
    AUTHZ_ACCESS_REPLY reply{1, &granted, nullptr, &error};
    const BOOL ok = AuthzAccessCheck(0, ctx, &request, nullptr, reference, nullptr, 0, &reply, nullptr);
    AuthzFreeContext(ctx);
    AuthzFreeResourceManager(rm);
    LocalFree(sd);
    LocalFree(reference);
    // The owner passes only when the check succeeds and grants all of FILE_ALL_ACCESS, or any
    // GENERIC_ALL bit.
    return ok && ((granted & FILE_ALL_ACCESS) == FILE_ALL_ACCESS || (granted & GENERIC_ALL) != 0);
}

HANDLE handleAt(std::istringstream& in) {
    size_t id = 0;
    in >> id;
    // An id past the end gives nullptr.
    return id < handles.size() ? handles[id] : nullptr;
}

// Waits for an overlapped operation that returned FALSE; "ok" or "err N".
bool finish(HANDLE h, OVERLAPPED* ov, DWORD* bytes, std::string* result) {
    // This reads GetLastError, so it must be called right after the failing call. Only
    // ERROR_IO_PENDING means the operation is in flight, and then it blocks until completion. It
    // returns true only on completion; otherwise result holds the err line.
    if (GetLastError() != ERROR_IO_PENDING) {
        *result = err(GetLastError());
        return false;
    }
    if (!GetOverlappedResult(h, ov, bytes, TRUE)) {
        *result = err(GetLastError());
        return false;
    }
    return true;
}

std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    // One manual-reset event per command serves the overlapped calls that finish within the
    // command. writebig uses its own event because its write outlives the command.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    std::string result = "ok";
    if (cmd == "serve") {
        std::string name, sddl;
        DWORD max = 0;
        in >> name >> sddl >> max;
        // With "-" the descriptor stays null, and the pipe gets default security.
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
        if (sddl != "-" &&
            !ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                  &sa.lpSecurityDescriptor, nullptr)) {
            result = err(GetLastError());
        } else {
            // Duplex and overlapped, byte mode (type 0), 1024-byte buffers and the default
            // timeout. The id answered is the index the handle is about to take.
            HANDLE h = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, max, 1024, 1024, 0,
                                        &sa);
            result = h == INVALID_HANDLE_VALUE ? err(GetLastError()) : "ok " + std::to_string(handles.size());
            if (h != INVALID_HANDLE_VALUE) {
                handles.push_back(h);
            }
            LocalFree(sa.lpSecurityDescriptor);
        }
    } else if (cmd == "connect") {
        HANDLE h = handleAt(in);
        DWORD n = 0;
        // ERROR_PIPE_CONNECTED means a client arrived before this call, so the pipe is already
        // connected and the answer is ok.
        if (!ConnectNamedPipe(h, &ov) && GetLastError() != ERROR_PIPE_CONNECTED) {
            finish(h, &ov, &n, &result);
        }
    } else if (cmd == "open") {
        std::string name;
        in >> name;
        // No sharing, existing pipes only, and SECURITY_ANONYMOUS, so the server can impersonate
        // this client at most at the anonymous level.
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            result = err(GetLastError());
        } else {
            bool ok = false;
            // The owner text is answered even when the lookup failed; in that case it is the err
            // line itself.
            const std::string owner = ownerOf(h, &ok);
            result = "ok " + std::to_string(handles.size()) + " " + owner;
            handles.push_back(h);
        }
    } else if (cmd == "owner") {
        bool ok = false;
        const std::string owner = ownerOf(handleAt(in), &ok);
        result = ok ? "ok " + owner : owner;
    } else if (cmd == "trusted") {
        result = trusted(handleAt(in)) ? "ok 1" : "ok 0";
    } else if (cmd == "write") {
        HANDLE h = handleAt(in);
        std::string text;
        in >> text;
        DWORD n = 0;
        if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), nullptr, &ov)) {
            finish(h, &ov, &n, &result);
        }
    } else if (cmd == "read") {
        HANDLE h = handleAt(in);
        char buf[256];
        DWORD n = 0;
        // If the read completes at once or finish waits it out, n comes from GetOverlappedResult;
        // otherwise result stays finish's err line.
        if (ReadFile(h, buf, sizeof buf, nullptr, &ov) || finish(h, &ov, &n, &result)) {
            GetOverlappedResult(h, &ov, &n, TRUE);
            result = "ok " + std::string(buf, n);
        }
    } else if (cmd == "wait") {
        std::string name;
        DWORD ms = 0;
        in >> name >> ms;
        if (!WaitNamedPipeA(name.c_str(), ms)) {
            result = err(GetLastError());
        }
    } else if (cmd == "writebig") {
        HANDLE h = handleAt(in);
        size_t size = 0;
        in >> size;
        // operator[] makes an entry if none is there, and make_unique replaces any earlier one.
        auto& w = pendingWrites[h];
        w = std::make_unique<PendingWrite>();
        w->data.assign(size, 'w');
        DWORD n = 0;
        // A write that completes at once answers its byte count. A write the pipe cannot take yet
        // is left running and answered "ok pending", for collect to wait on.
        if (WriteFile(h, w->data.data(), static_cast<DWORD>(size), &n, &w->ov)) {
            result = "ok " + std::to_string(n);
        } else {
            result = GetLastError() == ERROR_IO_PENDING ? "ok pending" : err(GetLastError());
        }
    } else if (cmd == "collect") {
        HANDLE h = handleAt(in);
        auto it = pendingWrites.find(h);
        // n starts at 77 and is answered after the error, whatever value GetOverlappedResult
        // leaves in it.
        DWORD n = 77;
        if (it == pendingWrites.end()) {
            result = "err no write";
        } else if (GetOverlappedResult(h, &it->second->ov, &n, TRUE)) {
            result = "ok " + std::to_string(n);
        } else {
            result = err(GetLastError()) + " " + std::to_string(n);
        }
    } else if (cmd == "disconnect") {
        if (!DisconnectNamedPipe(handleAt(in))) {
            result = err(GetLastError());
        }
    } else if (cmd == "close") {
        if (!CloseHandle(handleAt(in))) {
            result = err(GetLastError());
        }
    } else if (cmd == "whoami") {
        result = "ok " + myUserSid();
    } else {
        result = "err unknown command";
    }
    CloseHandle(event);
    return result;
}

}  // namespace

int main() {
    std::string line;
    // Blank lines get no answer; every other line gets exactly one, flushed by endl so a driver
    // reading line by line sees it at once.
    while (std::getline(std::cin, line)) {
        if (line.empty()) {
            continue;
        }
        std::cout << run(line) << std::endl;
    }
    return 0;
}
