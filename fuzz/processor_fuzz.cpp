// libFuzzer target: the concurrent processor fed one request frame (the bytes after the length),
// read as a server connection reads it (the frame buffer, the server's protocol) and answered by
// the generated processor with an echo handler. A peer's frame may fail its reading (its
// connection is then dropped), never crash the process, allocate beyond its frame or leave the
// connection's locks or its reply stream in a wrong state.
#include "fuzz/fuzz_support.h"

#include <thrift/Thrift.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qvfuzz::RequestPath path;
    if (size > 0x10000000) {
        return 0;
    }
    path.wire->resetBuffer();
    qvfuzz::CheckingLockHandler lock;
    bool answered = false;
    try {
        answered = path.process(data, static_cast<uint32_t>(size), lock);
    } catch (const apache::thrift::TException&) {
        // A request the server refuses: its connection is dropped.
    }
    lock.checkAfter(answered);
    size_t frames = qvfuzz::checkWholeFrames(path.wire->getBufferAsString());
    if (frames > 1 || (answered && frames != 1)) {
        qvfuzz::fail("a request was answered other than once");
    }
    return 0;
}
