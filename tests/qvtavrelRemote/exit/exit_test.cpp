// A client application that ends while a close of one of its sessions, requested by another
// process, still runs on the session's listener: its close function closes the session through
// the client API while main returns, and while the application's own exit handler closes its
// other sessions. The application (helpers/exiting_client.cpp) must end with status 0 and
// without a word from the sanitizers: no call into an object the exit has already destroyed, and
// nothing left behind that the leak check reports.
#include "qvkord/SessionInformation.h"
#include "qvkord/autoClose/AutoCloseObjects.h"
#include "tests/qvtavrelRemote/driver_control.h"
#include "tests/support/errorfiles.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"
#include "tests/support/sysconfig.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Two devices of two channels: the scripted owner serves the first one's sessions; the
// session-manager stand-in opens the second one's in a host process of their own.
constexpr const char* kServedDevice = "SimDev1";
constexpr const char* kOutOfProcessDevice = "OopDev";
// A close refused because the process is ending: the session table's -52003, mapped.
constexpr const char* kRefused = "BFFA9403";

class ProcessExit : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::installDriver();
        const std::string errors = qvtest::installErrorFiles();
        // French texts outside ASCII, in their code page: converting them uses the code page's
        // table, during main (a failed open) and at exit (a refused close).
        std::string french = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<qvdocument>\n";
        for (const char* code : {"-52003", "0xBFFA9403", "0xBFFA4000"}) {
            french += std::string("<qverror code=\"") + code + "\">\nErreur \u00e0 la fin.\n</qverror>\n";
        }
        qvtest::writeFile(errors + "/French/exit.err", qvtest::toCodePage(french + "</qvdocument>\n", 1252));
        qvtest::installSysApi();
        qvtest::installStandin("qvKRSessionMgrAPI");
        qvtest::installStandinExecutable("qvKRSessionHost");
        qvtest::writeSysDevices(
            {{{kServedDevice},
              {"int32 0x1024000 1", "guid 0x1022000 {8A3C5D21-4F6B-4E1A-9C2D-3B4A5E6F7081}", "uint32 0x1005000 0x7A12",
               "bool 0x10001000 0", "uint32 0x10002000 0", "bool 0x10003000 0"}},
             {{kOutOfProcessDevice},
              {"int32 0x1024000 1", "guid 0x1022000 {5E1B7C90-2A4D-4F3E-8B6C-0D9E8F7A6B51}", "uint32 0x1005000 0x7A12",
               "bool 0x10001000 1", "uint32 0x10002000 1", "bool 0x10003000 1"}}});
    }

    // The scripted owner, serving the served device's channels 0,1.
    static std::unique_ptr<qvtest::HelperProcess> serve() {
        auto owner = std::make_unique<qvtest::HelperProcess>("scripted_owner", std::vector<std::string>{});
        EXPECT_EQ("ok", owner->ask("serve QV-TAVREL_18.2_SimDev1(0,1)"));
        return owner;
    }
};

// The application under test, with its standard error in a file of the test's root.
class Application {
public:
    Application()
        : errors_(qvtest::root() + "/" + qvtest::uniqueName("exiting_client") + ".stderr"),
          process_("exiting_client", {errors_}) {}

    std::string ask(const std::string& line) { return process_.ask(line); }
    std::string readLine() { return process_.readLine(); }
    // Opens a session of channels 0,1; its handle, or 0 after a failure (reported). An open of
    // the out-of-process device starts a host: the helper's default bound guards it.
    ViSession open(const std::string& device, const std::string& options) {
        const std::string answer = process_.ask("open " + device + " 0,1 " + options);
        EXPECT_EQ(0u, answer.rfind("ok ", 0)) << answer;
        return answer.rfind("ok ", 0) == 0 ? static_cast<ViSession>(std::stoul(answer.substr(3))) : 0;
    }
    // Another process asks the session's listener to close it (the answer is not waited for),
    // and the close is held ("before" or "inside", see the helper); true once the application
    // said that the close began.
    bool requestHeldClose(ViSession vi, const std::string& hold) {
        EXPECT_EQ("ok", ask("hold " + hold));
        qvkord::CrossProcessAutoCloseSharedObjectsFactory objects(qvkord::kSessionInformationName);
        qvkord::CrossProcessAutoCloseThreadSignallerFactory signallers(objects, 0);
        qverr::Status status;
        std::unique_ptr<qvkord::CrossProcessAutoCloseThreadSignallerInterface> signaller(
            signallers.create(static_cast<std::int32_t>(process_.pid()), vi, status));
        EXPECT_NE(nullptr, signaller) << status.text();
        if (signaller == nullptr) {
            return false;
        }
        signaller->requestClose(status);
        const std::string said = readLine();
        EXPECT_EQ("closing " + std::to_string(vi), said);
        return said == "closing " + std::to_string(vi);
    }
    // Ends its input (main returns) and waits for its end: the exit status. Its exit may end a
    // host and runs the leak check: the helper's default bound guards it.
    int end() { return process_.wait(); }
    // What it said after the end, in the order said.
    std::vector<std::string> lastWords() {
        std::vector<std::string> lines;
        for (std::string line = readLine(); line != "<eof>" && line != "<timeout>"; line = readLine()) {
            lines.push_back(line);
        }
        return lines;
    }
    std::string errors() const { return qvtest::readFile(errors_); }

private:
    std::string errors_;
    qvtest::HelperProcess process_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        text += l + "\n";
    }
    return text;
}

// The close runs on the listener while main returns: held before it asks for the session table
// (the exit has begun, so the table refuses it) or inside, once it has the table (it goes on to
// the end). After main has returned the close uses the client table, the error converter and
// the language accessor, the code page of its French text, and for an out-of-process session the
// session-manager library and its module. A refused close leaves its session's client in the
// client table and its objects in the engine session, which both last until the process ends:
// the leak check finds them still reachable, and reports nothing.
TEST_F(ProcessExit, AnApplicationReturningFromMainWhileAnotherProcesssCloseRunsEndsCleanly) {
    const struct {
        const char* device;
        const char* hold;
        const char* result;  // of the close through the client API
    } cases[] = {
        {kServedDevice, "before", kRefused},
        {kServedDevice, "inside", "00000000"},
        {kOutOfProcessDevice, "before", kRefused},
        {kOutOfProcessDevice, "inside", "00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + ", held " + c.hold + " the close");
        std::unique_ptr<qvtest::HelperProcess> owner;
        if (std::string(c.device) == kServedDevice) {
            owner = serve();
        }
        Application application;
        ASSERT_EQ("ok", application.ask("closefunction"));
        // A French application that met an error before: its text was converted during main.
        ASSERT_EQ("err BFFA4000", application.ask("open Nothing 0,1 DriverSetup=Language:fr"));
        const ViSession vi = application.open(c.device, "DriverSetup=Language:fr;AutoCloseBehavior:AnyProcess");
        ASSERT_NE(0u, vi);
        ASSERT_TRUE(application.requestHeldClose(vi, c.hold));

        EXPECT_EQ(0, application.end());
        const std::vector<std::string> words = application.lastWords();
        EXPECT_EQ(std::vector<std::string>{"closed " + std::to_string(vi) + " " + c.result}, words);
        EXPECT_EQ("", application.errors());
        if (owner && std::string(c.result) == "00000000") {
            // The close went on to the end: the owner saw the client leave.
            const std::string log = owner->ask("log");
            EXPECT_NE(std::string::npos, log.find(";unregisterClientSession(7)")) << log;
        }
    }
}

// The application registered its own exit handler before its first open; at exit that handler
// closes a session through the client API, while another process's close of a second session
// is held on that session's listener.
TEST_F(ProcessExit, AnExitHandlerRegisteredBeforeTheFirstOpenClosesItsSessionWhileAnotherProcesssCloseRuns) {
    const struct {
        const char* hold;
        const char* result;  // of the listener's close
    } cases[] = {
        {"before", kRefused},
        {"inside", "00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("held ") + c.hold + " the close");
        auto owner = serve();
        Application application;
        ASSERT_EQ("ok", application.ask("exithandler"));
        ASSERT_EQ("ok", application.ask("closefunction"));
        const ViSession listened = application.open(kServedDevice, "DriverSetup=AutoCloseBehavior:AnyProcess");
        ASSERT_NE(0u, listened);
        const ViSession own = application.open(kServedDevice, "DriverSetup=DebugSession:true");
        ASSERT_NE(0u, own);
        ASSERT_TRUE(application.requestHeldClose(listened, c.hold));

        EXPECT_EQ(0, application.end());
        const std::vector<std::string> words = application.lastWords();
        EXPECT_EQ(2u, words.size()) << joined(words);
        EXPECT_TRUE(contains(words, "exit closed " + std::to_string(own) + " 00000000")) << joined(words);
        EXPECT_TRUE(contains(words, "closed " + std::to_string(listened) + " " + c.result)) << joined(words);
        EXPECT_EQ("", application.errors());
    }
}

}  // namespace
