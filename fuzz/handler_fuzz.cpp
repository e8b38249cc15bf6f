// libFuzzer target: whole requests handed to the session server's real handlers over the
// simulated driver. The process owns a session of the simulated driver on channels "0,1,2",
// publishes it (qvTavrelRemote_AllocateServer) and registers two clients of it, one at level 3
// (control) and one at level 1 (read only). Each input is a short sequence of request frames as
// a peer sends them on one connection (a 4-byte big-endian length, then the message), read and
// answered through the generated processor and the server's handler. Whatever the requests say,
// the owner must not crash, overflow, leak, hang or leave the connection's locks or its reply
// stream in a wrong state, and a request that is read is answered exactly once.
//
// Client ids: a request carries the id of its client. Registrations made between inputs get new
// ids, so an input names the two standing clients by placeholders that are replaced before the
// frame is read: the 4 bytes of kControlClient and kReaderClient, wherever they stand.
//
// Sizes: a request may ask for a reply of up to the largest size (just under 256 MB), and the
// handlers build it as asked; one such reply takes many seconds in this instrumented build. So
// that inputs run in milliseconds, every 32-bit field whose value lies between kLargestFuzzedSize
// and that limit is lowered to kLargestFuzzedSize before the frame is read (the limit itself is
// covered by the tests).
//
// Holds: the server runs the requests of one connection side by side, so a request that waits
// for the driver's lock held by another client of the same connection waits until that client
// unlocks or the connection ends. Here they run one after the other, each on a thread of its
// own; one that has not finished after 300 ms is taken to wait so, and the connection's holds
// end, as they do when a connection ends.
//
// Between inputs the state is reset: every hold ends (its holder thread is joined), the
// session's client records are dropped and the two clients registered anew, the driver's
// settings are reset and its call log cleared. A driver call that waits (an event, a fetch with
// a time-out) is ended by a watch thread at once, so no input waits for its time-out.
#include "fuzz/fuzz_support.h"

#include "interface/qvTavrelEP_concurrent_processor.h"
#include "platform/standins/qvtavrel_64/qvsim_qvtavrel.h"
#include "platform/win32/win32.h"
#include "qvKRRemoteCommon/thrifting/server/ClientRegistrar.h"
#include "qvtavrelRemote/common/ServerNames.h"
#include "qvtavrelRemote/server/APIServer.h"
#include "qvtavrelRemote/server/SessionHolds.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"
#include "tests/support/errorfiles.h"
#include "tests/support/process_root.h"
#include "tests/support/qvtest.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <thrift/Thrift.h>
#include <unistd.h>

extern "C" {
ViStatus qvTavrelRemote_AllocateServer(ViConstString resourceName, ViSession vi);
}

namespace {

// Above every attribute id of the engine and the driver (below 2 000 000), so those stay as they are.
constexpr uint32_t kLargestFuzzedSize = 1u << 22;

// The platform root of this process, made before any static object of the system is
// constructed (some of them use the platform layer while the program loads).
char ownRoot[64];

void removeOwnRoot() { qvtest::removeProcessRoot(ownRoot); }

__attribute__((constructor(101))) void makeOwnRoot() { qvtest::makeProcessRoot("qvfuzz", ownRoot); }

template <class F>
F resolve(HMODULE module, const char* name) {
    F f = reinterpret_cast<F>(GetProcAddress(module, name));
    if (f == nullptr) {
        qvfuzz::fail(name);
    }
    return f;
}

// The served session, its two clients and the driver's controls.
class Owner {
public:
    Owner() {
        std::atexit(removeOwnRoot);
        qvtest::installStandin("qvivi");
        qvtest::installStandin("qvtavrel_64");
        qvtest::installErrorFiles();
        driver_ = LoadLibraryA("qvtavrel_64.dll");
        if (driver_ == nullptr) {
            qvfuzz::fail("the simulated driver is not loadable");
        }
        using Init = ViStatus (*)(ViConstString, ViConstString, ViBoolean, ViConstString, ViSession*);
        if (resolve<Init>(driver_, "qvTavrel_InitializeWithChannels")("SimDev1", qvfuzz::kChannels, VI_FALSE, "",
                                                                       &vi_) != 0) {
            qvfuzz::fail("the driver session does not open");
        }
        if (qvTavrelRemote_AllocateServer(qvfuzz::kResource, vi_) != 0) {
            qvfuzz::fail("the session is not served");
        }
        pipe_ = qvtavrelremote::makeServerName(qvtavrelremote::kServerNamePrefix, qvfuzz::kResource,
                                               qvfuzz::kChannels);
        reset_ = resolve<ViStatus (*)(ViSession)>(driver_, "qvTavrel_reset");
        clearLog_ = resolve<qvsim_clearCallLog_fn>(driver_, "qvsim_clearCallLog");
        endWaits_ = resolve<qvsim_endWaits_fn>(driver_, "qvsim_endWaits");
        waiting_ = resolve<qvsim_waitingThreads_fn>(driver_, "qvsim_waitingThreads");
        watch_ = std::thread([this] { endWaits(); });
        watch_.detach();
        path_ = std::make_unique<qvfuzz::RequestPath>(
            std::make_shared<qvTavrelThriftInterface::qvTavrelEPConcurrentProcessor>(
                std::make_shared<qvtavrelremote::APIServer>()));
        resetState();
    }

    // Runs one input: its frames in order, each read and answered as a request of one connection.
    void run(const uint8_t* data, size_t size) {
        std::string frame;
        for (int n = 0; n < qvfuzz::kMaxFrames && size >= 4; ++n) {
            const size_t length = std::min<size_t>(qvfuzz::loadBigEndian(data), size - 4);
            frame.assign(reinterpret_cast<const char*>(data) + 4, length);
            data += 4 + length;
            size -= 4 + length;
            if (!runFrame(frame)) {
                break;  // the connection was dropped: nothing after it is read
            }
        }
        resetState();
    }

private:
    // One request; false when its reading failed (the server drops such a connection).
    bool runFrame(std::string& frame) {
        lowerLargeSizes(frame);
        replaceClientIds(frame);
        path_->wire->resetBuffer();
        qvfuzz::CheckingLockHandler lock;
        bool answered = false;
        bool dropped = false;
        std::promise<void> done;
        std::thread request([&] {
            try {
                answered = path_->process(reinterpret_cast<const uint8_t*>(frame.data()),
                                          static_cast<uint32_t>(frame.size()), lock, &connection_);
            } catch (const apache::thrift::TException&) {
                dropped = true;
            }
            done.set_value();
        });
        if (done.get_future().wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout) {
            // The request waits for the driver's lock that another client of this connection
            // holds: the connection ends, as a peer that waits on itself would see it end.
            qvtavrelremote::SessionHolds::instance().endConnection(&connection_);
        }
        request.join();
        lock.checkAfter(answered);
        const size_t frames = qvfuzz::checkWholeFrames(path_->wire->getBufferAsString());
        if (frames > 1 || (answered && frames != 1)) {
            qvfuzz::fail("a request was answered other than once");
        }
        return !dropped && answered;
    }

    // Lowers the 32-bit fields (type byte 8, a 2-byte field id, the value) that ask for more
    // than kLargestFuzzedSize; a match inside other bytes only changes the input a little more.
    static void lowerLargeSizes(std::string& frame) {
        for (size_t at = 0; at + 7 <= frame.size(); ++at) {
            auto* value = reinterpret_cast<uint8_t*>(&frame[at + 3]);
            const uint32_t word = qvfuzz::loadBigEndian(value);
            if (frame[at] == 8 && word > kLargestFuzzedSize && word <= 0x10000000u) {
                for (int i = 0; i < 4; ++i) {
                    value[i] = static_cast<uint8_t>(kLargestFuzzedSize >> (24 - 8 * i));
                }
            }
        }
    }

    void replaceClientIds(std::string& frame) const {
        for (size_t at = 0; at + 4 <= frame.size(); ++at) {
            const uint32_t word = qvfuzz::loadBigEndian(reinterpret_cast<const uint8_t*>(frame.data()) + at);
            const int32_t id = word == qvfuzz::kControlClient ? control_ : word == qvfuzz::kReaderClient ? reader_ : 0;
            if (id != 0) {
                for (int i = 0; i < 4; ++i) {
                    frame[at + i] = static_cast<char>(static_cast<uint32_t>(id) >> (24 - 8 * i));
                }
                at += 3;
            }
        }
    }

    // Puts the owner back where every input starts.
    void resetState() {
        auto& holds = qvtavrelremote::SessionHolds::instance();
        holds.endConnection(&connection_);
        holds.endSession(vi_, true);
        auto& registrar = nQVKRRemote100::ClientRegistrar::instance();
        registrar.unregisterSession(vi_);
        control_ = registered(3);
        reader_ = registered(1);
        reset_(vi_);
        clearLog_();
    }

    std::int32_t registered(std::uint32_t level) {
        auto& registrar = nQVKRRemote100::ClientRegistrar::instance();
        std::int32_t stolen = 0;
        const std::int32_t id = registrar.registerClient(pipe_, vi_, static_cast<std::int32_t>(::getpid()),
                                                         qvtavrelerrors::ERROR_REQUEST_REFUSED, stolen);
        registrar.setPrivilege(id, level);
        return id;
    }

    // Ends every driver wait as soon as it begins.
    [[noreturn]] void endWaits() {
        for (;;) {
            if (waiting_(vi_) > 0) {
                endWaits_(vi_);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    HMODULE driver_ = nullptr;
    ViSession vi_ = 0;
    std::string pipe_;
    ViStatus (*reset_)(ViSession) = nullptr;
    qvsim_clearCallLog_fn clearLog_ = nullptr;
    qvsim_endWaits_fn endWaits_ = nullptr;
    qvsim_waitingThreads_fn waiting_ = nullptr;
    std::thread watch_;
    std::unique_ptr<qvfuzz::RequestPath> path_;
    // The server's record of the one connection every input's requests come on.
    char connection_ = 0;
    std::int32_t control_ = 0;
    std::int32_t reader_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Made at the first input, once libFuzzer has set up, and never destroyed: the session stays
    // served until the process ends.
    static Owner* owner = new Owner;
    owner->run(data, size);
    return 0;
}
