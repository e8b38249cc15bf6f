// Platform layer: modules (dynamic libraries) of the Windows API subset.
//
// A module handle is the layer's own: it points at a small image header that the layer keeps for
// the module (a DOS header whose e_lfanew leads to NT headers), so that the usual walk from a
// module handle to its optional header reads the module's image version as on Windows. The
// headers hold nothing else of meaning. Handles of freed modules stay distinct forever: a stale
// handle is recognised (GetModuleFileName fails with ERROR_MOD_NOT_FOUND) and never reaches
// another module.
//
// Where modules are found: a bare name "name.dll" is loaded as "libname.so" from the system
// folder only; a path with a drive or a leading backslash is mapped below the root, with
// "name.dll" renamed "libname.so". A relative path with folders is refused (ERROR_MOD_NOT_FOUND):
// nothing is ever loaded from the current directory or from beside the program.
#pragma once

#include "platform/win32/win32_types.h"

struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
// An address returned by GetProcAddress, cast by the caller to the function's own type. Declared
// as void(*)(), the type GCC lets every caller cast from without a warning.
typedef void (*FARPROC)();

// --- Loading and resolving -------------------------------------------------------------------
HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadLibraryW(LPCWSTR fileName);
// `file` must be null. The search flags are accepted and change nothing (modules are only ever
// found in the system folder or at the given path); loading as data or without resolving
// references is not supported (ERROR_INVALID_PARAMETER).
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags);
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
BOOL FreeLibrary(HMODULE module);
// `procName` is an export name, or an ordinal made with MAKEINTRESOURCEA (resolved through the
// module's ordinal table, see platform/win32/layer/standin_exports.h). A null module is the
// main program.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u
#define LOAD_LIBRARY_REQUIRE_SIGNED_TARGET 0x00000080u
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100u
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200u
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400u
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u
#define LOAD_LIBRARY_SAFE_CURRENT_DIRS 0x00002000u

#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

// --- Loaded modules --------------------------------------------------------------------------
// A module already loaded, by bare name (matched against the file names of loaded modules,
// ignoring case; ".dll" is added when the name has no extension) or by path. Null gives the main
// program. Does not add a reference.
HMODULE GetModuleHandleA(LPCSTR moduleName);
HMODULE GetModuleHandleW(LPCWSTR moduleName);
// The Windows path of a loaded module ("\Windows\System32\name.dll" for a module of the system
// folder); for the main program (null) its path on the host. Returns the length copied without
// the terminator; a buffer too small receives the cut, terminated text, the result is `size`
// and the last error ERROR_INSUFFICIENT_BUFFER. A freed or unknown module fails with
// ERROR_MOD_NOT_FOUND.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// --- Image headers ---------------------------------------------------------------------------
// The part of a module image's headers that the layer provides: the way from the module handle
// (IMAGE_DOS_HEADER::e_lfanew) to the optional header with the image version. The layer fills
// the signatures, the machine, the magic and the image version; everything else is zero.
#define IMAGE_DOS_SIGNATURE 0x5A4Du  // "MZ"
#define IMAGE_NT_SIGNATURE 0x00004550u  // "PE\0\0"
#define IMAGE_FILE_MACHINE_AMD64 0x8664u
#define IMAGE_NT_OPTIONAL_HDR64_MAGIC 0x20Bu
#define IMAGE_NUMBEROF_DIRECTORY_ENTRIES 16

typedef struct _IMAGE_DOS_HEADER {
    WORD e_magic;
    WORD e_cblp;
    WORD e_cp;
    WORD e_crlc;
    WORD e_cparhdr;
    WORD e_minalloc;
    WORD e_maxalloc;
    WORD e_ss;
    WORD e_sp;
    WORD e_csum;
    WORD e_ip;
    WORD e_cs;
    WORD e_lfarlc;
    WORD e_ovno;
    WORD e_res[4];
    WORD e_oemid;
    WORD e_oeminfo;
    WORD e_res2[10];
    LONG e_lfanew;
} IMAGE_DOS_HEADER, *PIMAGE_DOS_HEADER;

typedef struct _IMAGE_FILE_HEADER {
    WORD Machine;
    WORD NumberOfSections;
    DWORD TimeDateStamp;
    DWORD PointerToSymbolTable;
    DWORD NumberOfSymbols;
    WORD SizeOfOptionalHeader;
    WORD Characteristics;
} IMAGE_FILE_HEADER, *PIMAGE_FILE_HEADER;

typedef struct _IMAGE_DATA_DIRECTORY {
    DWORD VirtualAddress;
    DWORD Size;
} IMAGE_DATA_DIRECTORY, *PIMAGE_DATA_DIRECTORY;

typedef struct _IMAGE_OPTIONAL_HEADER64 {
    WORD Magic;
    BYTE MajorLinkerVersion;
    BYTE MinorLinkerVersion;
    DWORD SizeOfCode;
    DWORD SizeOfInitializedData;
    DWORD SizeOfUninitializedData;
    DWORD AddressOfEntryPoint;
    DWORD BaseOfCode;
    ULONGLONG ImageBase;
    DWORD SectionAlignment;
    DWORD FileAlignment;
    WORD MajorOperatingSystemVersion;
    WORD MinorOperatingSystemVersion;
    // The image version: as one 32-bit word, the major version in the low and the minor in the
    // high half.
    WORD MajorImageVersion;
    WORD MinorImageVersion;
    WORD MajorSubsystemVersion;
    WORD MinorSubsystemVersion;
    DWORD Win32VersionValue;
    DWORD SizeOfImage;
    DWORD SizeOfHeaders;
    DWORD CheckSum;
    WORD Subsystem;
    WORD DllCharacteristics;
    ULONGLONG SizeOfStackReserve;
    ULONGLONG SizeOfStackCommit;
    ULONGLONG SizeOfHeapReserve;
    ULONGLONG SizeOfHeapCommit;
    DWORD LoaderFlags;
    DWORD NumberOfRvaAndSizes;
    IMAGE_DATA_DIRECTORY DataDirectory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
} IMAGE_OPTIONAL_HEADER64, *PIMAGE_OPTIONAL_HEADER64;

typedef struct _IMAGE_NT_HEADERS64 {
    DWORD Signature;
    IMAGE_FILE_HEADER FileHeader;
    IMAGE_OPTIONAL_HEADER64 OptionalHeader;
} IMAGE_NT_HEADERS64, *PIMAGE_NT_HEADERS64;

typedef IMAGE_NT_HEADERS64 IMAGE_NT_HEADERS;
typedef PIMAGE_NT_HEADERS64 PIMAGE_NT_HEADERS;
typedef IMAGE_OPTIONAL_HEADER64 IMAGE_OPTIONAL_HEADER;

// The NT headers of a loaded image given its base (a module handle); null when the base holds
// no image headers.
PIMAGE_NT_HEADERS ImageNtHeader(PVOID base);
