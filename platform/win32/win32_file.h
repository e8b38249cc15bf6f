// Platform layer: files, folders, file searches, whole-file locks and the C run-time's shared
// stream opens, as the system calls them.
//
// Windows paths are mapped onto the layer's root folder ("\a\b" and "C:\a\b" live below it). The
// narrow ("A") entry points take UTF-8 text. Files are opened without following a symbolic link
// in the last path component, so a link planted in a shared folder never redirects a write.
// Sharing modes are enforced between the handles of one process. Locks are advisory (they exclude
// other lockers, not plain reads and writes) and belong to the open handle: two handles of one
// process conflict exactly like two processes do.
#pragma once

#include "platform/win32/win32_types.h"
#include "platform/win32/win32_sync.h"

#include <cstdio>

// --- Access rights, sharing, creation --------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define DELETE 0x00010000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_OFFLINE 0x00001000u
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
// Quality-of-service flags of a pipe client's open; accepted and ignored for files.
#define SECURITY_SQOS_PRESENT 0x00100000u
#define SECURITY_ANONYMOUS 0x00000000u
#define SECURITY_IDENTIFICATION 0x00010000u
#define SECURITY_IMPERSONATION 0x00020000u

#define MAX_PATH 260

// --- Opening, reading, writing ---------------------------------------------------------------
// A name "\\.\pipe\NAME" opens the client end of a named pipe (see win32_pipe.h); every other
// name opens a file or, with FILE_FLAG_BACKUP_SEMANTICS, a folder.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// On a file: with an overlapped record the operation runs at the record's offset and completes
// before the call returns (the record's event is set, Internal and InternalHigh filled); reading
// at the end of the file then fails with ERROR_HANDLE_EOF. A record's Internal is set to
// STATUS_PENDING on entry, so a call that fails otherwise leaves it so. On a pipe: see
// win32_pipe.h.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
BOOL FlushFileBuffers(HANDLE file);

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
DWORD SetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer, DWORD moveMethod);
BOOL SetEndOfFile(HANDLE file);
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize);

#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u
DWORD GetFileType(HANDLE file);

// --- Whole-file and range locks --------------------------------------------------------------
// Locks belong to the handle (and to its duplicates). Without LOCKFILE_FAIL_IMMEDIATELY the call
// waits until the lock is granted and then returns TRUE (it never leaves the request pending);
// with it, a lock held through another handle fails at once with ERROR_LOCK_VIOLATION. A handle
// may take shared locks over a range it already holds; an exclusive lock over a range the same
// handle already holds fails with ERROR_LOCK_VIOLATION. Unlocking needs the exact range of a held
// lock (ERROR_NOT_LOCKED otherwise). Closing the last handle releases every lock, and so does the
// end of the process. A shared lock needs a handle that can read and an exclusive one a handle that
// can write (ERROR_ACCESS_DENIED otherwise); handles opened for writing can also read whenever the
// file's permissions allow it.
#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001u
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002u
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesToLockLow, DWORD bytesToLockHigh,
                LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesToUnlockLow, DWORD bytesToUnlockHigh,
                  LPOVERLAPPED overlapped);
BOOL LockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD bytesToLockLow, DWORD bytesToLockHigh);
BOOL UnlockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD bytesToUnlockLow, DWORD bytesToUnlockHigh);

// --- Folders, attributes, deletion -----------------------------------------------------------
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES attributes);
BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES attributes);
BOOL RemoveDirectoryW(LPCWSTR pathName);
BOOL RemoveDirectoryA(LPCSTR pathName);
DWORD GetFileAttributesW(LPCWSTR fileName);
DWORD GetFileAttributesA(LPCSTR fileName);
BOOL DeleteFileW(LPCWSTR fileName);
BOOL DeleteFileA(LPCSTR fileName);

// --- File search -----------------------------------------------------------------------------
// The pattern is a folder followed by a name that may hold '*' and '?' (letters compared without
// regard to case; "*.*" matches every name). A search of a folder lists "." and ".." first and the
// other names in case-insensitive order. The names are taken when the search starts.
typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData);
HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findData);
BOOL FindNextFileA(HANDLE findFile, LPWIN32_FIND_DATAA findData);
BOOL FindClose(HANDLE findFile);

// --- C run-time streams on Windows paths -----------------------------------------------------
// Modes as the Windows C run-time reads them: "r", "w", "a", optionally "+", then "b" (binary)
// or "t" (text; also the default). A text stream reads CR LF as LF and stops at a CTRL+Z byte,
// and writes LF as CR LF. The share flag is one of the _SH_ values. A failed open returns null
// and sets errno (ENOENT for a missing file or folder, EACCES for refused access or a sharing
// conflict, EINVAL for a bad mode). Close the stream with fclose.
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40
FILE* _wfsopen(const WCHAR* fileName, const WCHAR* mode, int shareFlag);
FILE* _wfopen(const WCHAR* fileName, const WCHAR* mode);
FILE* _fsopen(const char* fileName, const char* mode, int shareFlag);
// The descriptor of a stream opened above (or of any other C stream).
int _fileno(FILE* stream);
// The operating-system handle behind a descriptor of a stream opened above; it belongs to the
// stream (fclose releases it; never CloseHandle it). INVALID_HANDLE_VALUE with errno EBADF for
// any other descriptor.
intptr_t _get_osfhandle(int fd);

// --- File mappings ---------------------------------------------------------------------------
// Unnamed mappings of an open file, shared: every view of the file, in any process, sees each
// write at once. A mapping of a given size grows its file when the file is shorter and never
// shrinks it; size 0 maps the file as long as it is (ERROR_FILE_INVALID for an empty file). The
// mapping keeps the file open after its handle is closed (but not the handle's locks), and a
// view keeps the mapping's data after the mapping's handle is closed; CloseHandle ends a
// mapping, UnmapViewOfFile (given a view's base address) a view. Named mappings and mappings of
// the paging file (no file handle) are not provided: ERROR_INVALID_PARAMETER and
// ERROR_INVALID_HANDLE.
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu
// PAGE_READWRITE needs a handle open for reading and writing, PAGE_READONLY one open for reading
// (ERROR_ACCESS_DENIED otherwise; also when a read-only mapping would have to grow the file).
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name);
// A view from `offset` (a multiple of 65536, ERROR_MAPPED_ALIGNMENT otherwise) over `bytes`
// bytes (0: to the end of the mapping); a view that would reach past the mapping fails with
// ERROR_ACCESS_DENIED, and so does a writable view (FILE_MAP_WRITE, FILE_MAP_ALL_ACCESS) of a
// read-only mapping. FILE_MAP_COPY (private copy-on-write views) is not provided.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
// ERROR_INVALID_ADDRESS for an address that is not the base of a view of this process.
BOOL UnmapViewOfFile(LPCVOID baseAddress);
