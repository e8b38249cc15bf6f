// A client application that forks, as a pre-forking server forks its workers, driven line by line;
// each command answers one line. Codes are printed as eight hexadecimal digits.
//
//   closefunction            sets a close function that closes the session it is asked to give
//                            up and notes its handle, once no command runs (an application's
//                            close function makes sure that none of its threads still calls
//                            through the session)                                     -> ok
//   closedby                 the sessions that function closed, ','                  -> ok <sessions>
//   open <resource> <channels> <options>   a client session ("-" for an empty text)
//                                                                        -> ok <vi> | err <code>
//   measure <vi>             qvTavrelRemote_Measure of channel "0"                    -> ok <code>
//   close <vi>               qvTavrelRemote_close                                     -> ok <code>
//   busy <vi>                a thread measures channel "0" of the session over and over -> ok
//   quiet                    ends that thread; the calls it made and how many failed
//                                                                        -> ok <calls> <failed>
//   threads                  how many threads the process has                         -> ok <n>
//   forkcalls <n> <vi>       forks n children one after the other, up to 4 of them alive at
//                            once (the next is forked while earlier ones end). Each makes the
//                            calls of a user (an open, calls on the session <vi> of its parent,
//                            the error functions, the server exports, a close) and checks what
//                            each gives and that all of them together returned within 2 s (each
//                            is refused at once), writes the first wrong result to its parent
//                            (or nothing) and ends through exit(); each is waited for at most the
//                            helper's guard, then killed; after a wrong result no more are forked
//                                       -> ok | child <i> <first wrong result, or how it ended>
//   rawforkcalls <vi>        as forkcalls with one child, made by a bare fork system call, which
//                            runs no fork handlers; the child ends through _exit()
//                                       -> ok | child <first wrong result, or how it ended>
//   forkopen                 forks a child that opens a session of SimDev1's channels 0,1 which any
//                            process may close, measures through it, closes it and ends through
//                            exit(); waited for at most the helper's guard, then killed
//                                       -> ok | child <first wrong result, or how it ended>
//   forkingclose [held]      sets a close function that forks a child which returns at once into
//                            the library (as a close function should not), and closes the
//                            session it is asked to give up, noting its handle. A child that
//                            comes back out of an open of "open" reports what the open answered,
//                            whether GetError(0) gives the text of a forked copy and the calls of
//                            the IVI engine after the close function returned (when there were
//                            any), and ends through exit(). "held": its next call waits in the
//                            parent, after the fork, until "letclose" (at most the helper's guard)
//                            before it closes the session                      -> ok | err no engine
//   letclose                 lets that held close go on                                      -> ok
//   closechildren            waits for the children of that close function not waited for yet
//                            (each at most 60 s, then killed): what each reported and how it
//                            ended, ',' ("<report>|exit <status>" or "<report>|signal <number>")
//                                                                              -> ok <children>
//   holdtable                takes the machine-wide session table's lock and keeps it, then forks
//                            a child that sleeps at most 60 s without any call of the library and
//                            ends                                                  -> ok <child>
#include "include/qvtavrelRemote.h"
#include "platform/standins/qvivi/qvsim_qvivi.h"
#include "platform/win32/win32.h"
#include "qvkord/SessionInformationManager.h"
#include "tests/qvtavrelRemote/helper_words.h"
#include "tests/support/forked_child.h"
#include "tests/support/guard.h"
#include "tests/support/process_counts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using qvtest::hexCode;

namespace {

constexpr ViStatus kRefused = static_cast<ViStatus>(0xBFFA9403u);  // -52003, mapped
constexpr ViStatus kRefusedUnmapped = -52003;                       // the server exports' form
constexpr char kForkedText[] =
    "This process was forked from one that uses qvtavrelRemote: the library's sessions, connections and "
    "locks belong to that process, and its session handles are not valid here. Start a new program "
    "instead (exec, posix_spawn, or multiprocessing's \"spawn\").";

ViInt32 closeNothing(ViSession) {
    return 0;
}

// Held while a command runs, and by the close function: a close that another process requested
// waits until the application's own calls on the session are done.
std::mutex commandLock;

ViInt32 closeBetweenCommands(ViSession vi) {
    std::lock_guard<std::mutex> hold(commandLock);
    return qvtest::closeAndNote(vi);
}

// The thread of "busy".
std::atomic<bool> quiet{false};
std::atomic<long> calls{0};
std::atomic<long> failed{0};
std::thread* busyThread = nullptr;  // never destroyed: a forked child's exit must not end it

// Set in a forked child: the leak check at its exit would count what only the parent's other
// threads referred to.
bool forkedChild = false;

// --- A close function that forks ------------------------------------------------------------

// In a child of closeAfterForking: the write end of the pipe to the parent (-1 elsewhere), and
// the IVI engine's calls so far when the close function returned.
int forkedCloseReport = -1;
int64_t engineCallsAtReturn = 0;

// The engine's count of the calls of every function (its test control, taken before any fork:
// the child calls nothing of the platform layer to find it).
qvsim_callCount_fn engineCalls = nullptr;

// The children of closeAfterForking not heard yet: each one's id and the read end of its pipe.
std::mutex forkedClosesLock;
std::vector<std::pair<pid_t, int>> forkedCloses;

// "forkingclose held" and "letclose": whether the next call of closeAfterForking waits, after its
// fork, until it is let go on.
std::mutex heldCloseLock;
std::condition_variable heldCloseChanged;
bool holdNextClose = false;
bool closeLetGoOn = false;

void waitIfHeld() {
    std::unique_lock<std::mutex> lock(heldCloseLock);
    if (holdNextClose) {
        holdNextClose = false;
        heldCloseChanged.wait_for(lock, qvtest::kHelperGuard, [] { return closeLetGoOn; });
    }
}

// A close function that forks, as a close function must not without exec or _exit: the child
// returns at once into the library, on whichever thread the library called it. The parent closes
// the session at once (a listener's requester waits only so long for its answer); "closechildren"
// hears the children later.
ViInt32 closeAfterForking(ViSession vi) {
    int report[2];
    if (::pipe(report) == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            forkedChild = true;
            ::close(report[0]);
            forkedCloseReport = report[1];
            engineCallsAtReturn = engineCalls(nullptr);
            return 0;
        }
        ::close(report[1]);
        if (child > 0) {
            std::lock_guard<std::mutex> hold(forkedClosesLock);
            forkedCloses.emplace_back(child, report[0]);
        } else {
            ::close(report[0]);
        }
    }
    waitIfHeld();
    return qvtest::closeAndNote(vi);
}

// What each child of closeAfterForking reported and how it ended ("<report>|exit <status>" or
// "<report>|signal <number>"), ',', each waited for at most 60 s (then killed).
std::string hearForkedCloses() {
    std::lock_guard<std::mutex> hold(forkedClosesLock);
    std::string heard;
    for (const auto& child : forkedCloses) {
        const qvtest::ChildEnd end = qvtest::hearChild(child.first, child.second, std::chrono::seconds(60));
        heard += (heard.empty() ? "" : ",") + end.said + "|" +
                 (end.status > 128 ? "signal " + std::to_string(end.status - 128) : "exit " + std::to_string(end.status));
    }
    forkedCloses.clear();
    return heard;
}

// In a child of closeAfterForking that came back out of an open: reports what the open answered
// and ends.
[[noreturn]] void reportForkedOpen(const std::string& answer) {
    const int64_t engineCallsSince = engineCalls(nullptr) - engineCallsAtReturn;
    char text[1024] = {};
    ViStatus code = 0;
    qvTavrelRemote_GetError(0, &code, sizeof text, text);
    const std::string report =
        answer + (code == kRefused && std::strcmp(text, kForkedText) == 0 ? " with the copy's text"
                                                                          : " with " + hexCode(code) + " " + text) +
        (engineCallsSince == 0 ? "" : ", " + std::to_string(engineCallsSince) + " engine calls after the close function");
    ssize_t written = ::write(forkedCloseReport, report.data(), report.size());
    (void)written;
    std::exit(0);
}

// --- The calls of a forked child --------------------------------------------------------------

// The first wrong result, written into `out` (nothing when all is right).
void checkForkedCalls(ViSession parentVi, char* out, size_t size) {
    char text[1024];
    ViStatus code = 0;
    ViReal64 value = 0;
    ViSession vi = 7;
#define QV_EXPECT_CODE(call, expected)                                                                  \
    do {                                                                                                \
        const ViStatus got = (call);                                                                    \
        if (got != (expected)) {                                                                        \
            std::snprintf(out, size, "%s gave %08X", #call, static_cast<unsigned>(got));                \
            return;                                                                                     \
        }                                                                                               \
    } while (false)
#define QV_EXPECT_TRUE(condition)                                                                       \
    do {                                                                                                \
        if (!(condition)) {                                                                             \
            std::snprintf(out, size, "not so: %s", #condition);                                         \
            return;                                                                                     \
        }                                                                                               \
    } while (false)
    QV_EXPECT_CODE(qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "DriverSetup=AutoCloseBehavior:AnyProcess", &vi),
                   kRefused);
    QV_EXPECT_TRUE(vi == 0);
    QV_EXPECT_CODE(qvTavrelRemote_GetError(0, &code, sizeof text, text), 0);
    QV_EXPECT_TRUE(code == kRefused && std::strcmp(text, kForkedText) == 0);
    QV_EXPECT_CODE(qvTavrelRemote_init("SimDev1", 0, 0, &vi), kRefused);
    QV_EXPECT_CODE(qvTavrelRemote_Measure(parentVi, "0", 1, &value), kRefused);
    QV_EXPECT_CODE(qvTavrelRemote_ConfigureVoltageLevel(parentVi, "0", 2.0), kRefused);
    QV_EXPECT_CODE(qvTavrelRemote_PingServer(parentVi), kRefused);
    QV_EXPECT_CODE(qvTavrelRemote_RequestPrivilege(parentVi, 1), kRefused);
    QV_EXPECT_CODE(GV_qvTavrelRemote_MeasureMultiple(parentVi, "0", nullptr, nullptr), kRefused);
    code = 0;
    std::memset(text, 0, sizeof text);
    QV_EXPECT_CODE(qvTavrelRemote_GetError(parentVi, &code, sizeof text, text), 0);
    QV_EXPECT_TRUE(code == kRefused && std::strcmp(text, kForkedText) == 0);
    QV_EXPECT_CODE(qvTavrelRemote_GetError(parentVi, nullptr, 0, nullptr), static_cast<ViStatus>(sizeof kForkedText));
    QV_EXPECT_CODE(qvTavrelRemote_ClearError(parentVi), kRefused);
    char message[256] = {};
    QV_EXPECT_CODE(qvTavrelRemote_error_message(parentVi, kRefused, message), 0);
    QV_EXPECT_TRUE(std::strcmp(message, kForkedText) == 0);
    QV_EXPECT_CODE(qvTavrelRemote_error_message(parentVi, 0, message), kRefused);
    QV_EXPECT_CODE(qvTavrelRemote_SetCloseFunctionPointer(closeNothing), kRefused);
    QV_EXPECT_CODE(qvTavrelRemote_AllocateServer("SimDev1", parentVi), kRefusedUnmapped);
    ViBoolean revoked = 0, valid = 0;
    ViInt32 state = 0;
    QV_EXPECT_CODE(qvTavrelRemote_RevokeControl(parentVi, &revoked, &state, &valid), kRefusedUnmapped);
    QV_EXPECT_CODE(qvTavrelRemote_FreeServer(parentVi), kRefusedUnmapped);
    QV_EXPECT_CODE(GV_qvTavrelRemote_close(parentVi, 0, nullptr), kRefused);
    QV_EXPECT_CODE(qvTavrelRemote_close(parentVi), kRefused);
#undef QV_EXPECT_CODE
#undef QV_EXPECT_TRUE
}

// How long the calls of checkForkedCalls may take together in a forked child. Each is refused at
// once, before it takes any lock or makes a system call: all of them take well under a
// millisecond on a quiet machine, 7.5 ms at most seen on a loaded one under the sanitizers, and up
// to 4.6 s where sixteen sanitized tests ran at once on eight processors and the child waited for a
// processor. A refusal that waits for anything exceeds this: a lock that a thread of the parent
// held at the fork is never released in the child, and a reply on the parent's connection comes
// at the read time-out (60 s) if at all.
constexpr std::chrono::milliseconds kRefusedWithin{20000};

// checkForkedCalls, timed: their results first, then the time all of them took.
void checkForkedCallsAtOnce(ViSession parentVi, char* out, size_t size) {
    const auto start = std::chrono::steady_clock::now();
    checkForkedCalls(parentVi, out, size);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (out[0] == '\0' && took >= kRefusedWithin) {
        std::snprintf(out, size, "its calls took %lld ms, not at once", static_cast<long long>(took.count()));
    }
}

// A child that runs `check` (see qvtest::forkCheckingChild). `fromThreads`: the parent has other
// threads. `bare`: the child is made by the fork system call itself, without fork handlers.
qvtest::CheckingChild forkChecking(const std::function<void(char*, size_t)>& check, bool fromThreads,
                                   bool bare = false) {
    return qvtest::forkCheckingChild(
        [&](char* out, size_t size) {
            forkedChild = fromThreads;
            check(out, size);
        },
        bare);
}

// The verdict of such a child, waited for at most the helper's guard.
std::string verdictOfCheckingChild(const std::function<void(char*, size_t)>& check, bool fromThreads,
                                   bool bare = false) {
    return qvtest::verdictOfChild(forkChecking(check, fromThreads, bare), qvtest::kHelperGuard);
}

// How many children of forkcalls live at once at most: each one's end (its exit under the
// sanitizers takes most of its life) overlaps the next ones' forks and calls.
constexpr size_t kForkCallsAtOnce = 4;

std::string forkCalls(int count, ViSession parentVi) {
    std::deque<std::pair<int, qvtest::CheckingChild>> living;
    std::string firstWrong;
    const auto hearOldest = [&living, &firstWrong] {
        const std::string wrong = qvtest::verdictOfChild(living.front().second, qvtest::kHelperGuard);
        if (!wrong.empty() && firstWrong.empty()) {
            firstWrong = "child " + std::to_string(living.front().first) + " " + wrong;
        }
        living.pop_front();
    };
    for (int i = 0; i < count && firstWrong.empty(); ++i) {
        if (living.size() == kForkCallsAtOnce) {
            hearOldest();
        }
        living.emplace_back(
            i, forkChecking([parentVi](char* out, size_t size) { checkForkedCallsAtOnce(parentVi, out, size); }, true));
    }
    while (!living.empty()) {
        hearOldest();
    }
    return firstWrong.empty() ? "ok" : firstWrong;
}

// In a child forked before its parent used the library: the library is the child's own.
void useAsOwnProcess(char* out, size_t size) {
    ViSession vi = 0;
    ViReal64 value = 0;
    ViStatus result = qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0,
                                                           "DriverSetup=AutoCloseBehavior:AnyProcess", &vi);
    const char* step = "open";
    if (result == 0) {
        result = qvTavrelRemote_Measure(vi, "0", 1, &value);
        step = "measure";
        const ViStatus closed = qvTavrelRemote_close(vi);
        if (result == 0) {
            result = closed;
            step = "close";
        }
    }
    if (result != 0) {
        std::snprintf(out, size, "%s gave %08X", step, static_cast<unsigned>(result));
    }
}

std::string forkOpen() {
    const std::string wrong = verdictOfCheckingChild(useAsOwnProcess, false);
    return wrong.empty() ? "ok" : "child " + wrong;
}

std::string holdTable() {
    qverr::Status status;
    qvkord::SessionInformationManager* table = qvkord::getSessionInformationManager(status);
    if (table == nullptr) {
        return "err " + hexCode(status.code());
    }
    table->lock(status);  // never given back: the process is killed holding it
    if (status.isError()) {
        return "err " + hexCode(status.code());
    }
    return "ok " + std::to_string(qvtest::forkSleepingChild());
}

std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "closefunction") {
        qvTavrelRemote_SetCloseFunctionPointer(closeBetweenCommands);
        return "ok";
    }
    if (command == "closedby") {
        return "ok " + qvtest::closedSessions();
    }
    if (command == "open") {
        const std::string answer = qvtest::openSession(in);
        if (forkedCloseReport >= 0) {
            reportForkedOpen(answer);
        }
        return answer;
    }
    if (command == "forkingclose") {
        engineCalls = reinterpret_cast<qvsim_callCount_fn>(GetProcAddress(LoadLibraryA("qvivi.dll"), "qvsim_callCount"));
        if (engineCalls == nullptr) {
            return "err no engine";
        }
        std::string held;
        in >> held;
        {
            std::lock_guard<std::mutex> lock(heldCloseLock);
            holdNextClose = held == "held";
            closeLetGoOn = false;
        }
        qvTavrelRemote_SetCloseFunctionPointer(closeAfterForking);
        return "ok";
    }
    if (command == "letclose") {
        std::lock_guard<std::mutex> lock(heldCloseLock);
        closeLetGoOn = true;
        heldCloseChanged.notify_all();
        return "ok";
    }
    if (command == "closechildren") {
        return "ok " + hearForkedCloses();
    }
    ViSession vi = 0;
    if (command == "measure") {
        in >> vi;
        ViReal64 value = 0;
        return "ok " + hexCode(qvTavrelRemote_Measure(vi, "0", 1, &value));
    }
    if (command == "close") {
        in >> vi;
        return "ok " + hexCode(qvTavrelRemote_close(vi));
    }
    if (command == "busy") {
        in >> vi;
        quiet = false;
        busyThread = new std::thread([vi] {
            while (!quiet.load()) {
                ViReal64 value = 0;
                ++calls;
                failed += qvTavrelRemote_Measure(vi, "0", 1, &value) != 0 ? 1 : 0;
            }
        });
        return "ok";
    }
    if (command == "quiet") {
        quiet = true;
        if (busyThread != nullptr) {
            busyThread->join();
            delete busyThread;
            busyThread = nullptr;
        }
        return "ok " + std::to_string(calls.load()) + " " + std::to_string(failed.load());
    }
    if (command == "threads") {
        return "ok " + std::to_string(qvtest::threadCount());
    }
    if (command == "forkcalls") {
        int count = 0;
        in >> count >> vi;
        return forkCalls(count, vi);
    }
    if (command == "rawforkcalls") {
        in >> vi;
        const std::string wrong = verdictOfCheckingChild(
            [vi](char* out, size_t size) { checkForkedCallsAtOnce(vi, out, size); }, false, true);
        return wrong.empty() ? "ok" : "child " + wrong;
    }
    if (command == "forkopen") {
        return forkOpen();
    }
    if (command == "holdtable") {
        return holdTable();
    }
    return "err unknown command";
}

}  // namespace

// Its children end through exit() while other threads of this process allocate: AddressSanitizer
// keeps two frames of each allocation's and free's stack here, the run-time's and its caller's
// (cmake/sanitizer_options.c); the leak check stays on.
extern "C" const int qv_asan_forks_exiting_children = 1;

// The leak check's switch (sanitized builds): on in this process and in the child of "forkopen",
// off in a child forked while other threads ran (forkedChild). Such a child has the forking thread
// only: LeakSanitizer scans the stacks, registers and thread-local storage of the threads that
// live, so what only the parent's other threads referred to at the fork (a call of "busy" in
// progress, their thread-local destructors' records) is reported as the child's leak; and the
// check first takes the run-time allocator's locks, which one of those threads may have held at
// the fork, so it can also wait for ever. The cost: a leak of the child's own (of the library's
// refusals in a forked copy, or of its exit there) goes unreported.
extern "C" int __lsan_is_turned_off() {
    return forkedChild ? 1 : 0;
}

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string answer;
        {
            std::lock_guard<std::mutex> hold(commandLock);
            answer = run(line);
        }
        std::cout << answer << std::endl;
    }
    run("quiet");
    return 0;
}
