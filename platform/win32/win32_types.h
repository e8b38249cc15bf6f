// Platform layer: base types, constants and error numbers of the Windows API subset.
// Sizes follow 64-bit Windows (LLP64): LONG and DWORD are 32 bits, pointers 64.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
typedef unsigned short WORD;
typedef unsigned short USHORT;
// Fixed widths keep DWORD, LONG and ULONG at 32 bits even where the compiler's long is 64 bits;
// the _PTR types follow the pointer size instead.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int INT;
typedef unsigned int UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef uint64_t ULONG64;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef DWORD_PTR* PDWORD_PTR;
typedef size_t SIZE_T;
typedef char CHAR;
// A UTF-16 code unit. char16_t is distinct from wchar_t, so strings for the W functions are
// written as u"..." literals; L"..." does not convert.
typedef char16_t WCHAR;
typedef WCHAR OLECHAR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef BOOL* LPBOOL;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef LONG* PLONG;
typedef int32_t HRESULT;
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
typedef LONG volatile* LPLONG_VOLATILE;

// QuadPart overlays the two halves. LowPart is the low 32 bits of QuadPart only on a little-endian
// target, and HighPart carries the sign.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Time as 100-nanosecond intervals since 1601-01-01 UTC, split into two halves.
typedef struct _FILETIME {
    // The 64-bit count is (dwHighDateTime << 32) | dwLowDateTime. The struct has only 4-byte
    // alignment, so the value is combined by hand and not read through a 64-bit pointer.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// The record of one overlapped operation (file reads and writes, locks, pipe operations).
// Internal is STATUS_PENDING (win32_pipe.h) while the operation runs, then the Windows error
// number it ended with (0 for success); InternalHigh is its byte count.
// Offset and OffsetHigh (the file position of a file operation) are reached directly, as in the
// Windows declaration, through an anonymous struct inside an anonymous union.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            // The file position is (OffsetHigh << 32) | Offset; Pointer shares these same eight
            // bytes.
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#ifndef TRUE
// BOOL is an int, so any nonzero value is true; test against FALSE rather than comparing with
// TRUE.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WINAPI
#define CALLBACK
#define APIENTRY

// Same value as the current-process handle from GetCurrentProcess, so a comparison with it cannot
// tell the two apart.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define INFINITE 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define WAIT_OBJECT_0 0x00000000u
// Both names have one value; WaitForMultipleObjects reports object i as WAIT_OBJECT_0 + i or
// WAIT_ABANDONED_0 + i.
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 258u
// Shares its value with INFINITE: one is a wait's result, the other a timeout argument.
#define WAIT_FAILED 0xFFFFFFFFu

// The primary language fills the low 10 bits and the sublanguage the bits above, so
// MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) is 0x0400.
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01

// HRESULT helpers.
#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000Eu)
#define E_POINTER static_cast<HRESULT>(0x80004003u)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001u)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002u)
#define E_UNEXPECTED static_cast<HRESULT>(0x8000FFFFu)
// S_FALSE (1) also counts as success; a caller that wants exactly S_OK compares with it.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// Zero and negative values pass through unchanged. A positive error keeps its low 16 bits, with
// facility 7 and the failure bit added. So ERROR_ACCESS_DENIED (5) becomes 0x80070005, and
// ERROR_INVALID_PARAMETER (87) becomes E_INVALIDARG.
#define HRESULT_FROM_WIN32(x)                                                                   \
    (static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)                                     \
                                  : static_cast<HRESULT>((static_cast<DWORD>(x) & 0x0000FFFFu) | \
                                                         (7u << 16) | 0x80000000u))

// Windows error numbers carried by GetLastError.
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
// E_OUTOFMEMORY is HRESULT_FROM_WIN32 of ERROR_OUTOFMEMORY (14), not of this number.
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_NOT_LOCKED 158L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_BAD_PIPE 230L
#define ERROR_PIPE_BUSY 231L
#define ERROR_NO_DATA 232L
#define ERROR_PIPE_NOT_CONNECTED 233L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
// ReleaseSemaphore's error for a release past the maximum count.
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_ARITHMETIC_OVERFLOW 534L
#define ERROR_PIPE_CONNECTED 535L
#define ERROR_PIPE_LISTENING 536L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_FILE_INVALID 1006L
#define ERROR_MAPPED_ALIGNMENT 1132L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
// Set by the text conversions when MB_ERR_INVALID_CHARS or WC_ERR_INVALID_CHARS refuses invalid
// input.
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_NOT_FOUND 1168L
#define ERROR_NO_TOKEN 1008L
#define ERROR_NONE_MAPPED 1332L
#define ERROR_INVALID_SID 1337L
#define ERROR_INVALID_ACL 1336L
#define ERROR_INVALID_SECURITY_DESCR 1338L
#define ERROR_TIMEOUT 1460L
#define ERROR_CANT_ACCESS_FILE 1920L
