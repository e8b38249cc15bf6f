// Platform layer internals: test hooks and parameters of the named pipes.
#pragma once

#include "platform/win32/win32_types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qvplatform {
namespace testhooks {

// How often the pipes' reactor thread has woken up so far (each return from its poll), so that a
// test can see that it sleeps while it cannot make progress.
uint64_t pipeReactorWakeups();

// The next ConnectNamedPipe (of any thread) fails at once with `error`, as an unexpected refusal;
// nothing is registered.
void failNextConnectNamedPipe(DWORD error);

// `pause` runs once, on the thread that issues the next ConnectNamedPipe, ReadFile or WriteFile
// of a pipe, after the call found the pipe's end and before it registers the operation, so that
// a test can close the handle in between. An empty function disarms it.
void pauseNextPipeOperation(std::function<void()> pause);

// How long the serving process keeps a connecting socket whose handshake is not done (default
// 5 s): one that sent no hello is dropped, a WaitNamedPipeA caller is told to ask again. Applies
// to sockets accepted from then on.
void setPipeHandshakeDeadline(std::chrono::milliseconds deadline);

// A socket connected to the process that serves the pipe `windowsName`, as a peer that never
// sends its hello (`asWaiter` false) or as a WaitNamedPipeA caller that sent its hello and never
// leaves (`asWaiter` true); -1 when nobody serves the name. The socket is recorded as the layer's
// own (layer/descriptors.h): the caller closes it with closeDescriptor().
int openRawPipeSocket(const std::string& windowsName, bool asWaiter);

// How many threads watch pipe sockets themselves right now, each while it waits for an event of
// a pending read or write (so that a test can act once a waiter sleeps).
int pipeDirectWaiters();

}  // namespace testhooks
}  // namespace qvplatform
