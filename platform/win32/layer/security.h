// Platform layer internals: SIDs, security descriptors, the table of groups and access checks,
// shared by the security functions and the named pipes.
#pragma once

#include "platform/win32/win32_security.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvplatform {

// A SID in its binary form (the bytes of a Windows SID).
using Sid = std::string;

// S-1-22-1-<uid>.
Sid sidOfUid(uint32_t uid);
// The SID of the process user (the effective uid).
Sid processUserSid();
// Well-known SIDs of the table of groups.
Sid systemSid();          // S-1-5-18 (SY)
Sid administratorsSid();  // S-1-5-32-544 (BA)
Sid everyoneSid();        // S-1-1-0 (WD)

// The groups of a SID: S-1-22-1-0 has itself, SYSTEM, Administrators and Everyone; any other SID
// has itself and Everyone.
std::vector<Sid> groupsOfSid(const Sid& sid);

// Copies a SID given by pointer after checking its header; false when it is not a valid SID.
bool readSid(const void* sid, Sid* out);
// "S-1-5-32-544".
std::string sidToString(const Sid& sid);
// Parses "S-1-..." or a two-letter alias (SY, BA ...); false when it is neither.
bool parseStringSid(const std::string& text, Sid* out);

struct Ace {
    bool allow = true;
    uint8_t flags = 0;
    ACCESS_MASK mask = 0;
    Sid sid;
};

// A security descriptor in parsed form.
struct Descriptor {
    Sid owner;  // empty when none
    Sid group;  // empty when none
    bool daclPresent = false;
    bool daclNull = false;  // present but null: grants everything
    std::vector<Ace> dacl;
};

// Parses SDDL text; on failure returns false and stores the Windows error in *error.
bool parseSddl(const std::string& text, Descriptor* out, DWORD* error);
// Reads a self-relative descriptor; false when it is malformed.
bool readDescriptor(const void* descriptor, Descriptor* out);
// The self-relative bytes of a descriptor.
std::string writeDescriptor(const Descriptor& descriptor);
// A LocalAlloc copy of bytes (null when memory runs out).
void* localCopy(const std::string& bytes);

// The generic mapping of named pipes: GENERIC_READ to FILE_GENERIC_READ, GENERIC_WRITE to
// FILE_GENERIC_WRITE without FILE_CREATE_PIPE_INSTANCE (a client that may write may not add
// instances), GENERIC_EXECUTE to FILE_GENERIC_EXECUTE and GENERIC_ALL to FILE_ALL_ACCESS.
ACCESS_MASK mapPipeGenericRights(ACCESS_MASK mask);

// Everything the DACL grants to a holder of `groups`: entries in order, a deny entry takes away
// what no earlier entry granted; inherit-only entries do not apply. The owner gets READ_CONTROL
// and WRITE_DAC unless an earlier entry denied them.
ACCESS_MASK grantedAccess(const Descriptor& descriptor, const std::vector<Sid>& groups);

}  // namespace qvplatform
