// Named pipes between processes, and between processes of different users.
#include "tests/platform/pipes/pipe_test_support.h"
#include "tests/support/guard.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace pipetest;
using qvtest::HelperProcess;

namespace {

std::string uidSid(uid_t uid) {
    return "S-1-22-1-" + std::to_string(uid);
}

// The descriptors the system writes: the same-user one, and the one open to everyone for reading
// and writing without the right to add instances.
std::string sameUserSddl(const std::string& user) {
    return "O:" + user + "D:(D;;FA;;;NU)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + ")";
}
std::string everyoneSddl(const std::string& user) {
    return "O:" + user + "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + ")(A;;0x0012019B;;;WD)";
}

TEST(PipeProcesses, ClientAndServerInDifferentProcessesTalk) {
    const std::string name = pipeName("xproc");
    HelperProcess peer("pipe_peer", {});
    ASSERT_EQ("ok 0", peer.ask("serve " + name + " - 1"));
    Handle client(openClient(name));
    ASSERT_TRUE(client.valid()) << GetLastError();
    ASSERT_EQ("ok", peer.ask("connect 0"));
    writeAll(client.h, "ping");
    EXPECT_EQ("ok ping", peer.ask("read 0"));
    EXPECT_EQ("ok", peer.ask("write 0 pong"));
    EXPECT_EQ("pong", readExactly(client.h, 4));

    // The only instance is taken: busy for this process, and a wait times out.
    Handle second(openClient(name));
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());
    EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 20));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), GetLastError());

    // The peer process dies: the client's pipe breaks and the name is gone.
    peer.send("exit-now");  // unknown command, then end of input
    peer.wait();
    char buf[8];
    Overlapped r;
    DWORD n = 0;
    if (!readFile(client.h, buf, sizeof buf, nullptr, &r.ov)) {
        if (GetLastError() == ERROR_IO_PENDING) {
            EXPECT_FALSE(GetOverlappedResult(client.h, &r.ov, &n, TRUE));
        }
        EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
    } else {
        ADD_FAILURE() << "read succeeded on a dead peer";
    }
    Handle gone(openClient(name));
    EXPECT_FALSE(gone.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

// A client of this process connected to the only instance of a fresh pipe that a peer process
// serves (its handle 0 there).
struct ServedByPeer {
    std::string name;
    HelperProcess peer{"pipe_peer", {}};
    Handle client;
    explicit ServedByPeer(const std::string& stem) : name(pipeName(stem)) {
        EXPECT_EQ("ok 0", peer.ask("serve " + name + " - 1"));
        client.h = openClient(name);
        EXPECT_TRUE(client.valid()) << GetLastError();
        EXPECT_EQ("ok", peer.ask("connect 0"));
    }
};

// How the client's pending read, and its reads and writes afterwards, end when its server in
// another process disconnects it, closes the instance, or dies.
TEST(PipeProcesses, TheClientSeesWhetherItsServerDisconnectedClosedOrDied) {
    struct Case {
        const char* ending;  // a command of the peer, or "kill"
        DWORD pendingRead;
        DWORD laterRead;
        DWORD laterWrite;
    };
    const Case cases[] = {
        {"disconnect", ERROR_PIPE_NOT_CONNECTED, ERROR_PIPE_NOT_CONNECTED, ERROR_PIPE_NOT_CONNECTED},
        {"close", ERROR_BROKEN_PIPE, ERROR_BROKEN_PIPE, ERROR_NO_DATA},
        {"kill", ERROR_BROKEN_PIPE, ERROR_BROKEN_PIPE, ERROR_NO_DATA},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ending);
        ServedByPeer c("ending");
        HelperProcess& peer = c.peer;
        const Handle& client = c.client;
        Overlapped r;
        char buf[16];
        ASSERT_FALSE(readFile(client.h, buf, sizeof buf, nullptr, &r.ov));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
        if (std::string(k.ending) == "kill") {
            peer.kill();
            peer.wait();
        } else {
            ASSERT_EQ("ok", peer.ask(std::string(k.ending) + " 0"));
        }
        DWORD n = 77;
        EXPECT_FALSE(GetOverlappedResult(client.h, &r.ov, &n, TRUE));
        EXPECT_EQ(k.pendingRead, GetLastError());
        EXPECT_EQ(0u, n);
        Overlapped later;
        n = 77;
        EXPECT_FALSE(readFile(client.h, buf, sizeof buf, &n, &later.ov));
        EXPECT_EQ(k.laterRead, GetLastError());
        EXPECT_EQ(0u, n);
        n = 77;
        EXPECT_FALSE(writeFile(client.h, "x", 1, &n, &later.ov));
        EXPECT_EQ(k.laterWrite, GetLastError());
        EXPECT_EQ(0u, n);
    }
}

// A write under way when its reader closes is a broken pipe; writes under way on both ends when
// the server disconnects end with ERROR_PIPE_NOT_CONNECTED. Neither reports the bytes that had
// left before.
TEST(PipeProcesses, PendingWritesThatFailReportNoBytes) {
    const size_t kBig = 4 * 1024 * 1024;  // far more than a socket holds: stays pending
    std::vector<char> data(kBig, 'c');
    for (bool serverWritesToo : {false, true}) {
        SCOPED_TRACE(serverWritesToo ? "both write, server disconnects" : "reader closes");
        ServedByPeer c("pendwrite");
        HelperProcess& peer = c.peer;
        const Handle& client = c.client;
        Overlapped w;
        ASSERT_FALSE(writeFile(client.h, data.data(), static_cast<DWORD>(kBig), nullptr, &w.ov));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
        if (serverWritesToo) {
            ASSERT_EQ("ok pending", peer.ask("writebig 0 " + std::to_string(kBig)));
            ASSERT_EQ("ok", peer.ask("disconnect 0"));
            EXPECT_EQ("err 233 0", peer.ask("collect 0"));
        } else {
            ASSERT_EQ("ok", peer.ask("close 0"));
        }
        DWORD n = 77;
        EXPECT_FALSE(GetOverlappedResult(client.h, &w.ov, &n, TRUE));
        EXPECT_EQ(static_cast<DWORD>(serverWritesToo ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE), GetLastError());
        EXPECT_EQ(0u, n);
        EXPECT_EQ(0u, w.ov.InternalHigh);
    }
}

// A wait with a time-out of a millisecond or two finds a free instance of a server in another
// process even while every processor is busy: the server's answer is awaited, only a wait for a
// busy instance runs out.
TEST(PipeProcesses, AShortWaitFindsAFreeInstanceOnABusyMachine) {
    const std::string name = pipeName("shortwait");
    HelperProcess peer("pipe_peer", {});
    ASSERT_EQ("ok 0", peer.ask("serve " + name + " - 1"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    const unsigned processors = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < processors; ++i) {
        spinners.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        if (!WaitNamedPipeA(name.c_str(), 1 + i % 2)) {
            ++refused;
        }
    }
    EXPECT_EQ(0, refused) << "last error " << GetLastError();
    Handle client(openClient(name));  // the only instance is taken now
    ASSERT_TRUE(client.valid()) << GetLastError();
    EXPECT_FALSE(WaitNamedPipeA(name.c_str(), 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), GetLastError());
    stop = true;
    for (std::thread& t : spinners) {
        t.join();
    }
}

TEST(PipeProcesses, WaitInAnotherProcessEndsWhenAnInstanceIsFreed) {
    const std::string name = pipeName("xwait");
    Handle server(createServer(name, 1));
    Handle client(openClient(name));
    HelperProcess peer("pipe_peer", {});
    peer.send("wait " + name + " 4294967295");
    EXPECT_EQ("<timeout>", peer.readLine(50));
    client.reset();
    ASSERT_TRUE(DisconnectNamedPipe(server.h));
    Overlapped o;
    EXPECT_FALSE(ConnectNamedPipe(server.h, &o.ov));
    EXPECT_EQ("ok", peer.readLine());
    EXPECT_EQ("ok 0 " + ownerOf(server.h), peer.ask("open " + name));
    EXPECT_TRUE(o.signalled(qvtest::kGuardMs));
}

TEST(PipeProcesses, AnotherProcessCannotAddInstancesToAServedName) {
    const std::string name = pipeName("xadd");
    const std::string me = uidSid(::geteuid());
    HelperProcess peer("pipe_peer", {});
    // Served elsewhere with a descriptor that lets nobody else add instances: access denied.
    ASSERT_EQ("ok 0", peer.ask("serve " + name + " O:" + me + "D:(A;;0x0012019B;;;WD) 255"));
    Handle h(createServer(name, 255));
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    Handle first(createServer(name, 1, nullptr, FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // At its instance limit it is busy.
    const std::string other = pipeName("xadd2");
    ASSERT_EQ("ok 1", peer.ask("serve " + other + " - 1"));
    Handle busy(createServer(other, 1));
    EXPECT_FALSE(busy.valid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());
}

TEST(PipeUsers, ServerRefusesAnotherUserAndServesItsOwnUserAndRoot) {
    QVTEST_NEEDS_OTHER_USERS();
    const std::string name = pipeName("sameuser");
    HelperProcess server("pipe_peer", {}, qvtest::kOtherUidA);
    ASSERT_EQ("ok " + uidSid(qvtest::kOtherUidA), server.ask("whoami"));
    ASSERT_EQ("ok 0", server.ask("serve " + name + " " + sameUserSddl(uidSid(qvtest::kOtherUidA)) + " 255"));

    HelperProcess stranger("pipe_peer", {}, qvtest::kOtherUidB);
    EXPECT_EQ("err 5", stranger.ask("open " + name));

    HelperProcess sameUser("pipe_peer", {}, qvtest::kOtherUidA);
    EXPECT_EQ("ok 0 " + uidSid(qvtest::kOtherUidA), sameUser.ask("open " + name));
    EXPECT_EQ("ok 1", sameUser.ask("trusted 0"));
    ASSERT_EQ("ok", server.ask("connect 0"));
    EXPECT_EQ("ok", sameUser.ask("write 0 fromA"));
    EXPECT_EQ("ok fromA", server.ask("read 0"));

    // Root (a member of Administrators) is let in too.
    ASSERT_EQ("ok 1", server.ask("serve " + name + " - 255"));
    Handle root(openClient(name));
    EXPECT_TRUE(root.valid()) << GetLastError();
    EXPECT_EQ(uidSid(qvtest::kOtherUidA), ownerOf(root.h));
}

TEST(PipeUsers, ClientTrustsItsOwnUserAndRootButNotAnotherUser) {
    QVTEST_NEEDS_OTHER_USERS();
    // Served by another ordinary user, open to everyone: the client connects but must not trust it.
    const std::string foreign = pipeName("foreign");
    HelperProcess serverB("pipe_peer", {}, qvtest::kOtherUidB);
    ASSERT_EQ("ok 0", serverB.ask("serve " + foreign + " " + everyoneSddl(uidSid(qvtest::kOtherUidB)) + " 255"));
    HelperProcess client("pipe_peer", {}, qvtest::kOtherUidA);
    EXPECT_EQ("ok 0 " + uidSid(qvtest::kOtherUidB), client.ask("open " + foreign));
    EXPECT_EQ("ok 0", client.ask("trusted 0"));

    // Served by root: trusted by a non-root client.
    const std::string byRoot = pipeName("byroot");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(everyoneSddl(uidSid(0)).c_str(), SDDL_REVISION_1,
                                                                     &sa.lpSecurityDescriptor, nullptr));
    Handle rootServer(createServer(byRoot, 255, &sa));
    LocalFree(sa.lpSecurityDescriptor);
    ASSERT_TRUE(rootServer.valid());
    EXPECT_EQ("ok 1 " + uidSid(0), client.ask("open " + byRoot));
    EXPECT_EQ("ok 1", client.ask("trusted 1"));
}

TEST(PipeUsers, AnOwnerNamedByAnOrdinaryUserIsNotBelieved) {
    QVTEST_NEEDS_OTHER_USERS();
    // A process of user B names root as the owner of its pipe: its clients see user B.
    const std::string name = pipeName("liar");
    HelperProcess liar("pipe_peer", {}, qvtest::kOtherUidB);
    ASSERT_EQ("ok 0", liar.ask("serve " + name + " O:S-1-22-1-0D:(A;;FA;;;WD) 255"));
    EXPECT_EQ("ok S-1-22-1-0", liar.ask("owner 0"));  // the server itself reports its descriptor
    HelperProcess client("pipe_peer", {}, qvtest::kOtherUidA);
    EXPECT_EQ("ok 0 " + uidSid(qvtest::kOtherUidB), client.ask("open " + name));
    EXPECT_EQ("ok 0", client.ask("trusted 0"));
}

}  // namespace
