// COM task memory, BSTR strings and GUID creation.
#include "platform/win32/win32_com.h"
#include "platform/win32/testing/controls.h"

#include <atomic>
#include <cwchar>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/random.h>

namespace {

// How many of the coming CoTaskMemAlloc/CoTaskMemRealloc calls still fail. It is set by
// failCoTaskMemAllocations and shared by all threads.
std::atomic<unsigned> g_failingAllocations{0};

// Takes one failure from the count while any is left. A failed compare-exchange reloads n and
// retries, so two threads never both take the last failure. Returns false once the count is 0.
bool allocationShouldFail() {
    unsigned n = g_failingAllocations.load();
    while (n > 0) {
        if (g_failingAllocations.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

// A BSTR block: the 32-bit byte length, the bytes, then a NUL unit.
constexpr size_t kPrefix = sizeof(uint32_t);

// The 32-bit length sits just before the text a BSTR points at, so this holds only for pointers
// made by allocateBytes.
uint32_t* blockOf(BSTR text) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - kPrefix);
}

// Writes the length prefix, then the bytes (zeros when bytes is null), then one zero OLECHAR, and
// returns the address just past the prefix. The check keeps the prefix, bytes and terminator
// within 0xFFFFFFFF.
BSTR allocateBytes(const void* bytes, UINT byteLength) {
    if (byteLength > 0xFFFFFFFFu - kPrefix - sizeof(OLECHAR)) {
        return nullptr;
    }
    const size_t total = kPrefix + byteLength + sizeof(OLECHAR);
    char* block = static_cast<char*>(std::malloc(total));
    if (block == nullptr) {
        return nullptr;
    }
    const uint32_t length = byteLength;
    std::memcpy(block, &length, kPrefix);
    if (bytes != nullptr) {
        std::memcpy(block + kPrefix, bytes, byteLength);
    } else {
        std::memset(block + kPrefix, 0, byteLength);
    }
    std::memset(block + kPrefix + byteLength, 0, sizeof(OLECHAR));
    return reinterpret_cast<BSTR>(block + kPrefix);
}

// Counts units up to the first zero unit; text must not be null.
size_t unitLength(const OLECHAR* text) {
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace

namespace qvplatform {
namespace testing {
void failCoTaskMemAllocations(unsigned count) {
    g_failingAllocations.store(count);
}
}  // namespace testing
}  // namespace qvplatform

// A zero size still gets a one-byte block, so a null result always means failure.
LPVOID CoTaskMemAlloc(SIZE_T size) {
    if (allocationShouldFail()) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

// Size 0 frees the block and returns null before the hook is asked, so it never uses up a planned
// failure. On failure the old block stays allocated.
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size) {
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    if (allocationShouldFail()) {
        return nullptr;
    }
    return std::realloc(block, size);
}

void CoTaskMemFree(LPVOID block) {
    std::free(block);
}

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t n = unitLength(text);
    // Over-long text is refused before its byte count is formed, so the count cannot wrap.
    if (n > 0x7FFFFFFFu) {
        return nullptr;
    }
    return allocateBytes(text, static_cast<UINT>(n * sizeof(OLECHAR)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    if (length > 0x7FFFFFFFu) {
        return nullptr;
    }
    return allocateBytes(text, length * static_cast<UINT>(sizeof(OLECHAR)));
}

// length counts bytes, so it may be odd, but the terminator is still a whole OLECHAR.
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) {
    return allocateBytes(bytes, length);
}

INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) {
    if (target == nullptr) {
        return FALSE;
    }
    // The new string is made before the old one goes, since the text may lie inside it.
    BSTR replacement = SysAllocStringLen(text, length);
    if (replacement == nullptr) {
        return FALSE;
    }
    // A null *target is fine, since SysFreeString ignores null.
    SysFreeString(*target);
    *target = replacement;
    return TRUE;
}

INT SysReAllocString(BSTR* target, const OLECHAR* text) {
    // A null text gives length 0, and SysAllocStringLen then makes an empty string rather than
    // failing.
    const size_t n = text == nullptr ? 0 : unitLength(text);
    if (n > 0x7FFFFFFFu) {
        return FALSE;
    }
    return SysReAllocStringLen(target, text, static_cast<UINT>(n));
}

void SysFreeString(BSTR text) {
    if (text != nullptr) {
        std::free(blockOf(text));
    }
}

UINT SysStringByteLen(BSTR text) {
    if (text == nullptr) {
        return 0;
    }
    uint32_t length;
    // memcpy reads the prefix without relying on its alignment.
    std::memcpy(&length, blockOf(text), kPrefix);
    return length;
}

UINT SysStringLen(BSTR text) {
    // Rounds down when SysAllocStringByteLen gave an odd byte length.
    return SysStringByteLen(text) / static_cast<UINT>(sizeof(OLECHAR));
}

HRESULT CoCreateGuid(GUID* guid) {
    if (guid == nullptr) {
        return E_INVALIDARG;
    }
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted. The loop retries on EINTR
    // until all 16 bytes are there and gives E_FAIL on any other error.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return E_FAIL;
        }
        got += static_cast<size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // The fields are read big-endian from the bytes, so the version nibble set in bytes[6] becomes
    // the top nibble of Data3.
    guid->Data1 = (static_cast<DWORD>(bytes[0]) << 24) | (static_cast<DWORD>(bytes[1]) << 16) |
                  (static_cast<DWORD>(bytes[2]) << 8) | bytes[3];
    guid->Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
    guid->Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
    return S_OK;
}

// Converts one character at a time with the C locale's wcrtomb; with a null destination it only
// counts. A character that would not fit in count stops the loop whole, never split. The NUL is
// written only when room is left and is not counted.
size_t wcstombs(char* destination, const WCHAR* text, size_t count) {
    if (text == nullptr) {
        return 0;
    }
    std::mbstate_t state{};
    size_t written = 0;
    for (size_t i = 0; text[i] != 0; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // For example 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        char bytes[MB_LEN_MAX];
        size_t n = static_cast<size_t>(-1);
        if (c < 0xD800 || c > 0xDFFF) {
            n = std::wcrtomb(bytes, static_cast<wchar_t>(c), &state);
        }
        // A lone surrogate or a character the locale cannot encode becomes '?', and the shift
        // state restarts.
        if (n == static_cast<size_t>(-1)) {
            state = std::mbstate_t{};
            bytes[0] = '?';
            n = 1;
        }
        if (destination != nullptr) {
            if (written + n > count) {
                break;
            }
            std::memcpy(destination + written, bytes, n);
        }
        written += n;
    }
    if (destination != nullptr && written < count) {
        destination[written] = '\0';
    }
    return written;
}
