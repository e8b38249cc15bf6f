// Code pages of the text functions: 1252 from a table of the layer; 932, 949 and 936 from
// tables built once from iconv, completed with what Windows maps and glibc refuses.
#include "platform/win32/src/codepages.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include <iconv.h>

namespace qvplatform {
namespace codepages {

namespace {

// --- 1252 ------------------------------------------------------------------------------------
// Bytes 0x80..0x9F; every other byte is its own code point. Windows maps the five bytes the
// standard leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) to the C1 controls of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
};

class Cp1252 : public CodePage {
public:
    UINT number() const override {
        return 1252;
    }
    bool isLeadByte(unsigned char) const override {
        return false;
    }
    size_t decode(const unsigned char* bytes, size_t, char16_t& unit, bool& valid) const override {
        const unsigned char b = bytes[0];
        unit = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
        valid = true;
        return 1;
    }
    size_t encode(char16_t unit, unsigned char* out) const override {
        if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
            out[0] = static_cast<unsigned char>(unit);
            return 1;
        }
        for (unsigned i = 0; i < 32; ++i) {
            if (kCp1252High[i] == unit) {
                out[0] = static_cast<unsigned char>(0x80 + i);
                return 1;
            }
        }
        return 0;
    }
};

// --- Double-byte code pages ------------------------------------------------------------------

struct SingleByte {
    unsigned char byte;
    char16_t unit;
};

// A run of double-byte codes that Windows maps to consecutive private-use code points: every
// lead from first's to last's, every trail from first's to last's (0x7F is never a trail).
struct PrivateRun {
    uint16_t first;
    uint16_t last;
    char16_t firstUnit;
};

struct DbcsDefinition {
    UINT number;
    const char* iconvName;
    // Single bytes Windows maps and glibc refuses.
    const SingleByte* singles;
    size_t singleCount;
    // Double-byte codes Windows maps to the private-use area and glibc refuses (user-defined
    // characters and unassigned codes).
    const PrivateRun* runs;
    size_t runCount;
};

constexpr SingleByte kCp932Singles[] = {
    {0x80, 0x0080}, {0xA0, 0xF8F0}, {0xFD, 0xF8F1}, {0xFE, 0xF8F2}, {0xFF, 0xF8F3},
};
constexpr SingleByte kCp949Singles[] = {
    {0x80, 0x0080},
    {0xFF, 0xF8F7},
};
constexpr SingleByte kCp936Singles[] = {
    {0x80, 0x20AC},
    {0xFF, 0xF8F5},
};

// glibc's CP932 already holds the user-defined area F040..F9FC (U+E000..U+E757).
constexpr PrivateRun kCp932Runs[] = {
    {0xF040, 0xF9FC, 0xE000},
};
constexpr PrivateRun kCp949Runs[] = {
    {0xC9A1, 0xC9FE, 0xE000},
    {0xFEA1, 0xFEFE, 0xE05E},
};
constexpr PrivateRun kCp936Runs[] = {
    // User-defined areas.
    {0xAAA1, 0xAFFE, 0xE000}, {0xF8A1, 0xFEFE, 0xE234}, {0xA140, 0xA7A0, 0xE4C6},
    // Unassigned codes of the GBK grid, in code order.
    {0xA2AB, 0xA2B0, 0xE766}, {0xA2E3, 0xA2E4, 0xE76C}, {0xA2EF, 0xA2F0, 0xE76E}, {0xA2FD, 0xA2FE, 0xE770},
    {0xA4F4, 0xA4FE, 0xE772}, {0xA5F7, 0xA5FE, 0xE77D}, {0xA6B9, 0xA6C0, 0xE785}, {0xA6D9, 0xA6DF, 0xE78D},
    {0xA6EC, 0xA6ED, 0xE794}, {0xA6F3, 0xA6F3, 0xE796}, {0xA6F6, 0xA6FE, 0xE797}, {0xA7C2, 0xA7D0, 0xE7A0},
    {0xA7F2, 0xA7FE, 0xE7AF}, {0xA896, 0xA8A0, 0xE7BC}, {0xA8BC, 0xA8BC, 0xE7C7}, {0xA8BF, 0xA8BF, 0xE7C8},
    {0xA8C1, 0xA8C4, 0xE7C9}, {0xA8EA, 0xA8FE, 0xE7CD}, {0xA958, 0xA958, 0xE7E2}, {0xA95B, 0xA95B, 0xE7E3},
    {0xA95D, 0xA95F, 0xE7E4}, {0xA989, 0xA995, 0xE7E7}, {0xA997, 0xA9A3, 0xE7F4}, {0xA9F0, 0xA9FE, 0xE801},
    {0xD7FA, 0xD7FE, 0xE810}, {0xFE50, 0xFE7E, 0xE815}, {0xFE80, 0xFEA0, 0xE844},
};

template <class T, size_t N>
constexpr size_t countOf(const T (&)[N]) {
    return N;
}

const DbcsDefinition kCp932 = {932, "CP932", kCp932Singles, countOf(kCp932Singles), kCp932Runs, countOf(kCp932Runs)};
const DbcsDefinition kCp949 = {949, "CP949", kCp949Singles, countOf(kCp949Singles), kCp949Runs, countOf(kCp949Runs)};
const DbcsDefinition kCp936 = {936, "CP936", kCp936Singles, countOf(kCp936Singles), kCp936Runs, countOf(kCp936Runs)};

// Converts `n` bytes with a fresh conversion state; returns the one UTF-16 unit they make, 0
// when they make no single unit, or sets `incomplete` when the bytes start a longer sequence.
char16_t iconvUnit(iconv_t cd, const unsigned char* bytes, size_t n, bool* incomplete = nullptr) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[2] = {static_cast<char>(bytes[0]), n > 1 ? static_cast<char>(bytes[1]) : '\0'};
    char out[8];
    char* ip = in;
    size_t il = n;
    char* op = out;
    size_t ol = sizeof out;
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    if (r == static_cast<size_t>(-1)) {
        if (incomplete != nullptr) {
            *incomplete = errno == EINVAL;
        }
        return 0;
    }
    if (il != 0 || sizeof out - ol != 2) {
        return 0;
    }
    return static_cast<char16_t>(static_cast<unsigned char>(out[0]) | (static_cast<unsigned char>(out[1]) << 8));
}

// Encodes one unit with iconv; returns the code (one byte, or lead << 8 | trail), 0 on failure.
uint16_t iconvCode(iconv_t cd, char16_t unit) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    unsigned char out[8];
    char* ip = in;
    size_t il = 2;
    char* op = reinterpret_cast<char*>(out);
    size_t ol = sizeof out;
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    if (r != 0 || il != 0) {
        return 0;  // refused, or replaced by a substitute (r > 0 counts irreversible conversions)
    }
    const size_t written = sizeof out - ol;
    if (written == 1) {
        return out[0];
    }
    if (written == 2) {
        return static_cast<uint16_t>((out[0] << 8) | out[1]);
    }
    return 0;
}

class DbcsCodePage : public CodePage {
public:
    // Builds the tables; `ok` is false when iconv lacks the code page.
    DbcsCodePage(const DbcsDefinition& definition, bool& ok) : number_(definition.number) {
        ok = false;
        iconv_t toUnicode = iconv_open("UTF-16LE", definition.iconvName);
        if (toUnicode == reinterpret_cast<iconv_t>(-1)) {
            return;
        }
        iconv_t fromUnicode = iconv_open(definition.iconvName, "UTF-16LE");
        if (fromUnicode == reinterpret_cast<iconv_t>(-1)) {
            iconv_close(toUnicode);
            return;
        }
        buildDecoding(definition, toUnicode);
        buildEncoding(fromUnicode);
        iconv_close(toUnicode);
        iconv_close(fromUnicode);
        ok = true;
    }

    UINT number() const override {
        return number_;
    }

    bool isLeadByte(unsigned char b) const override {
        return lead_[b];
    }

    size_t decode(const unsigned char* bytes, size_t available, char16_t& unit, bool& valid) const override {
        const unsigned char b = bytes[0];
        if (b < 0x80) {
            unit = b;
            valid = true;
            return 1;
        }
        if (!lead_[b]) {
            unit = single_[b];
            valid = unit != 0;
            return 1;
        }
        if (available < 2) {
            valid = false;
            return 1;
        }
        const unsigned char trail = bytes[1];
        unit = pairs_[pairIndex(b, trail)];
        valid = unit != 0;
        // An unmapped pair whose second byte cannot be a trail byte is a bad lead byte alone: the
        // byte after it (a line end, say) is read again as a character of its own.
        if (!valid && (trail < 0x40 || trail == 0x7F || trail == 0xFF)) {
            return 1;
        }
        return 2;
    }

    size_t encode(char16_t unit, unsigned char* out) const override {
        if (unit < 0x80) {
            out[0] = static_cast<unsigned char>(unit);
            return 1;
        }
        const uint16_t code = encoding_[unit];
        if (code == 0) {
            return 0;
        }
        if (code < 0x100) {
            out[0] = static_cast<unsigned char>(code);
            return 1;
        }
        out[0] = static_cast<unsigned char>(code >> 8);
        out[1] = static_cast<unsigned char>(code & 0xFF);
        return 2;
    }

private:
    static size_t pairIndex(unsigned char lead, unsigned char trail) {
        return (static_cast<size_t>(lead - 0x80) << 8) | trail;
    }

    void buildDecoding(const DbcsDefinition& definition, iconv_t cd) {
        pairs_.assign(128 * 256, 0);
        for (unsigned b = 0x80; b < 0x100; ++b) {
            const unsigned char byte = static_cast<unsigned char>(b);
            bool incomplete = false;
            single_[b] = iconvUnit(cd, &byte, 1, &incomplete);
            lead_[b] = incomplete;
        }
        for (size_t i = 0; i < definition.singleCount; ++i) {
            single_[definition.singles[i].byte] = definition.singles[i].unit;
            lead_[definition.singles[i].byte] = false;
        }
        for (unsigned b = 0x80; b < 0x100; ++b) {
            if (!lead_[b]) {
                continue;
            }
            for (unsigned t = 0x40; t < 0xFF; ++t) {
                const unsigned char pair[2] = {static_cast<unsigned char>(b), static_cast<unsigned char>(t)};
                pairs_[pairIndex(pair[0], pair[1])] = iconvUnit(cd, pair, 2);
            }
        }
        for (size_t i = 0; i < definition.runCount; ++i) {
            const PrivateRun& run = definition.runs[i];
            char16_t unit = run.firstUnit;
            for (unsigned lead = run.first >> 8; lead <= (run.last >> 8u); ++lead) {
                lead_[lead] = true;
                for (unsigned trail = run.first & 0xFFu; trail <= (run.last & 0xFFu); ++trail) {
                    if (trail != 0x7F) {
                        pairs_[pairIndex(static_cast<unsigned char>(lead), static_cast<unsigned char>(trail))] = unit++;
                    }
                }
            }
        }
    }

    // The inverse of the decoding, so every encoded character decodes back to itself (no best
    // fit). Where several codes decode to one character, the code iconv chooses wins (Windows
    // prefers the same ones), else the lowest.
    void buildEncoding(iconv_t cd) {
        encoding_.assign(0x10000, 0);
        std::vector<uint8_t> codes(0x10000, 0);
        auto add = [&](char16_t unit, uint16_t code) {
            if (unit == 0) {
                return;
            }
            if (codes[unit] == 0) {
                encoding_[unit] = code;
            }
            if (codes[unit] < 2) {
                ++codes[unit];
            }
        };
        for (unsigned b = 0x80; b < 0x100; ++b) {
            if (!lead_[b]) {
                add(single_[b], static_cast<uint16_t>(b));
            }
        }
        for (unsigned b = 0x80; b < 0x100; ++b) {
            if (!lead_[b]) {
                continue;
            }
            for (unsigned t = 0x40; t < 0xFF; ++t) {
                add(pairs_[pairIndex(static_cast<unsigned char>(b), static_cast<unsigned char>(t))],
                    static_cast<uint16_t>((b << 8) | t));
            }
        }
        for (unsigned u = 0x80; u < 0x10000; ++u) {
            if (codes[u] < 2) {
                continue;
            }
            const uint16_t preferred = iconvCode(cd, static_cast<char16_t>(u));
            if (preferred != 0 && decodesTo(preferred) == u) {
                encoding_[u] = preferred;
            }
        }
    }

    char16_t decodesTo(uint16_t code) const {
        if (code < 0x100) {
            return lead_[code] ? 0 : single_[code];
        }
        const unsigned char lead = static_cast<unsigned char>(code >> 8);
        return lead_[lead] ? pairs_[pairIndex(lead, static_cast<unsigned char>(code & 0xFF))] : 0;
    }

    const UINT number_;
    bool lead_[256] = {};
    char16_t single_[256] = {};  // 0: not a character
    std::vector<char16_t> pairs_;     // by (lead - 0x80, trail); 0: not a character
    std::vector<uint16_t> encoding_;  // by unit; 0: not in the code page
};

const CodePage* dbcs(const DbcsDefinition& definition, std::once_flag& once, const CodePage*& instance) {
    std::call_once(once, [&] {
        bool ok = false;
        auto* page = new DbcsCodePage(definition, ok);
        if (ok) {
            instance = page;  // kept for the life of the process
        } else {
            delete page;
        }
    });
    return instance;
}

}  // namespace

CodePage::~CodePage() = default;

const CodePage* find(UINT codePage) {
    switch (codePage) {
        case 1252: {
            // Kept for the life of the process, as the others: threads convert text while the
            // process exits.
            static const CodePage* const page = new Cp1252();
            return page;
        }
        case 932: {
            static std::once_flag once;
            static const CodePage* page = nullptr;
            return dbcs(kCp932, once, page);
        }
        case 949: {
            static std::once_flag once;
            static const CodePage* page = nullptr;
            return dbcs(kCp949, once, page);
        }
        case 936: {
            static std::once_flag once;
            static const CodePage* page = nullptr;
            return dbcs(kCp936, once, page);
        }
        default:
            return nullptr;
    }
}

}  // namespace codepages
}  // namespace qvplatform
