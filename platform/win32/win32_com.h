// Platform layer: COM task memory, BSTR strings and GUIDs.
#pragma once

#include "platform/win32/win32_types.h"

// --- GUIDs -----------------------------------------------------------------------------------
typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID, *LPGUID;
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}
inline bool operator==(REFGUID a, REFGUID b) {
    return IsEqualGUID(a, b);
}
inline bool operator!=(REFGUID a, REFGUID b) {
    return !IsEqualGUID(a, b);
}

// --- COM objects -----------------------------------------------------------------------------
// The base of every COM-style interface: methods called by position, QueryInterface, AddRef and
// Release at positions 0, 1 and 2. There is no virtual destructor (it would take a position); an
// object goes when its last reference is released.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    IUnknown() = default;
    IUnknown(const IUnknown&) = default;
    IUnknown& operator=(const IUnknown&) = default;
    ~IUnknown() = default;
};

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A random (version 4) GUID. E_INVALIDARG for a null pointer.
HRESULT CoCreateGuid(GUID* guid);

// --- COM task memory -------------------------------------------------------------------------
// CoTaskMemAlloc(0) gives a valid block; CoTaskMemRealloc(p, 0) frees p and gives null;
// CoTaskMemRealloc(null, n) allocates; CoTaskMemFree(null) does nothing.
LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
void CoTaskMemFree(LPVOID block);

// --- BSTR ------------------------------------------------------------------------------------
// A BSTR points at UTF-16 text that follows a 32-bit byte length and ends with a NUL unit that the
// length does not count. A null BSTR is the empty string to the length functions.
typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;

BSTR SysAllocString(const OLECHAR* text);                    // null text gives null
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);    // null text: `length` NUL units
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length);       // `length` bytes, then a NUL unit
INT SysReAllocString(BSTR* target, const OLECHAR* text);     // TRUE when replaced; text may be in *target
INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

// --- C run-time text conversion --------------------------------------------------------------
// Converts the NUL-terminated UTF-16 `text` into the multibyte encoding of the C library's
// current locale (LC_CTYPE; the "C" locale holds ASCII only). A character the locale cannot hold,
// and a lone surrogate, becomes '?'. With a null `destination` it returns the number of bytes the
// whole text needs (without the terminator) and writes nothing. Otherwise it writes at most
// `count` bytes, never part of a character, adds a NUL when there is room for it, and returns the
// number of bytes written without the NUL. (Windows' own wcstombs gives -1 for an unconvertible
// character instead; this system always wants a text back.)
size_t wcstombs(char* destination, const WCHAR* text, size_t count);
