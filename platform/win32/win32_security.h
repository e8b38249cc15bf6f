// Platform layer: security functions of the Windows API subset.
//
// The SID of a user is S-1-22-1-<uid>. A SID's groups come from one table of the layer:
// S-1-22-1-0 (root) has itself, SYSTEM (S-1-5-18), Administrators (S-1-5-32-544) and Everyone
// (S-1-1-0); any other SID has itself and Everyone. Process tokens and Authz client contexts both
// use that table. SIDs, ACLs and security descriptors have the binary layout of Windows
// (self-relative descriptors); memory the functions hand out is freed with LocalFree.
#pragma once

#include "platform/win32/win32_types.h"
#include "platform/win32/win32_sync.h"
#include "platform/win32/win32_file.h"
#include "platform/win32/win32_misc.h"

typedef DWORD* PDWORD;
typedef ULONG* PULONG;
typedef HANDLE* PHANDLE;

#ifndef ERROR_UNKNOWN_REVISION
#define ERROR_UNKNOWN_REVISION 1305L
#endif

// Buffers handed out "to be freed with LocalFree" come from LocalAlloc (win32_misc.h).

// --- Access rights ---------------------------------------------------------------------------
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000u
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000u
#endif
#ifndef STANDARD_RIGHTS_READ
#define STANDARD_RIGHTS_READ READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_WRITE
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_EXECUTE
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_ALL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#endif
#ifndef SPECIFIC_RIGHTS_ALL
#define SPECIFIC_RIGHTS_ALL 0x0000FFFFu
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000u
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL 0x10000000u
#endif
#ifndef GENERIC_EXECUTE
#define GENERIC_EXECUTE 0x20000000u
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE 0x40000000u
#endif
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#endif
#ifndef FILE_READ_DATA
#define FILE_READ_DATA 0x0001u
#endif
#ifndef FILE_WRITE_DATA
#define FILE_WRITE_DATA 0x0002u
#endif
#ifndef FILE_APPEND_DATA
#define FILE_APPEND_DATA 0x0004u
#endif
#ifndef FILE_CREATE_PIPE_INSTANCE
#define FILE_CREATE_PIPE_INSTANCE 0x0004u
#endif
#ifndef FILE_READ_EA
#define FILE_READ_EA 0x0008u
#endif
#ifndef FILE_WRITE_EA
#define FILE_WRITE_EA 0x0010u
#endif
#ifndef FILE_EXECUTE
#define FILE_EXECUTE 0x0020u
#endif
#ifndef FILE_READ_ATTRIBUTES
#define FILE_READ_ATTRIBUTES 0x0080u
#endif
#ifndef FILE_WRITE_ATTRIBUTES
#define FILE_WRITE_ATTRIBUTES 0x0100u
#endif
#ifndef FILE_ALL_ACCESS
#define FILE_ALL_ACCESS 0x001F01FFu
#endif
#ifndef FILE_GENERIC_READ
#define FILE_GENERIC_READ 0x00120089u
#endif
#ifndef FILE_GENERIC_WRITE
#define FILE_GENERIC_WRITE 0x00120116u
#endif
#ifndef FILE_GENERIC_EXECUTE
#define FILE_GENERIC_EXECUTE 0x001200A0u
#endif

// --- SIDs ------------------------------------------------------------------------------------
typedef void* PSID;
typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;
#ifndef SID_REVISION
#define SID_REVISION 1
#endif
#ifndef SID_MAX_SUB_AUTHORITIES
#define SID_MAX_SUB_AUTHORITIES 15
#endif
#ifndef SECURITY_MAX_SID_SIZE
#define SECURITY_MAX_SID_SIZE 68
#endif

BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID sid1, PSID sid2);
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
// "S-1-22-1-1000" form; the string is freed with LocalFree.
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* stringSid);
// Accepts the "S-1-..." form and the two-letter aliases of SDDL (SY, BA, WD ...); the SID is freed
// with LocalFree.
BOOL ConvertStringSidToSidA(LPCSTR stringSid, PSID* sid);

typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;
#define SE_GROUP_ENABLED 0x00000004u
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002u
#define SE_GROUP_MANDATORY 0x00000001u

// --- Tokens ----------------------------------------------------------------------------------
#ifndef TOKEN_QUERY
#define TOKEN_QUERY 0x0008u
#endif
#ifndef TOKEN_READ
#define TOKEN_READ 0x00020008u
#endif
typedef enum _TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups = 2,
    TokenOwner = 4,
} TOKEN_INFORMATION_CLASS;
typedef struct _TOKEN_USER {
    SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;
typedef struct _TOKEN_OWNER {
    PSID Owner;
} TOKEN_OWNER, *PTOKEN_OWNER;
typedef struct _TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
} TOKEN_GROUPS, *PTOKEN_GROUPS;

// Only the current process (GetCurrentProcess()) can be opened; its user is the effective uid.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
// With a buffer too small (or none) it fails with ERROR_INSUFFICIENT_BUFFER and stores the size
// needed in *returnLength.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD informationLength, PDWORD returnLength);

// --- ACLs and security descriptors -----------------------------------------------------------
typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;
typedef struct _ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
} ACE_HEADER, *PACE_HEADER;
#ifndef ACL_REVISION
#define ACL_REVISION 2
#endif
#ifndef ACCESS_ALLOWED_ACE_TYPE
#define ACCESS_ALLOWED_ACE_TYPE 0x0
#endif
#ifndef ACCESS_DENIED_ACE_TYPE
#define ACCESS_DENIED_ACE_TYPE 0x1
#endif
typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_ALLOWED_ACE, ACCESS_DENIED_ACE;

typedef void* PSECURITY_DESCRIPTOR;
typedef WORD SECURITY_DESCRIPTOR_CONTROL;
#define SE_DACL_PRESENT 0x0004u
#define SE_SELF_RELATIVE 0x8000u
#ifndef SECURITY_DESCRIPTOR_REVISION
#define SECURITY_DESCRIPTOR_REVISION 1
#endif
#ifndef SDDL_REVISION_1
#define SDDL_REVISION_1 1
#endif
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE;

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
// The SDDL subset the system writes: "O:<sid>", "G:<sid>" and "D:<flags>(ace)(ace)..." with
// allow (A) and deny (D) entries; rights as FA/FR/FW/FX/GA/GR/GW/GX/RC/SD/WD/WO or a number; SIDs
// as "S-1-..." or an alias (SY, BA, BU, WD, NU, AU, IU, AN, LS, NS). The descriptor is
// self-relative and freed with LocalFree.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR stringDescriptor, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size);

typedef enum _SE_OBJECT_TYPE {
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT = 1,
    SE_KERNEL_OBJECT = 6,
} SE_OBJECT_TYPE;
typedef DWORD SECURITY_INFORMATION;
#ifndef OWNER_SECURITY_INFORMATION
#define OWNER_SECURITY_INFORMATION 0x00000001u
#endif
#ifndef GROUP_SECURITY_INFORMATION
#define GROUP_SECURITY_INFORMATION 0x00000002u
#endif
#ifndef DACL_SECURITY_INFORMATION
#define DACL_SECURITY_INFORMATION 0x00000004u
#endif
// On a pipe handle as SE_KERNEL_OBJECT. A server instance answers the owner (and group and DACL)
// of the descriptor of its pipe; a client handle answers the owner of the server instance it is
// connected to. Returns a Windows error number; the descriptor is freed with LocalFree and the
// SID and ACL pointers point into it.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                      PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                      PSECURITY_DESCRIPTOR* securityDescriptor);

// --- Authz -----------------------------------------------------------------------------------
typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;
struct AUTHZ_RESOURCE_MANAGER_HANDLE__;
struct AUTHZ_CLIENT_CONTEXT_HANDLE__;
struct AUTHZ_AUDIT_EVENT_HANDLE__;
struct AUTHZ_ACCESS_CHECK_RESULTS_HANDLE__;
typedef AUTHZ_RESOURCE_MANAGER_HANDLE__* AUTHZ_RESOURCE_MANAGER_HANDLE;
typedef AUTHZ_CLIENT_CONTEXT_HANDLE__* AUTHZ_CLIENT_CONTEXT_HANDLE;
typedef AUTHZ_AUDIT_EVENT_HANDLE__* AUTHZ_AUDIT_EVENT_HANDLE;
typedef AUTHZ_ACCESS_CHECK_RESULTS_HANDLE__* AUTHZ_ACCESS_CHECK_RESULTS_HANDLE;
typedef AUTHZ_RESOURCE_MANAGER_HANDLE* PAUTHZ_RESOURCE_MANAGER_HANDLE;
typedef AUTHZ_CLIENT_CONTEXT_HANDLE* PAUTHZ_CLIENT_CONTEXT_HANDLE;
typedef AUTHZ_ACCESS_CHECK_RESULTS_HANDLE* PAUTHZ_ACCESS_CHECK_RESULTS_HANDLE;
typedef void* PFN_AUTHZ_DYNAMIC_ACCESS_CHECK;
typedef void* PFN_AUTHZ_COMPUTE_DYNAMIC_GROUPS;
typedef void* PFN_AUTHZ_FREE_DYNAMIC_GROUPS;
struct _OBJECT_TYPE_LIST;
typedef struct _OBJECT_TYPE_LIST* POBJECT_TYPE_LIST;

#ifndef AUTHZ_RM_FLAG_NO_AUDIT
#define AUTHZ_RM_FLAG_NO_AUDIT 0x1u
#endif

typedef struct _AUTHZ_ACCESS_REQUEST {
    ACCESS_MASK DesiredAccess;
    PSID PrincipalSelfSid;
    POBJECT_TYPE_LIST ObjectTypeList;
    DWORD ObjectTypeListLength;
    PVOID OptionalArguments;
} AUTHZ_ACCESS_REQUEST, *PAUTHZ_ACCESS_REQUEST;
typedef struct _AUTHZ_ACCESS_REPLY {
    DWORD ResultListLength;
    PACCESS_MASK GrantedAccessMask;
    PDWORD SaclEvaluationResults;
    PDWORD Error;
} AUTHZ_ACCESS_REPLY, *PAUTHZ_ACCESS_REPLY;

// No callbacks and no dynamic groups are supported (ERROR_NOT_SUPPORTED when given).
BOOL AuthzInitializeResourceManager(DWORD flags, PFN_AUTHZ_DYNAMIC_ACCESS_CHECK dynamicAccessCheck,
                                    PFN_AUTHZ_COMPUTE_DYNAMIC_GROUPS computeDynamicGroups,
                                    PFN_AUTHZ_FREE_DYNAMIC_GROUPS freeDynamicGroups, LPCWSTR name,
                                    PAUTHZ_RESOURCE_MANAGER_HANDLE resourceManager);
BOOL AuthzFreeResourceManager(AUTHZ_RESOURCE_MANAGER_HANDLE resourceManager);
// The context's groups are those of the layer's table for `userSid`.
BOOL AuthzInitializeContextFromSid(DWORD flags, PSID userSid, AUTHZ_RESOURCE_MANAGER_HANDLE resourceManager,
                                   PLARGE_INTEGER expirationTime, LUID identifier, PVOID dynamicGroupArgs,
                                   PAUTHZ_CLIENT_CONTEXT_HANDLE clientContext);
BOOL AuthzFreeContext(AUTHZ_CLIENT_CONTEXT_HANDLE clientContext);
// Evaluates the DACL of `securityDescriptor` against the context's groups: entries in order, a
// deny entry takes away what no earlier entry granted; MAXIMUM_ALLOWED asks for all that is
// granted. The owner is implicitly granted READ_CONTROL and WRITE_DAC. Generic bits of entries
// are compared as they are. The reply's first result gets the granted mask and ERROR_SUCCESS, or
// ERROR_ACCESS_DENIED when some requested right is not granted.
BOOL AuthzAccessCheck(DWORD flags, AUTHZ_CLIENT_CONTEXT_HANDLE clientContext, PAUTHZ_ACCESS_REQUEST request,
                      AUTHZ_AUDIT_EVENT_HANDLE auditEvent, PSECURITY_DESCRIPTOR securityDescriptor,
                      PSECURITY_DESCRIPTOR* optionalSecurityDescriptors, DWORD optionalCount,
                      PAUTHZ_ACCESS_REPLY reply, PAUTHZ_ACCESS_CHECK_RESULTS_HANDLE results);
