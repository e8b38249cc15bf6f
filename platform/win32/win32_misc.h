// Platform layer: standard folders, debugger output, the message box, system error messages,
// local memory and ending the process.
#pragma once

#include "platform/win32/win32_types.h"

#include <cstdarg>

typedef struct HWND__* HWND;
typedef HANDLE HLOCAL;

// --- Standard folders ------------------------------------------------------------------------
// The folders are Windows paths that the layer maps onto its root; their host folders are
// created on request. Other folder ids give E_INVALIDARG.
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_SYSTEM 0x0025
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1
// `path` receives at most MAX_PATH (260) units with the terminator.
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
HRESULT SHGetFolderPathA(HWND owner, int folder, HANDLE token, DWORD flags, LPSTR path);
// The length without the terminator, or the size needed with it when `size` is too small.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);

// --- Debugger output -------------------------------------------------------------------------
// Goes to a debugger sink that tests may install (platform/win32/testing/controls.h); dropped
// otherwise.
void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);

// --- Message box -----------------------------------------------------------------------------
// No window system here: the caption and text go to standard error as "<caption>: <text>" and
// the box answers IDOK at once.
#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define MB_ICONHAND MB_ICONERROR
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define IDOK 1
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// Ends the process with the exit code at once (standard streams are flushed first; no static
// destructor runs, other threads may still hold locks).
[[noreturn]] void ExitProcess(UINT exitCode);

// --- System error messages -------------------------------------------------------------------
// Only FORMAT_MESSAGE_FROM_SYSTEM is supported: the English text of a Windows error number (or of
// an HRESULT of the Win32 facility), ending in CR LF like the system's own; inserts ("%1") stay
// as they are. An unknown number fails with ERROR_MR_MID_NOT_FOUND. With ALLOCATE_BUFFER the text
// is allocated with LocalAlloc and `buffer` is taken as a pointer to the receiving pointer.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu
#define LANG_ENGLISH 0x09
#define SUBLANG_ENGLISH_US 0x01
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments);
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments);

// --- Local memory ----------------------------------------------------------------------------
// Fixed blocks only (LMEM_MOVEABLE is treated as fixed). LocalFree gives null on success.
#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL block);
