// Security: SIDs, the table of groups, tokens, SDDL, security descriptors and Authz checks.
#include "platform/win32/layer/security.h"
#include "platform/win32/layer/kernel.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <unistd.h>

namespace qvplatform {

namespace {

// A binary SID starts with a revision byte, a sub-authority count byte and six authority bytes, so
// the first sub-authority sits at offset 8.
constexpr size_t kSidHeader = 8;

// Builds the binary SID layout by hand. The 48-bit authority is written most significant byte
// first; sub-authorities follow in host order. For example, makeSid(5, {32, 544}) gives 16 bytes:
// 01 02 00 00 00 00 00 05, then 32 and 544 as 4 bytes each.
Sid makeSid(uint64_t authority, std::initializer_list<uint32_t> subs) {
    Sid s;
    s.push_back(static_cast<char>(SID_REVISION));
    s.push_back(static_cast<char>(subs.size()));
    for (int i = 5; i >= 0; --i) {
        s.push_back(static_cast<char>((authority >> (8 * i)) & 0xFF));
    }
    for (uint32_t sub : subs) {
        char b[4];
        std::memcpy(b, &sub, 4);  // little-endian, as Windows stores sub-authorities
        s.append(b, 4);
    }
    return s;
}

// Maps a two-letter SDDL abbreviation to the function that builds its SID. parseStringSid tries
// these entries before the numeric "S-1-..." form.
struct Alias {
    const char* name;
    Sid (*sid)();
};

Sid aliasNetwork() { return makeSid(5, {2}); }
Sid aliasAuthenticated() { return makeSid(5, {11}); }
Sid aliasInteractive() { return makeSid(5, {4}); }
Sid aliasAnonymous() { return makeSid(5, {7}); }
Sid aliasLocalService() { return makeSid(5, {19}); }
Sid aliasNetworkService() { return makeSid(5, {20}); }
Sid aliasUsers() { return makeSid(5, {32, 545}); }
Sid aliasCreatorOwner() { return makeSid(3, {0}); }
Sid aliasOwnerRights() { return makeSid(3, {4}); }

// Names are compared exactly and case-sensitively. "WD" here names a SID, while in kRights it
// names a right; the parser picks the table by the position of the token.
const Alias kAliases[] = {
    {"SY", systemSid},          {"BA", administratorsSid},    {"WD", everyoneSid},
    {"NU", aliasNetwork},       {"AU", aliasAuthenticated},   {"IU", aliasInteractive},
    {"AN", aliasAnonymous},     {"LS", aliasLocalService},    {"NS", aliasNetworkService},
    {"BU", aliasUsers},         {"CO", aliasCreatorOwner},    {"OW", aliasOwnerRights},
};

// Reads the i-th sub-authority from offset 8 + 4*i in host order, matching makeSid; i = 1 reads
// bytes 12 to 15. The caller must keep i below the count byte.
uint32_t subAuthority(const Sid& sid, size_t i) {
    uint32_t v;
    std::memcpy(&v, sid.data() + kSidHeader + 4 * i, 4);
    return v;
}

}  // namespace

// Maps a Unix uid to S-1-22-1-<uid>; uid 1000 becomes "S-1-22-1-1000".
Sid sidOfUid(uint32_t uid) {
    return makeSid(22, {1, uid});
}
Sid processUserSid() {
    // Uses the effective uid, so the SID follows the identity the process currently acts as.
    return sidOfUid(static_cast<uint32_t>(::geteuid()));
}
Sid systemSid() {
    return makeSid(5, {18});
}
Sid administratorsSid() {
    return makeSid(5, {32, 544});
}
Sid everyoneSid() {
    return makeSid(1, {0});
}

// The given SID is always element 0, and GetTokenInformation relies on that when it skips the
// first entry. uid 0 also gets the system, administrators and everyone SIDs. Everyone is not
// listed twice. Any other SID, including ones not built from a uid, gets itself plus everyone.
std::vector<Sid> groupsOfSid(const Sid& sid) {
    if (sid == sidOfUid(0)) {
        return {sid, systemSid(), administratorsSid(), everyoneSid()};
    }
    if (sid == everyoneSid()) {
        return {sid};
    }
    return {sid, everyoneSid()};
}

// Only the revision and the count byte are checked. The copied length comes solely from the count
// (8 + 4*count bytes), so a count of 0 yields an 8-byte SID.
bool readSid(const void* sid, Sid* out) {
    if (sid == nullptr) {
        return false;
    }
    const auto* b = static_cast<const uint8_t*>(sid);
    if (b[0] != SID_REVISION || b[1] > SID_MAX_SUB_AUTHORITIES) {
        return false;
    }
    out->assign(reinterpret_cast<const char*>(b), kSidHeader + 4u * b[1]);
    return true;
}

// Reassembles the authority from bytes 2 to 7. Values of 2^32 or more are printed as 0x plus 12
// hex digits, the rest in decimal; the revision is always written as 1. Authority 5 with subs 32
// and 544 gives "S-1-5-32-544".
std::string sidToString(const Sid& sid) {
    uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) {
        authority = (authority << 8) | static_cast<uint8_t>(sid[2 + i]);
    }
    std::string text = "S-1-";
    if (authority >= (1ull << 32)) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority));
        text += buf;
    } else {
        text += std::to_string(authority);
    }
    const size_t count = static_cast<uint8_t>(sid[1]);
    for (size_t i = 0; i < count; ++i) {
        text += "-" + std::to_string(subAuthority(sid, i));
    }
    return text;
}

// Aliases win first. Otherwise the text must start with "S-" or "s-", and each dash-separated part
// must be 1 to 18 characters of decimal digits or 0x-prefixed hex. "S-1-5-18" yields parts [1, 5,
// 18]. A trailing '-' produces an empty part at pos == size and fails.
bool parseStringSid(const std::string& text, Sid* out) {
    for (const Alias& a : kAliases) {
        if (text == a.name) {
            *out = a.sid();
            return true;
        }
    }
    if (text.size() < 5 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') {
        return false;
    }
    std::vector<uint64_t> parts;
    size_t pos = 2;
    // After the last part, pos becomes size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('-', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string part = text.substr(pos, end - pos);
        // An 18-character cap keeps strtoull in range: 18 decimal digits stay below 2^64, and "0x"
        // plus 16 hex digits fit 64 bits exactly.
        if (part.empty() || part.size() > 18) {
            return false;
        }
        // A bare "0x" is not treated as hex, so its 'x' fails the decimal digit check.
        const bool hex = part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
        for (size_t i = hex ? 2 : 0; i < part.size(); ++i) {
            if (hex ? !std::isxdigit(static_cast<unsigned char>(part[i]))
                    : !std::isdigit(static_cast<unsigned char>(part[i]))) {
                return false;
            }
        }
        parts.push_back(std::strtoull(part.c_str(), nullptr, hex ? 16 : 10));
        pos = end + 1;
    }
    // revision, authority, then 1 to 15 sub-authorities
    if (parts.size() < 3 || parts.size() > 2 + SID_MAX_SUB_AUTHORITIES || parts[0] != SID_REVISION ||
        parts[1] >= (1ull << 48)) {
        return false;
    }
    // Same layout as makeSid. The count byte is the number of parts after the revision and
    // authority. The authority was capped at 2^48 because only six bytes hold it.
    Sid s;
    s.push_back(static_cast<char>(SID_REVISION));
    s.push_back(static_cast<char>(parts.size() - 2));
    for (int i = 5; i >= 0; --i) {
        s.push_back(static_cast<char>((parts[1] >> (8 * i)) & 0xFF));
    }
    for (size_t i = 2; i < parts.size(); ++i) {
        // Checked while building into the local s, so *out stays unchanged when a sub-authority
        // exceeds 32 bits.
        if (parts[i] > 0xFFFFFFFFull) {
            return false;
        }
        const uint32_t sub = static_cast<uint32_t>(parts[i]);
        char b[4];
        std::memcpy(b, &sub, 4);
        s.append(b, 4);
    }
    *out = s;
    return true;
}

// --- SDDL ------------------------------------------------------------------------------------

namespace {

// rights() ORs together every code whose two letters match.
struct RightCode {
    const char* code;
    ACCESS_MASK mask;
};
const RightCode kRights[] = {
    {"GA", GENERIC_ALL},       {"GR", GENERIC_READ},       {"GW", GENERIC_WRITE},
    {"GX", GENERIC_EXECUTE},   {"RC", READ_CONTROL},       {"SD", DELETE},
    {"WD", WRITE_DAC},         {"WO", WRITE_OWNER},        {"FA", FILE_ALL_ACCESS},
    {"FR", FILE_GENERIC_READ}, {"FW", FILE_GENERIC_WRITE}, {"FX", FILE_GENERIC_EXECUTE},
};

struct FlagCode {
    const char* code;
    uint8_t flag;
};
// Each matching pair is ORed into Ace::flags. kInheritOnly equals the "IO" bit, which
// grantedAccess uses to skip entries.
const FlagCode kAceFlags[] = {
    {"OI", 0x01}, {"CI", 0x02}, {"NP", 0x04}, {"IO", 0x08}, {"ID", 0x10},
};
constexpr uint8_t kInheritOnly = 0x08;

// Keeps only a reference to the text, so the parser must not outlive it. All methods share the
// cursor pos_, and each one advances it past what it consumed. Error codes other than
// ERROR_INVALID_PARAMETER are set only by the SID steps.
class SddlParser {
public:
    explicit SddlParser(const std::string& text) : t_(text) {}

    // The error is preset so that any early false reports ERROR_INVALID_PARAMETER unless a SID
    // step replaced it. Each part is a letter and a ':'; whitespace between parts is skipped.
    // Repeated O: or G: parts overwrite each other, but a second D: is rejected.
    bool parse(Descriptor* d, DWORD* error) {
        *error = ERROR_INVALID_PARAMETER;
        while (pos_ < t_.size()) {
            if (std::isspace(static_cast<unsigned char>(t_[pos_]))) {
                ++pos_;
                continue;
            }
            if (pos_ + 1 >= t_.size() || t_[pos_ + 1] != ':') {
                return false;
            }
            const char part = t_[pos_];
            pos_ += 2;
            if (part == 'O' || part == 'G') {
                Sid sid;
                if (!sidToken(&sid, error)) {
                    return false;
                }
                (part == 'O' ? d->owner : d->group) = sid;
            } else if (part == 'D') {
                if (d->daclPresent || !dacl(d, error)) {
                    return false;
                }
            } else {
                return false;  // SACLs are not part of the subset
            }
        }
        *error = ERROR_SUCCESS;
        return true;
    }

private:
    // A SID after "O:"/"G:" or at the end of an entry: "S-1-..." or a two-letter alias.
    bool sidToken(Sid* out, DWORD* error) {
        // Only an uppercase 'S' starts the numeric form here; anything else, including "s-", takes
        // the two-character branch. Because 'D' is a hex digit, the scan stops before a letter
        // followed by ':'. In "O:S-1-5-18D:..." the scan halts on 'D' and the token is "S-1-5-18".
        size_t end = pos_;
        if (end < t_.size() && t_[end] == 'S' && end + 1 < t_.size() && t_[end + 1] == '-') {
            end += 2;
            while (end < t_.size() &&
                   (std::isxdigit(static_cast<unsigned char>(t_[end])) || t_[end] == '-' || t_[end] == 'x' ||
                    t_[end] == 'X')) {
                // A following "D:" or "G:" starts the next part; stop before a letter followed by ':'.
                if (end + 1 < t_.size() && t_[end + 1] == ':') {
                    break;
                }
                ++end;
            }
        } else {
            // The alias form is exactly two characters, or fewer at the end of the text.
            end = std::min(t_.size(), pos_ + 2);
        }
        const std::string token = t_.substr(pos_, end - pos_);
        if (!parseStringSid(token, out)) {
            *error = (token.size() == 2 && std::isupper(static_cast<unsigned char>(token[0])))
                         ? static_cast<DWORD>(ERROR_NONE_MAPPED)
                         : static_cast<DWORD>(ERROR_INVALID_SID);
            return false;
        }
        pos_ = end;
        return true;
    }

    bool dacl(Descriptor* d, DWORD* error) {
        // Set before anything is parsed, so a "D:" with no entries still yields a present, empty
        // DACL.
        d->daclPresent = true;
        // Flags of the DACL up to the first entry.
        while (pos_ < t_.size() && t_[pos_] != '(') {
            // Among the DACL flags, NO_ACCESS_CONTROL makes the DACL null. AI, AR and P are
            // accepted but not stored. Whitespace or any other text before '(' fails.
            if (t_.compare(pos_, 17, "NO_ACCESS_CONTROL") == 0) {
                d->daclNull = true;
                pos_ += 17;
            } else if (t_.compare(pos_, 2, "AI") == 0 || t_.compare(pos_, 2, "AR") == 0) {
                pos_ += 2;
            } else if (t_[pos_] == 'P') {
                pos_ += 1;
            } else if (pos_ + 1 < t_.size() && t_[pos_ + 1] == ':') {
                // In "D:G:..." the flag loop reaches "G:" and returns with no entries.
                return true;  // the next part begins: an empty DACL
            } else {
                return false;
            }
        }
        // "D:P(A;;GA;;;SY)(D;;WD;;;WD)" adds two entries in text order, and grantedAccess later
        // depends on that order.
        while (pos_ < t_.size() && t_[pos_] == '(') {
            ++pos_;
            Ace ace;
            if (!ace_(&ace, error)) {
                return false;
            }
            d->dacl.push_back(ace);
        }
        if (d->daclNull && !d->dacl.empty()) {
            return false;
        }
        return true;
    }

    // Returns the text up to the next ';' or ')' and leaves pos_ on that delimiter for expect().
    // When neither delimiter exists, the one-character result matches no entry type, has an odd
    // length as flags or rights, and is non-empty as a GUID field, so every caller fails.
    std::string field() {
        const size_t end = t_.find_first_of(";)", pos_);
        if (end == std::string::npos) {
            pos_ = t_.size();
            return std::string("\x01");  // unterminated
        }
        std::string f = t_.substr(pos_, end - pos_);
        pos_ = end;
        return f;
    }

    bool expect(char c) {
        if (pos_ < t_.size() && t_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Called after '(' has been consumed. It parses type;flags;rights;object GUID;inherited
    // GUID;SID). For example, "A;OICI;FA;;;BA)" gives an allow entry with flags 0x03,
    // FILE_ALL_ACCESS and the administrators SID. A repeated flag pair is simply ORed again.
    bool ace_(Ace* ace, DWORD* error) {
        const std::string type = field();
        if (type == "A") {
            ace->allow = true;
        } else if (type == "D") {
            ace->allow = false;
        } else {
            return false;
        }
        if (!expect(';')) {
            return false;
        }
        const std::string flags = field();
        if (flags.size() % 2 != 0) {
            return false;
        }
        for (size_t i = 0; i < flags.size(); i += 2) {
            bool known = false;
            for (const FlagCode& f : kAceFlags) {
                if (flags.compare(i, 2, f.code) == 0) {
                    ace->flags |= f.flag;
                    known = true;
                }
            }
            if (!known) {
                return false;
            }
        }
        if (!expect(';')) {
            return false;
        }
        if (!rights(field(), &ace->mask) || !expect(';')) {
            return false;
        }
        // Object and inherited-object GUIDs: not part of the subset.
        if (!field().empty() || !expect(';') || !field().empty() || !expect(';')) {
            return false;
        }
        const size_t end = t_.find(')', pos_);
        if (end == std::string::npos) {
            return false;
        }
        const std::string sidText = t_.substr(pos_, end - pos_);
        // Unlike sidToken, any failed two-character SID here is ERROR_NONE_MAPPED, whatever its
        // case.
        if (!parseStringSid(sidText, &ace->sid)) {
            *error = (sidText.size() == 2) ? static_cast<DWORD>(ERROR_NONE_MAPPED)
                                           : static_cast<DWORD>(ERROR_INVALID_SID);
            return false;
        }
        pos_ = end + 1;
        return true;
    }

    // Text starting with a digit is a number in strtoull base 0: "0x1F01FF" is hex, a leading 0 is
    // octal, anything else decimal. The whole text must be consumed and fit 32 bits. Otherwise it
    // is read as code pairs, so "GRGW" gives GENERIC_READ | GENERIC_WRITE. The mask is written
    // only on success.
    static bool rights(const std::string& text, ACCESS_MASK* mask) {
        if (text.empty()) {
            return false;
        }
        if (std::isdigit(static_cast<unsigned char>(text[0]))) {
            errno = 0;
            char* end = nullptr;
            const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
            if (errno != 0 || end == nullptr || *end != 0 || v > 0xFFFFFFFFull) {
                return false;
            }
            *mask = static_cast<ACCESS_MASK>(v);
            return true;
        }
        if (text.size() % 2 != 0) {
            return false;
        }
        ACCESS_MASK m = 0;
        for (size_t i = 0; i < text.size(); i += 2) {
            bool known = false;
            for (const RightCode& r : kRights) {
                if (text.compare(i, 2, r.code) == 0) {
                    m |= r.mask;
                    known = true;
                }
            }
            if (!known) {
                return false;
            }
        }
        *mask = m;
        return true;
    }

    const std::string& t_;
    size_t pos_ = 0;
};

// These helpers write raw host-order bytes. putU32 overwrites 4 bytes that must already exist at
// offset at.
void appendU16(std::string& s, uint16_t v) {
    s.append(reinterpret_cast<const char*>(&v), 2);
}
void appendU32(std::string& s, uint32_t v) {
    s.append(reinterpret_cast<const char*>(&v), 4);
}
void putU32(std::string& s, size_t at, uint32_t v) {
    std::memcpy(&s[at], &v, 4);
}

}  // namespace

// Parses into a local Descriptor so *out is untouched on failure; *error always receives a code.
bool parseSddl(const std::string& text, Descriptor* out, DWORD* error) {
    Descriptor d;
    SddlParser p(text);
    if (!p.parse(&d, error)) {
        return false;
    }
    *out = d;
    return true;
}

// Produces a self-relative descriptor. The zero-filled header leaves unused offsets at 0, meaning
// absent, and owner, group and DACL are appended in that order. A null DACL sets SE_DACL_PRESENT
// with offset 0, which readDescriptor reads back as daclNull. For "O:SYD:(A;;GA;;;WD)": owner at
// offset 20 (12 bytes), ACL at 32 with an 8-byte header and one 20-byte entry, AclSize 28, total
// 60.
std::string writeDescriptor(const Descriptor& d) {
    std::string s(sizeof(SECURITY_DESCRIPTOR_RELATIVE), '\0');
    s[0] = static_cast<char>(SECURITY_DESCRIPTOR_REVISION);
    SECURITY_DESCRIPTOR_CONTROL control = SE_SELF_RELATIVE;
    if (d.daclPresent) {
        control |= SE_DACL_PRESENT;
    }
    std::memcpy(&s[2], &control, 2);
    if (!d.owner.empty()) {
        putU32(s, offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner), static_cast<uint32_t>(s.size()));
        s += d.owner;
    }
    if (!d.group.empty()) {
        putU32(s, offsetof(SECURITY_DESCRIPTOR_RELATIVE, Group), static_cast<uint32_t>(s.size()));
        s += d.group;
    }
    if (d.daclPresent && !d.daclNull) {
        putU32(s, offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl), static_cast<uint32_t>(s.size()));
        std::string acl;
        acl.push_back(static_cast<char>(ACL_REVISION));
        acl.push_back(0);
        appendU16(acl, 0);  // size, filled below
        appendU16(acl, static_cast<uint16_t>(d.dacl.size()));
        appendU16(acl, 0);
        for (const Ace& a : d.dacl) {
            acl.push_back(static_cast<char>(a.allow ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE));
            acl.push_back(static_cast<char>(a.flags));
            // An entry's size is its 4-byte header, the 4-byte mask and the SID.
            appendU16(acl, static_cast<uint16_t>(8 + a.sid.size()));
            appendU32(acl, a.mask);
            acl += a.sid;
        }
        // The ACL size is known only after all entries are appended, so the placeholder at byte 2
        // is patched here.
        const uint16_t size = static_cast<uint16_t>(acl.size());
        std::memcpy(&acl[2], &size, 2);
        s += acl;
    }
    return s;
}

bool readDescriptor(const void* descriptor, Descriptor* out) {
    if (descriptor == nullptr) {
        return false;
    }
    const auto* b = static_cast<const uint8_t*>(descriptor);
    SECURITY_DESCRIPTOR_RELATIVE h;
    // Copies the header out instead of casting, so the caller's buffer needs no alignment.
    std::memcpy(&h, b, sizeof h);
    constexpr uint32_t kLimit = 0x10000;  // descriptors are far smaller; larger offsets are garbage
    if (h.Revision != SECURITY_DESCRIPTOR_REVISION || !(h.Control & SE_SELF_RELATIVE) || h.Owner >= kLimit ||
        h.Group >= kLimit || h.Dacl >= kLimit) {
        return false;
    }
    Descriptor d;
    // An offset of 0 means the owner or group is absent.
    if (h.Owner != 0 && !readSid(b + h.Owner, &d.owner)) {
        return false;
    }
    if (h.Group != 0 && !readSid(b + h.Group, &d.group)) {
        return false;
    }
    d.daclPresent = (h.Control & SE_DACL_PRESENT) != 0;
    if (d.daclPresent && h.Dacl == 0) {
        d.daclNull = true;
    } else if (d.daclPresent) {
        ACL acl;
        std::memcpy(&acl, b + h.Dacl, sizeof acl);
        // Both ACL_REVISION and revision 4 are accepted; the SACL offset is never examined.
        if ((acl.AclRevision != ACL_REVISION && acl.AclRevision != 4) || acl.AclSize < sizeof(ACL)) {
            return false;
        }
        size_t pos = sizeof(ACL);
        // Walks AceCount entries, each of which must lie wholly inside AclSize. An entry must be
        // at least 16 bytes (mask plus a SID header) and be an allow or deny type. Advancing by
        // AceSize lets entries carry padding after their SID.
        for (WORD i = 0; i < acl.AceCount; ++i) {
            ACE_HEADER ah;
            if (pos + sizeof ah > acl.AclSize) {
                return false;
            }
            std::memcpy(&ah, b + h.Dacl + pos, sizeof ah);
            if (ah.AceSize < 8 + kSidHeader || pos + ah.AceSize > acl.AclSize ||
                (ah.AceType != ACCESS_ALLOWED_ACE_TYPE && ah.AceType != ACCESS_DENIED_ACE_TYPE)) {
                return false;
            }
            Ace ace;
            ace.allow = ah.AceType == ACCESS_ALLOWED_ACE_TYPE;
            ace.flags = ah.AceFlags;
            std::memcpy(&ace.mask, b + h.Dacl + pos + 4, 4);
            // The SID's own count determines its length, which must still fit inside the entry's
            // declared size.
            if (!readSid(b + h.Dacl + pos + 8, &ace.sid) || 8 + ace.sid.size() > ah.AceSize) {
                return false;
            }
            d.dacl.push_back(ace);
            pos += ah.AceSize;
        }
    }
    *out = d;
    return true;
}

void* localCopy(const std::string& bytes) {
    // Allocates at least one byte, so even empty input returns a block and the caller can tell an
    // allocation failure from empty data. The Convert functions hand these blocks out as their
    // results.
    void* p = ::LocalAlloc(LMEM_FIXED, bytes.size() == 0 ? 1 : bytes.size());
    if (p != nullptr && !bytes.empty()) {
        std::memcpy(p, bytes.data(), bytes.size());
    }
    return p;
}

// Replaces each of the four generic bits with its file equivalent and keeps all other bits.
// GENERIC_READ | SYNCHRONIZE becomes FILE_GENERIC_READ | SYNCHRONIZE. Generic write omits
// FILE_CREATE_PIPE_INSTANCE.
ACCESS_MASK mapPipeGenericRights(ACCESS_MASK mask) {
    ACCESS_MASK m = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (mask & GENERIC_READ) {
        m |= FILE_GENERIC_READ;
    }
    if (mask & GENERIC_WRITE) {
        m |= FILE_GENERIC_WRITE & ~FILE_CREATE_PIPE_INSTANCE;
    }
    if (mask & GENERIC_EXECUTE) {
        m |= FILE_GENERIC_EXECUTE;
    }
    if (mask & GENERIC_ALL) {
        m |= FILE_ALL_ACCESS;
    }
    return m;
}

// A missing or null DACL grants every standard and specific right. Otherwise the first entry to
// mention a bit decides it. Example: deny 0x2 then allow 0x3 to everyone gives 0x1; in the reverse
// order the deny adds nothing, and 0x3 is granted. Masks are compared as stored, with no generic
// mapping. An empty DACL grants nothing beyond the owner's rights.
ACCESS_MASK grantedAccess(const Descriptor& d, const std::vector<Sid>& groups) {
    if (!d.daclPresent || d.daclNull) {
        return STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL;
    }
    auto member = [&](const Sid& s) { return std::find(groups.begin(), groups.end(), s) != groups.end(); };
    ACCESS_MASK granted = 0;
    ACCESS_MASK denied = 0;
    // The owner may always read and change the DACL.
    if (!d.owner.empty() && member(d.owner)) {
        granted |= READ_CONTROL | WRITE_DAC;
    }
    for (const Ace& a : d.dacl) {
        // Inherit-only entries and entries for SIDs outside the caller's groups are skipped.
        if ((a.flags & kInheritOnly) || !member(a.sid)) {
            continue;
        }
        if (a.allow) {
            granted |= a.mask & ~denied;
        } else {
            denied |= a.mask & ~granted;
        }
    }
    return granted;
}

// --- Tokens ----------------------------------------------------------------------------------

namespace {

// Records the uid at open time. Each query rebuilds the SIDs from it, and the object cannot be
// waited on.
class Token : public KernelObject {
public:
    explicit Token(uint32_t uid) : uid(uid) {}
    const char* kind() const override {
        return "token";
    }
    bool waitable() const override {
        return false;
    }
    const uint32_t uid;
};

// Authz handles are plain heap objects; the live ones are remembered so that a stale or foreign
// handle fails instead of being used.
struct AuthzObject {
    // isAuthz and freeAuthz compare this kind, so a context handle is never accepted as a resource
    // manager or the reverse. Resource managers store an empty Sid.
    enum Kind { ResourceManager, ClientContext } kind;
    Sid sid;  // the client context's user
};

std::mutex& authzLock() {
    // The mutex and the set below are allocated once and never destroyed, so calls made while
    // statics are being torn down still find them.
    static std::mutex* m = new std::mutex;
    return *m;
}
std::set<const AuthzObject*>& authzObjects() {
    static auto* s = new std::set<const AuthzObject*>;
    return *s;
}
bool isAuthz(const void* h, AuthzObject::Kind kind) {
    std::lock_guard<std::mutex> g(authzLock());
    auto* o = static_cast<const AuthzObject*>(h);
    // Membership is checked first, and the && stops before o->kind is read for a pointer that is
    // not live.
    return authzObjects().count(o) != 0 && o->kind == kind;
}
void* newAuthz(AuthzObject::Kind kind, const Sid& sid) {
    // Allocated outside the lock; only the registration needs it.
    auto* o = new AuthzObject{kind, sid};
    std::lock_guard<std::mutex> g(authzLock());
    authzObjects().insert(o);
    return o;
}
// The pointer is erased from the set before deletion, so a second free of the same handle finds
// nothing and fails.
bool freeAuthz(const void* h, AuthzObject::Kind kind) {
    std::lock_guard<std::mutex> g(authzLock());
    auto* o = static_cast<const AuthzObject*>(h);
    if (authzObjects().count(o) == 0 || o->kind != kind) {
        return false;
    }
    authzObjects().erase(o);
    delete o;
    return true;
}

}  // namespace

}  // namespace qvplatform

using namespace qvplatform;

// --- SIDs ------------------------------------------------------------------------------------

BOOL IsValidSid(PSID sid) {
    Sid s;
    // Validity here means only that readSid accepts the revision and count.
    return readSid(sid, &s) ? TRUE : FALSE;
}

DWORD GetLengthSid(PSID sid) {
    Sid s;
    if (!readSid(sid, &s)) {
        return fail(ERROR_INVALID_SID, 0u);
    }
    // The result is 8 + 4 * count bytes.
    return static_cast<DWORD>(s.size());
}

BOOL EqualSid(PSID sid1, PSID sid2) {
    Sid a;
    Sid b;
    if (!readSid(sid1, &a) || !readSid(sid2, &b)) {
        return fail(ERROR_INVALID_SID, FALSE);
    }
    ::SetLastError(ERROR_SUCCESS);
    return a == b ? TRUE : FALSE;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
    Sid s;
    if (!readSid(source, &s)) {
        return fail(ERROR_INVALID_SID, FALSE);
    }
    // The required size is the SID's real length, so the buffer may be larger.
    if (destination == nullptr || destinationLength < s.size()) {
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    std::memcpy(destination, s.data(), s.size());
    return TRUE;
}

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* stringSid) {
    Sid s;
    if (stringSid == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (!readSid(sid, &s)) {
        return fail(ERROR_INVALID_SID, FALSE);
    }
    const std::string text = sidToString(s);
    // The text is copied with its terminating NUL into a LocalAlloc block.
    auto* out = static_cast<char*>(localCopy(text + '\0'));
    if (out == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    *stringSid = out;
    return TRUE;
}

BOOL ConvertStringSidToSidA(LPCSTR stringSid, PSID* sid) {
    if (stringSid == nullptr || sid == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    Sid s;
    // Aliases such as "BA" are accepted as well as "S-1-..." text.
    if (!parseStringSid(stringSid, &s)) {
        return fail(ERROR_INVALID_SID, FALSE);
    }
    void* out = localCopy(s);
    if (out == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    *sid = out;
    return TRUE;
}

// --- Tokens ----------------------------------------------------------------------------------

BOOL OpenProcessToken(HANDLE process, DWORD /*desiredAccess*/, PHANDLE token) {
    // Only the current-process pseudo handle works, and the requested access is ignored. Each call
    // creates a new token handle carrying the effective uid at that moment.
    if (token == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (!isCurrentProcessPseudoHandle(process)) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    *token = insertHandle(std::make_shared<Token>(static_cast<uint32_t>(::geteuid())));
    return TRUE;
}

// First computes the header for the class plus the bytes of every SID, and reports that total
// through *returnLength even when the buffer is too small. Then it copies the SIDs right after the
// header and points the structure fields at them. An unsupported class fails before *returnLength
// is written.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD informationLength, PDWORD returnLength) {
    auto t = lookupHandleAs<Token>(token);
    if (!t) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (returnLength == nullptr) {
        return fail(ERROR_NOACCESS, FALSE);
    }
    const Sid user = sidOfUid(t->uid);
    std::vector<Sid> sids;
    size_t header = 0;
    switch (informationClass) {
        case TokenUser:
            sids = {user};
            header = sizeof(TOKEN_USER);
            break;
        case TokenOwner:
            sids = {user};
            header = sizeof(TOKEN_OWNER);
            break;
        case TokenGroups: {
            // The groups besides the user itself.
            std::vector<Sid> all = groupsOfSid(user);
            // Skipping element 0 relies on groupsOfSid listing the user first. A non-root user
            // gets only everyone: one SID_AND_ATTRIBUTES slot plus 12 SID bytes.
            sids.assign(all.begin() + 1, all.end());
            // At least one array slot is reserved because the structure declares its Groups array
            // with one element.
            header = offsetof(TOKEN_GROUPS, Groups) + std::max<size_t>(1, sids.size()) * sizeof(SID_AND_ATTRIBUTES);
            break;
        }
        default:
            return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    size_t needed = header;
    for (const Sid& s : sids) {
        needed += s.size();
    }
    *returnLength = static_cast<DWORD>(needed);
    if (information == nullptr || informationLength < needed) {
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    auto* base = static_cast<char*>(information);
    char* next = base + header;
    std::vector<PSID> placed;
    for (const Sid& s : sids) {
        std::memcpy(next, s.data(), s.size());
        placed.push_back(next);
        next += s.size();
    }
    switch (informationClass) {
        case TokenUser: {
            auto* u = static_cast<TOKEN_USER*>(information);
            u->User.Sid = placed[0];
            u->User.Attributes = 0;
            break;
        }
        case TokenOwner:
            static_cast<TOKEN_OWNER*>(information)->Owner = placed[0];
            break;
        // Only TokenGroups can reach this branch; the other classes were rejected by the first
        // switch.
        default: {
            auto* g = static_cast<TOKEN_GROUPS*>(information);
            g->GroupCount = static_cast<DWORD>(placed.size());
            for (size_t i = 0; i < placed.size(); ++i) {
                g->Groups[i].Sid = placed[i];
                g->Groups[i].Attributes = SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_MANDATORY;
            }
            break;
        }
    }
    return TRUE;
}

// --- Security descriptors --------------------------------------------------------------------

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    Descriptor d;
    return readDescriptor(descriptor, &d) ? TRUE : FALSE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR stringDescriptor, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
    if (stringDescriptor == nullptr || descriptor == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Only SDDL_REVISION_1 is accepted. Parse errors are passed through unchanged, and size is
    // optional.
    if (revision != SDDL_REVISION_1) {
        return fail(ERROR_UNKNOWN_REVISION, FALSE);
    }
    Descriptor d;
    DWORD error = ERROR_SUCCESS;
    if (!parseSddl(stringDescriptor, &d, &error)) {
        return fail(error, FALSE);
    }
    const std::string bytes = writeDescriptor(d);
    void* out = localCopy(bytes);
    if (out == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    *descriptor = out;
    if (size != nullptr) {
        *size = static_cast<ULONG>(bytes.size());
    }
    return TRUE;
}

// --- Authz -----------------------------------------------------------------------------------

BOOL AuthzInitializeResourceManager(DWORD /*flags*/, PFN_AUTHZ_DYNAMIC_ACCESS_CHECK dynamicAccessCheck,
                                    PFN_AUTHZ_COMPUTE_DYNAMIC_GROUPS computeDynamicGroups,
                                    PFN_AUTHZ_FREE_DYNAMIC_GROUPS freeDynamicGroups, LPCWSTR /*name*/,
                                    PAUTHZ_RESOURCE_MANAGER_HANDLE resourceManager) {
    // Any dynamic callback is rejected; the flags and name are ignored. The handle is the
    // registered AuthzObject pointer.
    if (resourceManager == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (dynamicAccessCheck != nullptr || computeDynamicGroups != nullptr || freeDynamicGroups != nullptr) {
        return fail(ERROR_NOT_SUPPORTED, FALSE);
    }
    *resourceManager = static_cast<AUTHZ_RESOURCE_MANAGER_HANDLE>(newAuthz(AuthzObject::ResourceManager, Sid()));
    return TRUE;
}

BOOL AuthzFreeResourceManager(AUTHZ_RESOURCE_MANAGER_HANDLE resourceManager) {
    if (!freeAuthz(resourceManager, AuthzObject::ResourceManager)) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    return TRUE;
}

BOOL AuthzInitializeContextFromSid(DWORD /*flags*/, PSID userSid, AUTHZ_RESOURCE_MANAGER_HANDLE resourceManager,
                                   PLARGE_INTEGER /*expirationTime*/, LUID /*identifier*/, PVOID dynamicGroupArgs,
                                   PAUTHZ_CLIENT_CONTEXT_HANDLE clientContext) {
    if (clientContext == nullptr) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // The resource manager only has to be live at this call. The context keeps just a copy of the
    // SID, so it outlives a later freed manager and the caller's SID buffer.
    if (!isAuthz(resourceManager, AuthzObject::ResourceManager)) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (dynamicGroupArgs != nullptr) {
        return fail(ERROR_NOT_SUPPORTED, FALSE);
    }
    Sid sid;
    if (!readSid(userSid, &sid)) {
        return fail(ERROR_INVALID_SID, FALSE);
    }
    *clientContext = static_cast<AUTHZ_CLIENT_CONTEXT_HANDLE>(newAuthz(AuthzObject::ClientContext, sid));
    return TRUE;
}

BOOL AuthzFreeContext(AUTHZ_CLIENT_CONTEXT_HANDLE clientContext) {
    if (!freeAuthz(clientContext, AuthzObject::ClientContext)) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    return TRUE;
}

// Supports one result, no object-type list and no extra descriptors. A denial still returns TRUE;
// it is reported only in the reply.
BOOL AuthzAccessCheck(DWORD /*flags*/, AUTHZ_CLIENT_CONTEXT_HANDLE clientContext, PAUTHZ_ACCESS_REQUEST request,
                      AUTHZ_AUDIT_EVENT_HANDLE /*auditEvent*/, PSECURITY_DESCRIPTOR securityDescriptor,
                      PSECURITY_DESCRIPTOR* /*optionalSecurityDescriptors*/, DWORD optionalCount,
                      PAUTHZ_ACCESS_REPLY reply, PAUTHZ_ACCESS_CHECK_RESULTS_HANDLE results) {
    if (request == nullptr || reply == nullptr || reply->ResultListLength < 1 || reply->GrantedAccessMask == nullptr ||
        optionalCount != 0 || request->ObjectTypeList != nullptr || request->ObjectTypeListLength != 0) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    Sid sid;
    {
        // The SID is copied out under the lock so the check below never touches the object after
        // unlocking.
        std::lock_guard<std::mutex> g(authzLock());
        auto* o = reinterpret_cast<const AuthzObject*>(clientContext);
        if (authzObjects().count(o) == 0 || o->kind != AuthzObject::ClientContext) {
            return fail(ERROR_INVALID_HANDLE, FALSE);
        }
        sid = o->sid;
    }
    Descriptor d;
    if (!readDescriptor(securityDescriptor, &d)) {
        return fail(ERROR_INVALID_SECURITY_DESCR, FALSE);
    }
    // Groups come from the context's SID alone, so a context for S-1-22-1-0 also matches
    // administrators entries.
    const ACCESS_MASK granted = grantedAccess(d, groupsOfSid(sid));
    const ACCESS_MASK wanted = request->DesiredAccess & ~MAXIMUM_ALLOWED;
    const bool maximum = (request->DesiredAccess & MAXIMUM_ALLOWED) != 0;
    // Every requested bit must be granted. With MAXIMUM_ALLOWED, something must also be granted.
    // If the granted mask is 0x1, MAXIMUM_ALLOWED|0x1 reports 0x1, while 0x3 reports 0 with
    // ERROR_ACCESS_DENIED.
    const bool ok = (wanted & ~granted) == 0 && (!maximum || granted != 0);
    reply->GrantedAccessMask[0] = ok ? (maximum ? granted : wanted) : 0;
    if (reply->Error != nullptr) {
        reply->Error[0] = ok ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
    if (reply->SaclEvaluationResults != nullptr) {
        reply->SaclEvaluationResults[0] = 0;
    }
    // No results handle is ever created, so it is set to null.
    if (results != nullptr) {
        *results = nullptr;
    }
    return TRUE;
}
