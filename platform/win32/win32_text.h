// Platform layer: text functions of the Windows API subset: conversions between UTF-16 and
// UTF-8 or the code pages 1252, 932, 949 and 936.
#pragma once

#include "platform/win32/win32_types.h"

typedef const char* LPCCH;
typedef const WCHAR* LPCWCH;

// Code pages.
#define CP_ACP 0u          // the system's ANSI code page (GetACP)
#define CP_THREAD_ACP 3u   // the calling thread's ANSI code page, the same here
#define CP_UTF8 65001u

// MultiByteToWideChar flags.
#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u

// WideCharToMultiByte flags.
#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_COMPOSITECHECK 0x00000200u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

// The ANSI code page of the system: 1252.
UINT GetACP();

// Converts `multiByteCount` bytes (-1: up to and including the terminating NUL) of `codePage`
// into UTF-16. With `wideCount` 0 it returns the number of units needed and writes nothing.
// Returns the number of units written, or 0 with the last error set: ERROR_INSUFFICIENT_BUFFER,
// ERROR_INVALID_PARAMETER (unknown code page, bad counts or pointers), ERROR_INVALID_FLAGS,
// ERROR_NO_UNICODE_TRANSLATION (invalid input with MB_ERR_INVALID_CHARS; without it invalid
// input becomes U+FFFD in UTF-8, the code page's default character U+30FB in 932/949/936).
// Flags: MB_ERR_INVALID_CHARS for UTF-8; MB_PRECOMPOSED and MB_ERR_INVALID_CHARS otherwise.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByte, int multiByteCount, LPWSTR wide,
                        int wideCount);

// Converts `wideCount` UTF-16 units (-1: up to and including the terminating NUL) into
// `codePage`. With `multiByteCount` 0 it returns the number of bytes needed and writes nothing.
// A character the code page cannot hold becomes `defaultChar` (null: the code page's default
// character '?'), one per UTF-16 unit, and sets *usedDefaultChar; best-fit substitutes are never
// used. For UTF-8, `defaultChar` and `usedDefaultChar` must be null, and lone surrogates become
// U+FFFD unless WC_ERR_INVALID_CHARS refuses them with ERROR_NO_UNICODE_TRANSLATION.
// Flags: WC_ERR_INVALID_CHARS for UTF-8; WC_NO_BEST_FIT_CHARS otherwise.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideCount, LPSTR multiByte,
                        int multiByteCount, LPCCH defaultChar, LPBOOL usedDefaultChar);
