// Platform layer: named pipes and overlapped I/O of the Windows API subset.
//
// "\\.\pipe\NAME" is a byte-mode, duplex pipe between processes of one machine (one platform
// root). Instances keep the Windows rules: each serves one client; a client finds a free instance
// or gets ERROR_PIPE_BUSY, ERROR_FILE_NOT_FOUND when there is no instance at all, and
// ERROR_ACCESS_DENIED when the DACL of the pipe's security descriptor refuses its user. All
// instances of one name live in the process that created the first of them.
//
// Overlapped operations are completed by one thread of the layer; an operation whose data is
// already there completes at once. Completion stores the result in the OVERLAPPED record and
// sets its event (issuing an operation resets it); a failed operation reports 0 bytes. ReadFile,
// WriteFile and ConnectNamedPipe set the record's Internal to STATUS_PENDING on entry, as Windows
// does: a call that fails at once (FALSE with another error than ERROR_IO_PENDING) leaves it so,
// and InternalHigh as the caller had it. A synchronous handle given a record stores the result
// there too. CancelIo cancels only the operations that the calling thread
// issued on the handle; a cancelled operation has completed (and never touches its buffer again)
// when CancelIo returns. Writes never raise SIGPIPE. ReadFile and WriteFile set the caller's byte
// count to 0 first, also when they fail (an invalid handle included).
//
// CreateFileA/W on a pipe name opens the client end (GENERIC_READ and/or GENERIC_WRITE;
// FILE_FLAG_OVERLAPPED; SECURITY_SQOS_PRESENT with any level). ReadFile on a pipe returns as soon
// as some bytes are there. When the other end was closed (or its process ended) ReadFile fails
// with ERROR_BROKEN_PIPE, WriteFile with ERROR_NO_DATA, and a write under way at that moment
// with ERROR_BROKEN_PIPE. After the server's DisconnectNamedPipe the client's reads and writes
// fail with ERROR_PIPE_NOT_CONNECTED instead; unlike Windows, bytes the server wrote before it
// disconnected are still read first.
#pragma once

#include "platform/win32/win32_types.h"
#include "platform/win32/win32_sync.h"
#include "platform/win32/win32_file.h"

// OVERLAPPED (win32_types.h): `Internal` is STATUS_PENDING while a pipe operation runs, then the
// Windows error number it ended with (0 for success); `InternalHigh` is the byte count.

#ifndef STATUS_PENDING
#define STATUS_PENDING 0x00000103u
#endif
#ifndef HasOverlappedIoCompleted
#define HasOverlappedIoCompleted(ov) ((ov)->Internal != STATUS_PENDING)
#endif

// Open modes and flags shared with the file functions.
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE 0x40000000u
#endif
#ifndef OPEN_EXISTING
#define OPEN_EXISTING 3u
#endif
#ifndef FILE_FLAG_OVERLAPPED
#define FILE_FLAG_OVERLAPPED 0x40000000u
#endif
#ifndef FILE_FLAG_FIRST_PIPE_INSTANCE
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u
#endif
#ifndef SECURITY_SQOS_PRESENT
#define SECURITY_SQOS_PRESENT 0x00100000u
#endif
#ifndef SECURITY_ANONYMOUS
#define SECURITY_ANONYMOUS 0x00000000u
#endif
#ifndef SECURITY_IDENTIFICATION
#define SECURITY_IDENTIFICATION 0x00010000u
#endif

// Pipe open modes and pipe modes. Only duplex byte pipes in blocking mode are provided.
#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u
#define PIPE_UNLIMITED_INSTANCES 255u
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu

// Creates an instance of the pipe. The first instance of a name fixes its security descriptor
// (the one given, or the default: full access for SYSTEM, Administrators and the creator, read
// access for Everyone and anonymous users) and its instance limit (1 to 255). Further instances
// need FILE_CREATE_PIPE_INSTANCE from that descriptor (ERROR_ACCESS_DENIED otherwise, and always
// with FILE_FLAG_FIRST_PIPE_INSTANCE) and fail with ERROR_PIPE_BUSY at the limit. Buffer sizes
// are advisory.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES securityAttributes);
// Waits for a client. Overlapped: FALSE with ERROR_IO_PENDING while it waits; FALSE with
// ERROR_PIPE_CONNECTED when a client connected since the instance began listening, with
// ERROR_NO_DATA when that client has closed its end already.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
// Ends the connection of a server instance: its pending operations and those of its client fail
// with ERROR_PIPE_NOT_CONNECTED, and so do their later reads and writes; the instance takes the
// next client after the next ConnectNamedPipe. ERROR_PIPE_NOT_CONNECTED for an instance that is
// disconnected already.
BOOL DisconnectNamedPipe(HANDLE pipe);
// Waits until an instance of the pipe is free: TRUE; FALSE with ERROR_SEM_TIMEOUT when the time
// passed first, ERROR_FILE_NOT_FOUND when no instance of the name exists. The serving process's
// answer whether an instance is free now is awaited however short the time-out is; only the wait
// for a busy instance to become free is bounded by it.
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeOut);

// Looks into a pipe without taking anything and without waiting: copies up to `bufferSize` of
// the bytes that are there (when `buffer` is given) and reports how many bytes a read would find
// now (`totalBytesAvailable`); `bytesLeftThisMessage` is 0 (byte pipes). Bytes that a pending
// read has not taken yet are counted. A pipe whose other end is gone with nothing left to read
// fails with ERROR_BROKEN_PIPE (ERROR_PIPE_NOT_CONNECTED after a disconnect); a server instance
// without a client with ERROR_PIPE_LISTENING or ERROR_PIPE_NOT_CONNECTED.
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvailable,
                   LPDWORD bytesLeftThisMessage);

// The result of an overlapped operation on `file`; with `wait` it returns only after the
// operation has completed, else it fails with ERROR_IO_INCOMPLETE while it runs.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
// Cancels the operations that the calling thread issued on the handle (ERROR_OPERATION_ABORTED).
BOOL CancelIo(HANDLE file);
// Cancels the operation of `overlapped` (every operation of the handle when null), whatever
// thread issued it; ERROR_NOT_FOUND when there was none.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
