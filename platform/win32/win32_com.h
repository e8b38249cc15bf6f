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
