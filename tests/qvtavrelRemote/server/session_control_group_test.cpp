// The session-control methods end to end, and the hold a client keeps on the served driver
// session through lockSession: while it stands every other caller of the session waits for the
// driver's lock (shown by the engine's count of threads waiting for it), the holder's own
// requests are served, and the hold ends with its unlockSession or when its client departs.
#include "tests/qvtavrelRemote/server/method_groups.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include <unistd.h>

#include "platform/win32/layer/threads.h"
#include "qvKRRemoteCommon/thrifting/server/ServerManager.h"
#include "qvtavrelRemote/common/DriverFunctions.gen.h"
#include "qvtavrelRemote/server/SessionHolds.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"
#include "tests/krivi/engine_control.h"
#include "tests/support/eventually.h"
#include "tests/transport/server/client_connection.h"

extern "C" {
ViStatus qvTavrelRemote_RevokeControl(ViSession vi, ViBoolean* clientWasRevoked, ViInt32* hostSessionState,
                                      ViBoolean* hostSessionStateValid);
}

namespace qvtest {
namespace {

const std::string kRefused = std::to_string(static_cast<ViStatus>(0xBFFA4003u));
constexpr ViStatus kOsFault = -52008;

using qvtest::eventually;

// The threads on which the driver ran a function, in call order.
struct DriverThreads {
    std::mutex mutex;
    std::vector<std::thread::id> ids;

    static void record(ViSession, const char*, void* context) {
        auto* self = static_cast<DriverThreads*>(context);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->ids.push_back(std::this_thread::get_id());
    }
    std::vector<std::thread::id> seen() {
        std::lock_guard<std::mutex> hold(mutex);
        return ids;
    }
};

class SessionControl : public MethodGroup {
protected:
    // Another client process, registered at `level`.
    struct Other {
        std::unique_ptr<HelperProcess> process;
        std::string id;
    };
    Other other(const std::string& level) {
        Other o{std::make_unique<HelperProcess>("qvtest_session_client", std::vector<std::string>{}), ""};
        EXPECT_EQ("ok", o.process->ask("connect " + pipe_));
        const std::string r = o.process->ask("register " + pipe_);
        EXPECT_EQ("0 ", r.substr(0, 2)) << r;
        o.id = r.substr(2);
        EXPECT_EQ("0", o.process->ask("privilege " + o.id + " " + level));
        return o;
    }

    static std::string lockCall(const std::string& id, uint64_t nulls = 0) {
        return "call 7 " + id + " " + std::to_string(nulls);
    }
    static std::string unlockCall(const std::string& id, uint64_t nulls = 0) {
        return "call 129 " + id + " " + std::to_string(nulls);
    }
    static std::string configureCall(const std::string& id, const char* channel, const char* level) {
        return "call 114 " + id + " 0 t:channelName=" + channel + " r:level=" + level;
    }

    // {recursion depth, threads waiting} of the served session's lock.
    std::pair<int32_t, int32_t> lockState() { return engine_.lockState(vi_); }

    EngineControl engine_;
};

TEST_F(SessionControl, SessionControlMethodsCallTheirDriverFunctions) {
    const GroupCall table[] = {
        {7, "", 0, "qvTavrel_LockSession(vi=S, callerHasLock=ptr)", "0 callerHasLock=1"},
        // Served while the client holds the session.
        {136, "", 0, "qvTavrel_Initiate(vi=S)", "0"},
        {117, "", 0, "qvTavrel_Abort(vi=S)", "0"},
        {13, "", 0, "qvTavrel_Commit(vi=S)", "0"},
        {11, "", 0, "qvTavrel_Disable(vi=S)", "0"},
        // The driver gets VI_TRUE behind the pointer: the client holds the session.
        {129, "", 0, "qvTavrel_UnlockSession(vi=S, callerHasLock=ptr)", "0 callerHasLock=0"},
        {7, "", 1, "qvTavrel_LockSession(vi=S, callerHasLock=NULL)", "0 callerHasLock=0"},
        {7, "", 0, "qvTavrel_LockSession(vi=S, callerHasLock=ptr)", "0 callerHasLock=1"},
        {129, "", 1, "qvTavrel_UnlockSession(vi=S, callerHasLock=NULL)", "0 callerHasLock=0"},
        {129, "", 0, "qvTavrel_UnlockSession(vi=S, callerHasLock=ptr)", "0 callerHasLock=0"},
        // Without a hold the driver gets VI_FALSE behind a pointer, flagged or not: it releases
        // nothing (a null pointer would release the hold of the request's own frame).
        {129, "", 0, "qvTavrel_UnlockSession(vi=S, callerHasLock=ptr)", "0 callerHasLock=0"},
        {129, "", 1, "qvTavrel_UnlockSession(vi=S, callerHasLock=ptr)", "0 callerHasLock=0"},
    };
    runTable(table, controlOnly);
    EXPECT_EQ(0, lockState().first) << "every hold was given back";
    EXPECT_EQ(kRefused + " callerHasLock=0", call(reader_, 7, 0, ""));
    EXPECT_EQ(kRefused + " callerHasLock=0", call(reader_, 129, 0, ""));
}

TEST_F(SessionControl, ADriverErrorOrWarningOfTheLockPairComesBackWithTheFlag) {
    driverCalls();
    driver_.force("qvTavrel_LockSession", ivierrors::ERR_INVALID_VALUE);
    EXPECT_EQ(std::to_string(ivierrors::ERR_INVALID_VALUE) + " callerHasLock=0", call(control_, 7, 0, ""));
    EXPECT_EQ(0, lockState().first) << "no hold after a failed lock";
    Other b = other("3");
    EXPECT_EQ("0", b.process->ask(configureCall(b.id, "0", "1.5")));

    driver_.force("qvTavrel_Commit", qvtavrelerrors::WARNING_CALIBRATION_OUT_OF_DATE);
    EXPECT_EQ(std::to_string(qvtavrelerrors::WARNING_CALIBRATION_OUT_OF_DATE), call(control_, 13, 0, ""));
}

TEST_F(SessionControl, AHoldKeepsEveryOtherCallerWaitingAndServesItsHolderUntilTheUnlock) {
    DriverThreads threads;
    driver_.setCallback("qvTavrel_LockSession", &DriverThreads::record, &threads);
    driver_.setCallback("qvTavrel_ConfigureVoltageLevel", &DriverThreads::record, &threads);
    Other b = other("3");
    driverCalls();

    ASSERT_EQ("0 callerHasLock=1", call(control_, 7, 0, ""));
    EXPECT_EQ(std::make_pair(1, 0), lockState());

    // Another client's call waits for the lock in its frame, before the driver.
    b.process->send(configureCall(b.id, "0", "1.5"));
    ASSERT_TRUE(eventually([&] { return lockState().second == 1; }));
    // The owner's own driver call waits as well.
    std::atomic<bool> ownerDone{false};
    std::thread owner([&] {
        qvtavreldriver::qvTavrel_ConfigureVoltageLevel(vi_, "1", 2.5);
        ownerDone = true;
    });
    ASSERT_TRUE(eventually([&] { return lockState().second == 2; }));

    // The holder's requests are served meanwhile, whichever pool thread reads them: all its
    // driver calls run on the one thread that holds the lock.
    for (const char* level : {"0.5", "0.75", "1.25"}) {
        EXPECT_EQ("0", helper_->ask(configureCall(control_, "2", level)));
    }
    const std::vector<std::thread::id> holder = threads.seen();
    ASSERT_EQ(4u, holder.size());
    EXPECT_EQ(1u, std::set<std::thread::id>(holder.begin(), holder.end()).size());
    EXPECT_FALSE(ownerDone.load());
    EXPECT_EQ(std::make_pair(1, 2), lockState());
    EXPECT_EQ(std::string::npos, driverCalls().find("channelName=\"0\"")) << "B has not reached the driver";

    EXPECT_EQ("0 callerHasLock=0", call(control_, 129, 0, ""));
    EXPECT_EQ("0", b.process->readLine());
    owner.join();
    EXPECT_TRUE(ownerDone.load());
    EXPECT_EQ(std::make_pair(0, 0), lockState());
    driver_.setCallback("qvTavrel_LockSession", nullptr, nullptr);
    driver_.setCallback("qvTavrel_ConfigureVoltageLevel", nullptr, nullptr);
}

// A hold belongs to the client on the connection it was taken on: another connection that
// presents the holder's client id is served like any other caller, on a pool thread, and waits
// for the driver's lock until the holder gives it back.
TEST_F(SessionControl, AnotherConnectionPresentingTheHoldersIdWaitsForTheLock) {
    DriverThreads threads;
    driver_.setCallback("qvTavrel_LockSession", &DriverThreads::record, &threads);
    driver_.setCallback("qvTavrel_ConfigureVoltageLevel", &DriverThreads::record, &threads);
    Other b = other("3");
    ASSERT_EQ("0 callerHasLock=1", call(control_, 7, 0, ""));
    driverCalls();

    b.process->send(configureCall(control_, "0", "1.5"));
    ASSERT_TRUE(eventually([&] { return lockState().second == 1; }));
    EXPECT_EQ("", driverCalls());
    // The holder's own connection passes meanwhile.
    EXPECT_EQ("0", helper_->ask(configureCall(control_, "2", "0.5")));
    EXPECT_EQ(std::make_pair(1, 1), lockState());

    EXPECT_EQ("0 callerHasLock=0", call(control_, 129, 0, ""));
    EXPECT_EQ("0", b.process->readLine());
    EXPECT_EQ(std::make_pair(0, 0), lockState());
    const std::vector<std::thread::id> seen = threads.seen();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(seen[0], seen[1]) << "the holder's call ran on its holder thread";
    EXPECT_NE(seen[0], seen[2]) << "the other connection's call did not";
    EXPECT_NE(std::string::npos, driverCalls().find("channelName=\"0\"")) << "it reached the driver at last";
    driver_.setCallback("qvTavrel_LockSession", nullptr, nullptr);
    driver_.setCallback("qvTavrel_ConfigureVoltageLevel", nullptr, nullptr);
}

TEST_F(SessionControl, HoldsNestAndEachUnlockGivesOneBack) {
    EXPECT_EQ("0 callerHasLock=1", call(control_, 7, 0, ""));
    EXPECT_EQ("0 callerHasLock=0", call(control_, 7, 1, ""));
    EXPECT_EQ(2, lockState().first);
    EXPECT_EQ("0 callerHasLock=0", call(control_, 129, 0, ""));
    EXPECT_EQ(1, lockState().first);
    EXPECT_EQ("0 callerHasLock=0", call(control_, 129, 1, ""));
    EXPECT_EQ(0, lockState().first);
}

TEST_F(SessionControl, AHolderThreadThatCannotStartCostsOnlyThatRequest) {
    driverCalls();
    qvplatform::testhooks::failNextThreadCreation();
    EXPECT_EQ(std::to_string(kOsFault) + " callerHasLock=0", call(control_, 7, 0, ""));
    EXPECT_EQ("", driverCalls());
    EXPECT_EQ(0, lockState().first);
    EXPECT_EQ("0 callerHasLock=1", call(control_, 7, 0, ""));
    EXPECT_EQ("0 callerHasLock=0", call(control_, 129, 0, ""));
    EXPECT_EQ(0, lockState().first);
}

// The ways a holding client departs.
enum class Departure { kConnectionDies, kUnregisters, kRecordTakenOver, kRevokedToRead };

class DepartingHolder : public SessionControl, public ::testing::WithParamInterface<Departure> {};

TEST_P(DepartingHolder, EndsItsHoldAndTheWaitingCallerGoesOn) {
    // B first: its level 3 would lower a client at level 2.
    Other b = other("3");
    Other a = other(GetParam() == Departure::kRevokedToRead ? "2" : "3");
    ASSERT_EQ("0 callerHasLock=1", a.process->ask(lockCall(a.id)));
    b.process->send(configureCall(b.id, "0", "1.5"));
    ASSERT_TRUE(eventually([&] { return lockState().second == 1; }));

    switch (GetParam()) {
    case Departure::kConnectionDies:
        a.process->kill();
        a.process->wait();
        break;
    case Departure::kUnregisters:
        EXPECT_EQ("0", a.process->ask("call 3 0 0 n:clientID=" + a.id));
        break;
    case Departure::kRecordTakenOver: {
        // Five records fill the session; a sixth from A's process takes A's record over.
        ClientConnection c(pipe_);
        qvTavrelThriftInterface::RetRegisterClientSession reply;
        c.client->registerClientSession(reply, pipe_, static_cast<int32_t>(::getpid()));
        ASSERT_EQ(0, reply.status.code);
        c.client->registerClientSession(reply, pipe_, static_cast<int32_t>(a.process->pid()));
        ASSERT_EQ(0, reply.status.code);
        EXPECT_EQ(a.id, std::to_string(reply.stolenClientID));
        break;
    }
    case Departure::kRevokedToRead: {
        ViBoolean revoked = VI_FALSE;
        ViInt32 state = 0;
        ViBoolean valid = VI_FALSE;
        ASSERT_EQ(0, qvTavrelRemote_RevokeControl(vi_, &revoked, &state, &valid));
        EXPECT_EQ(VI_TRUE, revoked);
        break;
    }
    }
    EXPECT_EQ("0", b.process->readLine());
    EXPECT_TRUE(eventually([&] { return lockState() == std::make_pair(0, 0); }));
    if (GetParam() == Departure::kRevokedToRead) {
        // At level 1 the client can no longer give a hold back, nor take one.
        EXPECT_EQ(kRefused + " callerHasLock=0", a.process->ask(unlockCall(a.id)));
        EXPECT_EQ(kRefused + " callerHasLock=0", a.process->ask(lockCall(a.id)));
        EXPECT_EQ("0 wasSetByUser=0", a.process->ask("call 22 " + a.id + " 0 t:channelName=0 n:attributeId=1150001"))
            << "a read method is served";
    }
}

std::string departureName(const ::testing::TestParamInfo<Departure>& info) {
    static const char* const names[] = {"ConnectionDies", "Unregisters", "RecordTakenOver", "RevokedToRead"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, DepartingHolder,
                         ::testing::Values(Departure::kConnectionDies, Departure::kUnregisters,
                                           Departure::kRecordTakenOver, Departure::kRevokedToRead),
                         departureName);

TEST_F(SessionControl, AHolderThatLowersItselfToReadLosesItsHold) {
    Other b = other("3");
    ASSERT_EQ("0 callerHasLock=1", call(control_, 7, 0, ""));
    EXPECT_EQ("0", helper_->ask("privilege " + control_ + " 1"));
    EXPECT_TRUE(eventually([&] { return lockState() == std::make_pair(0, 0); }));
    EXPECT_EQ("0", b.process->ask(configureCall(b.id, "0", "1.5")));
}

TEST_F(SessionControl, FreeingTheServerEndsTheHoldsOfItsSession) {
    Other b = other("3");
    ASSERT_EQ("0 callerHasLock=1", call(control_, 7, 0, ""));
    b.process->send(configureCall(b.id, "0", "1.5"));
    ASSERT_TRUE(eventually([&] { return lockState().second == 1; }));
    ASSERT_EQ(0, qvTavrelRemote_FreeServer(vi_));
    EXPECT_EQ(std::make_pair(0, 0), lockState()) << "no hold outlives the server";
    // The owner uses its session at once.
    EXPECT_EQ(0, qvtavreldriver::qvTavrel_ConfigureVoltageLevel(vi_, "1", 2.5));
    b.process->readLine();
    ASSERT_EQ(0, qvTavrelRemote_AllocateServer(resource_.c_str(), vi_));
}

// A server of the session whose stop fails.
class FailingStop : public nQVKRRemote100::ServerInterface {
public:
    explicit FailingStop(bool& destroyed) : destroyed_(destroyed) {}
    ~FailingStop() override { destroyed_ = true; }
    std::string getName() override { return "failing"; }
    void stop() override { throw std::bad_alloc(); }

private:
    bool& destroyed_;
};

TEST_F(SessionControl, AServerWhoseStopFailsIsStillDestroyedAndItsSessionsHoldsEnd) {
    // The failing server is the session's first, so FreeServer takes it; the holder takes its
    // hold through the real server, the session's second.
    ASSERT_EQ(0, qvTavrelRemote_FreeServer(vi_));
    bool destroyed = false;
    nQVKRRemote100::ServerManager::instance().addServer("failing", new FailingStop(destroyed), vi_);
    ASSERT_EQ(0, qvTavrelRemote_AllocateServer(resource_.c_str(), vi_));
    ASSERT_EQ("ok", helper_->ask("connect " + pipe_));
    const std::string holder = registered(3);
    ASSERT_EQ("0 callerHasLock=1", call(holder, 7, 0, ""));
    ASSERT_EQ(1u, qvtavrelremote::SessionHolds::instance().threadCount());

    EXPECT_EQ(-52000, qvTavrelRemote_FreeServer(vi_)) << "the stop's failure";
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(0u, qvtavrelremote::SessionHolds::instance().threadCount()) << "the holder thread was joined";
    EXPECT_EQ(std::make_pair(0, 0), lockState());
    EXPECT_EQ(nullptr, nQVKRRemote100::ServerManager::instance().getServerByName("failing"));
}

}  // namespace
}  // namespace qvtest
