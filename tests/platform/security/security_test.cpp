// Security functions of the platform layer: SIDs and their text, the process token, SDDL and the
// Authz access check over the layer's table of groups.
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Owns a SID parsed from text for the span of a test. A parse failure is recorded as a non-fatal
// expectation that names the text, so the test goes on.
struct LocalSid {
    PSID sid = nullptr;
    explicit LocalSid(const char* text) {
        EXPECT_TRUE(ConvertStringSidToSidA(text, &sid)) << text;
    }
    // The SID buffer comes from ConvertStringSidToSidA and is handed back with LocalFree, as that
    // call requires.
    ~LocalSid() {
        LocalFree(sid);
    }
};

// Turns a SID back into its S-1-... text. On failure it returns "error " and the last error code,
// so an EXPECT_EQ against the expected text fails and shows the code.
std::string text(PSID sid) {
    LPSTR s = nullptr;
    if (!ConvertSidToStringSidA(sid, &s)) {
        return "error " + std::to_string(GetLastError());
    }
    std::string out = s;
    // The string from ConvertSidToStringSidA is freed only after it has been copied into out.
    LocalFree(s);
    return out;
}

TEST(Sids, TextRoundTripAliasesAndCopies) {
    // Each text must parse to a valid SID and print back unchanged. The last one has a
    // sub-authority of 4294967295, the largest 32-bit value, which must survive without wrapping.
    for (const char* t : {"S-1-22-1-1000", "S-1-5-18", "S-1-5-32-544", "S-1-1-0", "S-1-22-1-4294967295"}) {
        LocalSid s(t);
        EXPECT_TRUE(IsValidSid(s.sid));
        EXPECT_EQ(t, text(s.sid));
    }
    // The alias BA and its numeric form must give equal SIDs.
    LocalSid ba("BA");
    LocalSid baText("S-1-5-32-544");
    EXPECT_TRUE(EqualSid(ba.sid, baText.sid));
    // A SID has an 8-byte fixed part (revision, count, authority) and 4 bytes per sub-authority.
    // S-1-5-32-544 has two sub-authorities, so 8 + 2×4 = 16.
    EXPECT_EQ(16u, GetLengthSid(ba.sid));
    LocalSid sy("SY");
    EXPECT_FALSE(EqualSid(ba.sid, sy.sid));

    std::vector<BYTE> copy(GetLengthSid(ba.sid));
    // Eight bytes hold only the fixed part, so the copy must fail with ERROR_INSUFFICIENT_BUFFER.
    // The full length from GetLengthSid then succeeds.
    EXPECT_FALSE(CopySid(8, copy.data(), ba.sid));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_TRUE(CopySid(static_cast<DWORD>(copy.size()), copy.data(), ba.sid));
    EXPECT_TRUE(EqualSid(copy.data(), ba.sid));

    // The texts are empty, without an authority, of revision 2, non-numeric, an unknown alias, and
    // one with 16 sub-authorities, one more than a SID can hold. Each must fail with
    // ERROR_INVALID_SID.
    for (const char* bad : {"", "S-1", "S-2-5-18", "S-1-5-x", "XY", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
        PSID sid = nullptr;
        EXPECT_FALSE(ConvertStringSidToSidA(bad, &sid)) << bad;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SID), GetLastError());
    }
}

TEST(Tokens, TheUserIsTheEffectiveUidAndTheSizeIsAskedFirst) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // The first call passes no buffer. It must fail with ERROR_INSUFFICIENT_BUFFER and write the
    // needed length to size, which the caller then allocates.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    // The buffer also holds the SID that TOKEN_USER points at, so it must be larger than the
    // struct alone.
    ASSERT_GT(size, sizeof(TOKEN_USER));
    std::vector<BYTE> buf(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), size, &size));
    const auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    // The token's user is the effective uid, written as S-1-22-1-<uid>.
    EXPECT_EQ("S-1-22-1-" + std::to_string(::geteuid()), text(user->User.Sid));

    // The groups use the same two-step query. The failing first call is asserted because only it
    // fills size.
    ASSERT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
    std::vector<BYTE> groups(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenGroups, groups.data(), size, &size));
    const auto* g = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
    std::vector<std::string> names;
    for (DWORD i = 0; i < g->GroupCount; ++i) {
        names.push_back(text(g->Groups[i].Sid));
    }
    // Root's token holds SYSTEM, Administrators and Everyone, in that order. Any other user has
    // Everyone alone.
    if (::geteuid() == 0) {
        EXPECT_EQ((std::vector<std::string>{"S-1-5-18", "S-1-5-32-544", "S-1-1-0"}), names);
    } else {
        EXPECT_EQ(std::vector<std::string>{"S-1-1-0"}, names);
    }
    EXPECT_TRUE(CloseHandle(token));
    HANDLE other = nullptr;
    // 0x1234 is no process handle, so opening its token must fail.
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &other));
}

TEST(Sddl, TheSystemsDescriptorsParseAndMalformedTextIsRefused) {
    const std::string s = "S-1-22-1-1000";
    // Every one of these must parse. They are: a deny for network logons ahead of the allows; the
    // allows plus a hexadecimal mask for Everyone; the plain owner reference; aliases for owner
    // and group with a protected, inheriting DACL; an empty DACL; and a null DACL.
    const std::vector<std::string> good = {
        "O:" + s + "D:(D;;FA;;;NU)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + s + ")",
        "O:" + s + "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + s + ")(A;;0x0012019B;;;WD)",
        "O:" + s + "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + s + ")",
        "O:BAG:SYD:P(A;OICI;GA;;;BA)",
        "D:",
        "D:NO_ACCESS_CONTROL",
    };
    for (const std::string& t : good) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ULONG size = 0;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(t.c_str(), SDDL_REVISION_1, &sd, &size)) << t;
        EXPECT_TRUE(IsValidSecurityDescriptor(sd)) << t;
        // size reports the descriptor's length, so it must be nonzero even for the bare "D:".
        EXPECT_GT(size, 0u);
        LocalFree(sd);
    }
    // Each bad text is paired with the error it must leave. An empty owner, or a SID without
    // sub-authorities, gives ERROR_INVALID_SID. An unknown alias gives ERROR_NONE_MAPPED. Unknown
    // ACE types or rights, a missing close paren, an object GUID, a SACL and an unknown section
    // all give ERROR_INVALID_PARAMETER.
    const std::vector<std::pair<std::string, DWORD>> bad = {
        {"O:", ERROR_INVALID_SID},
        {"D:(A;;FA;;;ZZ)", ERROR_NONE_MAPPED},
        {"D:(A;;FA;;;S-1-5)", ERROR_INVALID_SID},
        {"D:(X;;FA;;;WD)", ERROR_INVALID_PARAMETER},
        {"D:(A;;QQ;;;WD)", ERROR_INVALID_PARAMETER},
        {"D:(A;;FA;;;WD", ERROR_INVALID_PARAMETER},
        {"D:(A;;FA;guid;;WD)", ERROR_INVALID_PARAMETER},
        {"S:(AU;;FA;;;WD)", ERROR_INVALID_PARAMETER},
        {"Q:x", ERROR_INVALID_PARAMETER},
    };
    for (const auto& [t, error] : bad) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        // nullptr for the size is accepted here, and granted() below relies on that too.
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(t.c_str(), SDDL_REVISION_1, &sd, nullptr))
            << t;
        EXPECT_EQ(error, GetLastError()) << t;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Only SDDL_REVISION_1 is accepted, so revision 2 fails even for the simplest text.
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", 2, &sd, nullptr));
}

// The Authz check as the pipe client runs it: the granted rights of a context made for a SID,
// against a descriptor.
class AuthzCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh resource manager. granted() ties its contexts to it, and TearDown
        // frees it.
        ASSERT_TRUE(AuthzInitializeResourceManager(AUTHZ_RM_FLAG_NO_AUDIT, nullptr, nullptr, nullptr, nullptr, &rm_));
    }
    void TearDown() override {
        EXPECT_TRUE(AuthzFreeResourceManager(rm_));
    }
    // The granted mask, or -1 when the check itself failed.
    long long granted(const char* sid, const std::string& sddl, ACCESS_MASK desired = MAXIMUM_ALLOWED,
                      DWORD* error = nullptr) {
        LocalSid s(sid);
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
        AUTHZ_CLIENT_CONTEXT_HANDLE ctx = nullptr;
        // The context is built from the SID alone. Any group entries it matches, such as SY and BA
        // for root below, come from the groups the layer gives that SID.
        EXPECT_TRUE(AuthzInitializeContextFromSid(0, s.sid, rm_, nullptr, LUID{0, 0}, nullptr, &ctx));
        // One request for the desired mask, with no object types.
        AUTHZ_ACCESS_REQUEST request{desired, nullptr, nullptr, 0, nullptr};
        ACCESS_MASK mask = 0;
        DWORD e = 0;
        // One result slot: the granted mask goes to mask and the result's error to e. A denial
        // still makes the call return TRUE, with mask 0 and e set to ERROR_ACCESS_DENIED.
        AUTHZ_ACCESS_REPLY reply{1, &mask, nullptr, &e};
        const BOOL ok = AuthzAccessCheck(0, ctx, &request, nullptr, sd, nullptr, 0, &reply, nullptr);
        EXPECT_TRUE(AuthzFreeContext(ctx));
        LocalFree(sd);
        if (error != nullptr) {
            *error = e;
        }
        // The mask is widened to long long so that -1 for a failed call stays apart from every
        // 32-bit mask.
        return ok ? static_cast<long long>(mask) : -1;
    }
    AUTHZ_RESOURCE_MANAGER_HANDLE rm_ = nullptr;
};

TEST_F(AuthzCheck, TheSameUserReferenceTrustsTheUserSystemAndAdministratorsOnly) {
    const std::string user = "S-1-22-1-1000";
    // The reference descriptor grants full access to SYSTEM, Administrators and the owning user,
    // and lists no one else.
    const std::string reference = "O:" + user + "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + ")";
    // -1 is rejected first. Then every FILE_ALL_ACCESS bit must be present; extra bits are
    // allowed.
    auto fullAccess = [](long long m) { return m >= 0 && (m & FILE_ALL_ACCESS) == FILE_ALL_ACCESS; };
    EXPECT_TRUE(fullAccess(granted("S-1-22-1-1000", reference)));
    EXPECT_TRUE(fullAccess(granted("S-1-22-1-0", reference)));  // root: SYSTEM and Administrators
    EXPECT_TRUE(fullAccess(granted("SY", reference)));
    EXPECT_TRUE(fullAccess(granted("BA", reference)));
    DWORD error = 0;
    // A different uid matches no entry. The check itself succeeds and grants 0, with
    // ERROR_ACCESS_DENIED in the reply rather than -1.
    EXPECT_EQ(0, granted("S-1-22-1-1001", reference, MAXIMUM_ALLOWED, &error));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error);
}

TEST_F(AuthzCheck, EntriesApplyInOrderAndGenericBitsStayAsWritten) {
    // GENERIC_ALL alone is granted as it is written.
    EXPECT_EQ(GENERIC_ALL, granted("S-1-22-1-5", "D:(A;;GA;;;WD)"));
    // A deny before an allow takes the rights away; after it, it comes too late.
    EXPECT_EQ(FILE_ALL_ACCESS & ~0x4u, static_cast<ACCESS_MASK>(granted("S-1-22-1-5", "D:(D;;0x4;;;WD)(A;;FA;;;WD)")));
    EXPECT_EQ(FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(granted("S-1-22-1-5", "D:(A;;FA;;;WD)(D;;FA;;;WD)")));
    // Network logons are no group of a local user: their deny entry does not apply.
    EXPECT_EQ(FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(granted("S-1-22-1-5", "D:(D;;FA;;;NU)(A;;FA;;;WD)")));
    // Inherit-only entries do not apply to the object itself.
    EXPECT_EQ(0, granted("S-1-22-1-5", "D:(A;IO;FA;;;WD)"));
    // The owner may read and change the DACL even without an entry.
    EXPECT_EQ(READ_CONTROL | WRITE_DAC, static_cast<ACCESS_MASK>(granted("S-1-22-1-5", "O:S-1-22-1-5D:")));
    // A specific request: all of it or an error in the reply.
    DWORD error = 0;
    // With a specific request, the reply holds exactly FILE_GENERIC_READ, not the full FA that the
    // entry allows.
    EXPECT_EQ(FILE_GENERIC_READ, static_cast<ACCESS_MASK>(granted("S-1-22-1-5", "D:(A;;FA;;;WD)", FILE_GENERIC_READ, &error)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error);
    // FR allows only read rights, so a request for all of FILE_ALL_ACCESS is not met in full and
    // nothing at all is granted.
    EXPECT_EQ(0, granted("S-1-22-1-5", "D:(A;;FR;;;WD)", FILE_ALL_ACCESS, &error));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error);
    // No DACL at all refuses nothing.
    EXPECT_EQ(STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL, static_cast<ACCESS_MASK>(granted("S-1-22-1-5", "D:NO_ACCESS_CONTROL")));
}

TEST_F(AuthzCheck, BadHandlesAndDescriptorsFailTheCall) {
    LocalSid s("S-1-22-1-5");
    AUTHZ_CLIENT_CONTEXT_HANDLE ctx = nullptr;
    // The address of a local stands in for the resource manager. The layer never made it, so
    // creating the context fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(AuthzInitializeContextFromSid(0, s.sid, reinterpret_cast<AUTHZ_RESOURCE_MANAGER_HANDLE>(&ctx),
                                               nullptr, LUID{0, 0}, nullptr, &ctx));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    ASSERT_TRUE(AuthzInitializeContextFromSid(0, s.sid, rm_, nullptr, LUID{0, 0}, nullptr, &ctx));
    AUTHZ_ACCESS_REQUEST request{MAXIMUM_ALLOWED, nullptr, nullptr, 0, nullptr};
    ACCESS_MASK mask = 0;
    AUTHZ_ACCESS_REPLY reply{1, &mask, nullptr, nullptr};
    // 64 bytes, starting 7, 7, 7 and zero after, are no valid descriptor. The call fails outright
    // instead of returning a denial.
    BYTE garbage[64] = {7, 7, 7};
    EXPECT_FALSE(AuthzAccessCheck(0, ctx, &request, nullptr, garbage, nullptr, 0, &reply, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR), GetLastError());
    EXPECT_TRUE(AuthzFreeContext(ctx));
    // A freed context is no longer known, so freeing it again fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(AuthzFreeContext(ctx));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(SecurityInfo, NonPipeHandlesAndBadArgumentsAreRefused) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // GetSecurityInfo returns its error code directly instead of setting the last error. An event
    // is a real handle but not one it describes, so the result is ERROR_NOT_SUPPORTED.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED),
              GetSecurityInfo(event, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd));
    CloseHandle(event);
    // A handle value that was never created gives ERROR_INVALID_HANDLE.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE),
              GetSecurityInfo(reinterpret_cast<HANDLE>(0x7777770), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &sd));
    // A null handle with SE_UNKNOWN_OBJECT_TYPE is refused as a bad parameter.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              GetSecurityInfo(nullptr, SE_UNKNOWN_OBJECT_TYPE, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &sd));
}

}  // namespace
