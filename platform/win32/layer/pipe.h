// Platform layer internals: the entry points through which the file functions hand pipe names
// and pipe handles over to the named pipes.
//
// CreateFileA/W: when isPipeName(name), return openPipeClient(name, desiredAccess, flags).
// ReadFile/WriteFile: when isPipeHandle(handle), return pipeReadFile/pipeWriteFile(...).
#pragma once

#include "platform/win32/win32_pipe.h"

#include <string>

namespace qvplatform {

// True for "\\.\pipe\..." (the prefix in any case).
bool isPipeName(const std::string& windowsPath);

// Opens the client end of a pipe: GENERIC_READ and/or GENERIC_WRITE; FILE_FLAG_OVERLAPPED makes
// an overlapped handle; SECURITY_SQOS_PRESENT and the impersonation level are accepted. Fails
// with ERROR_FILE_NOT_FOUND (no instance), ERROR_PIPE_BUSY (no free instance) or
// ERROR_ACCESS_DENIED (the pipe's DACL refuses the user) and returns INVALID_HANDLE_VALUE.
HANDLE openPipeClient(const std::string& name, DWORD desiredAccess, DWORD flagsAndAttributes);

// True when the handle is a client end or a server instance of a pipe.
bool isPipeHandle(HANDLE handle);

// ReadFile/WriteFile on a pipe handle. A read returns as soon as some bytes are there (at most
// `length`); at the end of the stream it fails with ERROR_BROKEN_PIPE. A write to a pipe whose
// other end is gone fails with ERROR_NO_DATA.
BOOL pipeReadFile(HANDLE pipe, LPVOID buffer, DWORD length, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL pipeWriteFile(HANDLE pipe, LPCVOID buffer, DWORD length, LPDWORD bytesWritten, LPOVERLAPPED overlapped);

}  // namespace qvplatform
