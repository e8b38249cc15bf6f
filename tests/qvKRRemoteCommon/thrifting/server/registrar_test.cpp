// The client registrar with real processes: ids, the five-client limit, take-overs of repeated and
// ended processes, and privilege levels.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/qverr/Exception.h"
#include "platform/win32/win32.h"
#include "qvKRRemoteCommon/thrifting/server/ClientRegistrar.h"
#include "tests/qvKRRemoteCommon/thrifting/standard_error.h"
#include "tests/support/guard.h"
#include "tests/support/qvprocess.h"

namespace {

using nQVKRRemote100::ClientRecord;
using nQVKRRemote100::ClientRegistrar;

// Exercises ClientRegistrar with live helper processes, so the registrar sees real process ids
// that can end. add() registers a client under a fixed pipe name and returns its id; through
// stolen it also reports the id of any record it displaced, or 0 when none was displaced. A
// session holds at most five records. A sixth registration takes over the earliest record of a
// process that holds two, or of a process that has ended; when neither exists it throws the
// refusal code the caller passed. Ids count up across sessions. The first test uses the
// process-wide instance, and the later tests build their own registrar, so their ids start at 1.
constexpr std::int32_t kRefused = static_cast<std::int32_t>(0xBFFA4003u);
constexpr std::int32_t kUnknown = static_cast<std::int32_t>(0xBFFA1190u);
constexpr ViSession kSessionA = 1001;
constexpr ViSession kSessionB = 1002;

// A process that runs until it is killed.
class Idle {
public:
    // Waits for the helper's "ready" line, so the pid is live before it is registered.
    Idle() : process_("qvtest_named_helper", {"sleep"}) {
        EXPECT_EQ("ready", process_.readLine());
    }
    std::int32_t pid() const { return static_cast<std::int32_t>(process_.pid()); }
    // Ends the process; `reap` also collects its exit status, else it stays a zombie.
    void end(bool reap) {
        process_.kill();
        if (reap) {
            process_.wait();
            return;
        }
        // Without reaping, this waits on a SYNCHRONIZE handle until the killed process is
        // signalled, so it has ended even though its exit status is never collected.
        HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid()));
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, qvtest::kGuardMs));
        CloseHandle(h);
    }

private:
    qvtest::HelperProcess process_;
};

std::int32_t self() {
    return static_cast<std::int32_t>(GetCurrentProcessId());
}

// The caller supplies the refusal code, and the registrar throws it when the session is full.
// stolen is optional.
std::int32_t add(ClientRegistrar& registrar, ViSession session, std::int32_t pid, std::int32_t* stolen = nullptr) {
    std::int32_t s = -1;
    const std::int32_t id = registrar.registerClient("\\\\.\\pipe\\QV-TAVREL_18.2_Dev1(0)", session, pid, kRefused, s);
    if (stolen != nullptr) {
        *stolen = s;
    }
    return id;
}

// Expects `call` to throw `code` with the registrar's elaboration at `line`.
template <class F>
void expectThrows(F call, std::int32_t code, const char* constant, int line) {
    qvtest::expectStandardError(call, code, constant, line, "qvKRRemoteCommon/thrifting/server/ClientRegistrar");
}

std::vector<std::int32_t> sessionIds(ClientRegistrar& registrar, const std::vector<std::int32_t>& candidates,
                                     ViSession session) {
    // Each candidate id is probed with getClientInfo. Ids that throw as unknown are skipped, and
    // the rest are kept when their session matches, in the order of candidates.
    std::vector<std::int32_t> ids;
    for (std::int32_t id : candidates) {
        try {
            ClientRecord r;
            registrar.getClientInfo(id, r);
            if (r.session == session) {
                ids.push_back(id);
            }
        } catch (const qverr::Exception&) {
        }
    }
    return ids;
}

TEST(ClientRegistrar, IdsCountUpAcrossSessionsAndARefusalUsesNone) {
    ClientRegistrar& registrar = ClientRegistrar::instance();
    std::vector<std::unique_ptr<Idle>> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(std::make_unique<Idle>());
    }
    std::int32_t stolen = -1;
    // The first registration gets id 1 and displaces nothing.
    EXPECT_EQ(1, add(registrar, kSessionA, self(), &stolen));
    EXPECT_EQ(0, stolen);
    // Session B draws from the same id counter, so it gets 2.
    EXPECT_EQ(2, add(registrar, kSessionB, self()));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(3 + i, add(registrar, kSessionA, idle[i]->pid()));
    }
    // Five live processes hold session A; a sixth live process is refused.
    expectThrows([&] { add(registrar, kSessionA, idle[4]->pid()); }, kRefused, "registrationErrorID", 81);
    EXPECT_EQ((std::vector<std::int32_t>{1, 3, 4, 5, 6}),
              sessionIds(registrar, {1, 2, 3, 4, 5, 6, 7}, kSessionA));
    // Session B does not count towards A's five, and the refusal used no id.
    EXPECT_EQ(7, add(registrar, kSessionB, idle[4]->pid(), &stolen));
    EXPECT_EQ(0, stolen);

    ClientRecord r;
    // getClientInfo copies out the stored record: session, pid, pipe name and privilege 0 for a
    // new client.
    registrar.getClientInfo(3, r);
    EXPECT_EQ(kSessionA, r.session);
    EXPECT_EQ(idle[0]->pid(), r.processId);
    EXPECT_EQ(0u, r.privilege.load());
    EXPECT_EQ("\\\\.\\pipe\\QV-TAVREL_18.2_Dev1(0)", r.name);
}

TEST(ClientRegistrar, ARepeatedProcessGivesUpItsEarliestRecord) {
    ClientRegistrar registrar;
    Idle a;
    Idle b;
    Idle c;
    const std::int32_t pids[] = {a.pid(), self(), b.pid(), self(), c.pid()};
    for (std::int32_t pid : pids) {
        add(registrar, kSessionA, pid);
    }
    std::int32_t stolen = 0;
    EXPECT_EQ(6, add(registrar, kSessionA, self(), &stolen));
    // The added process holds records 2 and 4, and the earlier one, 2, is taken over.
    EXPECT_EQ(2, stolen);
    ClientRecord r;
    // The displaced id is gone from all three lookups, and each one throws the unknown-client code
    // from its own site.
    expectThrows([&] { registrar.getClientInfo(2, r); }, kUnknown, "0xBFFA1190L", 105);
    expectThrows([&] { registrar.getClientRecord(2); }, kUnknown, "0xBFFA1190L", 120);
    expectThrows([&] { registrar.unregisterClient(2); }, kUnknown, "0xBFFA1190L", 135);
    // The next repeat takes the other record of this process.
    EXPECT_EQ(7, add(registrar, kSessionA, self(), &stolen));
    EXPECT_EQ(4, stolen);
}

TEST(ClientRegistrar, EndedProcessesAreTakenOverEarliestFirst) {
    ClientRegistrar registrar;
    Idle live1;
    Idle unreaped;
    Idle live2;
    Idle reaped;
    Idle live3;
    Idle newcomer1;
    Idle newcomer2;
    for (const Idle* p : {&live1, &unreaped, &live2, &reaped, &live3}) {
        add(registrar, kSessionA, p->pid());
    }
    // The reaped process is collected, and the unreaped one is only killed. Both count as ended.
    reaped.end(true);
    unreaped.end(false);
    std::int32_t stolen = 0;
    EXPECT_EQ(6, add(registrar, kSessionA, newcomer1.pid(), &stolen));
    EXPECT_EQ(2, stolen) << "the unreaped process's record comes first";
    EXPECT_EQ(7, add(registrar, kSessionA, newcomer2.pid(), &stolen));
    EXPECT_EQ(4, stolen);
    // Both ended records have been reused, and the five records left all belong to live processes,
    // so self is refused.
    expectThrows([&] { add(registrar, kSessionA, self()); }, kRefused, "registrationErrorID", 81);
}

TEST(ClientRegistrar, OtherSessionsAreNeitherCountedNorTakenOver) {
    ClientRegistrar registrar;
    Idle gone;
    std::vector<std::unique_ptr<Idle>> live;
    for (int i = 0; i < 5; ++i) {
        live.push_back(std::make_unique<Idle>());
    }
    // Five session-B records, all for one process that then ends.
    for (int i = 0; i < 5; ++i) {
        add(registrar, kSessionB, gone.pid());
    }
    gone.end(true);
    std::int32_t stolen = -1;
    for (int i = 0; i < 4; ++i) {
        add(registrar, kSessionA, live[i]->pid(), &stolen);
        EXPECT_EQ(0, stolen);
    }
    // Ids continue at 10 after B's five and A's four. Session A now holds five records, and none
    // was displaced, because B's ended process does not count.
    EXPECT_EQ(10, add(registrar, kSessionA, self(), &stolen));
    EXPECT_EQ(0, stolen);
    expectThrows([&] { add(registrar, kSessionA, live[4]->pid()); }, kRefused, "registrationErrorID", 81);
    // Session B's records of the ended process are all still there.
    EXPECT_EQ((std::vector<std::int32_t>{1, 2, 3, 4, 5}), sessionIds(registrar, {1, 2, 3, 4, 5}, kSessionB));

    // A refusal code that is no error still refuses.
    std::int32_t s = 0;
    EXPECT_THROW(registrar.registerClient("x", kSessionA, live[4]->pid(), 0, s), qverr::Exception);
}

TEST(ClientRegistrar, SetPrivilegeLowersOnlyExactlyLevelTwoOfTheSameSession) {
    struct Case {
        std::uint32_t level;
        bool lowers;
    };
    // For each level: setting a client to 2 or above lowers every other client of the same session
    // that sits at exactly 2 down to 1. Levels 0 and 1 lower nothing.
    for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, true}, Case{5, true},
                          Case{0xFFFFFFFFu, true}}) {
        SCOPED_TRACE(c.level);
        ClientRegistrar registrar;
        const std::int32_t chosen = add(registrar, kSessionA, self());
        const std::int32_t two = add(registrar, kSessionA, self());
        const std::int32_t three = add(registrar, kSessionA, self());
        const std::int32_t seven = add(registrar, kSessionA, self());
        const std::int32_t otherSession = add(registrar, kSessionB, self());
        registrar.setPrivilege(three, 3);
        registrar.setPrivilege(seven, 7);
        registrar.setPrivilege(two, 2);
        registrar.setPrivilege(otherSession, 2);
        registrar.setPrivilege(chosen, c.level);
        // The chosen client keeps its own level. The clients at 3 and 7 are untouched, and so is
        // the other session's client at 2.
        EXPECT_EQ(c.level, registrar.getClientRecord(chosen)->privilege.load());
        EXPECT_EQ(c.lowers ? 1u : 2u, registrar.getClientRecord(two)->privilege.load());
        EXPECT_EQ(3u, registrar.getClientRecord(three)->privilege.load());
        EXPECT_EQ(7u, registrar.getClientRecord(seven)->privilege.load());
        EXPECT_EQ(2u, registrar.getClientRecord(otherSession)->privilege.load());
    }
}

TEST(ClientRegistrar, RevokeControlAndRecordsHandedOut) {
    ClientRegistrar registrar;
    const std::int32_t a = add(registrar, kSessionA, self());
    const std::int32_t b = add(registrar, kSessionA, self());
    registrar.setPrivilege(a, 3);
    // The only other client is at 3, so revokeControl finds no level-2 client and reports false.
    EXPECT_FALSE(registrar.revokeControl(kSessionA));
    // getClientRecord hands out the shared record. Later privilege changes show through it, and it
    // outlives unregistration.
    const std::shared_ptr<ClientRecord> record = registrar.getClientRecord(b);
    registrar.setPrivilege(b, 2);
    EXPECT_EQ(2u, record->privilege.load()) << "a later change shows through the record";
    // revokeControl lowers the session's level-2 client to 1 and leaves level 3 alone.
    EXPECT_TRUE(registrar.revokeControl(kSessionA));
    EXPECT_EQ(1u, record->privilege.load());
    EXPECT_EQ(3u, registrar.getClientRecord(a)->privilege.load());

    registrar.setPrivilege(4711, 2);  // unknown: nothing, no error
    registrar.unregisterClient(b);
    EXPECT_EQ(b, record->clientId) << "the record outlives its unregistration";
    // unregisterSession drops every remaining record of the session, and clear() then drops the
    // records of all sessions.
    registrar.unregisterSession(kSessionA);
    ClientRecord r;
    EXPECT_THROW(registrar.getClientInfo(a, r), qverr::Exception);
    const std::int32_t c = add(registrar, kSessionB, self());
    registrar.clear();
    EXPECT_THROW(registrar.getClientInfo(c, r), qverr::Exception);
}

}  // namespace
