// A scripted process of the client tests, driven line by line; each command answers one line.
// As a stand-in for an owner it serves a pipe with a scripted handler of the service (no driver
// behind it); as another client process it opens and closes client sessions of its own.
//
//   serve <pipe name>                    serve the name (same-user pipe)             -> ok
//   reply <method> <code> [<text>]       the status the method answers from now on   -> ok
//   measurement <value>                  what measure answers                        -> ok
//   delay <method> <ms>                  the method waits that long before answering -> ok
//   hangup <method>                      the process ends at once when the method is
//                                        called, its connections with it             -> ok
//   log                                  the calls so far, separated by ';'          -> ok <calls>
//   open <resource> <channels> <options> a client session ("-" for an empty text)    -> ok <vi> | err <code>
//   closefunction                        sets a close function that closes the
//                                        session it is asked to close                -> ok
//   closedby                             sessions that function closed, ','          -> ok <sessions>
//   close <vi>                           closes a client session                     -> ok <code>
//   privilege <vi> <level>               qvTavrelRemote_RequestPrivilege             -> ok <code>
//   hosts                                process ids of the hosts the session-manager
//                                        stand-in started for this process, ','      -> ok <pids>
//   endedhosts                           how the hosts that the stand-in ended for
//                                        this process finished, ',' ("exit <status>"
//                                        or "signal <number>")                      -> ok <ends>
//   worker                               forks a worker that calls nothing, sleeps
//                                        at most 60 s and ends through _exit     -> ok <pid>
//   forkpipes                            makes 8 pipes and forks a child that finds
//                                        their 16 descriptors open (or says which
//                                        are not) and ends through exit(); closes
//                                        them                     -> ok | child <what it found>
//   readytimeout <ms>                    qvsim_setReadyTimeout of the session-manager
//                                        stand-in                                    -> ok
//   forkonstart                          every later start of a host by the session-
//                                        manager stand-in forks, at once after the
//                                        start, a child that calls nothing, sleeps at
//                                        most 60 s and ends through _exit; the ids of
//                                        these children are written, one per line,
//                                        to the root's "start_forks" as each comes   -> ok
//   exit <status>                        ends the process at once with that status
//   ignorechildren                       ignores SIGCHLD from now on (the system reaps
//                                        the process's children as they end)         -> ok
//   nopidfds                             from now on this process and the processes
//                                        it starts get no pidfds (pidfd_open fails
//                                        with ENOSYS, as on a system without them) -> ok
//   checktable                           (as a host) when its input ends, tries the
//                                        session table's lock once without waiting
//                                        and logs "sessionTable(free)" or
//                                        "sessionTable(held)"                         -> ok
//   exec                                 replaces the process with a new run of this
//                                        program (same standard input and output,
//                                        without closing anything first), which
//                                        answers                -> ok | err exec <why>
//   took                                 how long the command before it took, in
//                                        milliseconds                                -> ok <ms>
// Each call is logged as "<method>(<arguments>)": null flags as 0/1, texts in quotes, lists as
// "[a b c]".
// Codes are printed as eight hexadecimal digits.
//
// Started with the one argument "pidnamespace", it runs as process 1 of a PID namespace of its
// own, with a /proc of that namespace as a container has (and a user namespace of its own too
// where it may not make these otherwise): its first line is "ok <process id>", the id it has
// there, or "err <why>" when the system does not let it make one. The process started stays
// outside the namespace, waits for the one inside and ends with its exit status; killed, it takes
// the one inside with it, and that one's end ends the namespace.
//
// Installed into a root as the session-manager stand-in's host executable (qvKRSessionHost), it
// is started with <resource> <channels> <options> <lock descriptor> and ends as that host does
// (host_lifetime.h): it writes its process id to the root's "scripted_host.pid", runs the
// commands of the root's "scripted_host.txt" (one per line, answers dropped), serves the name that
// a client of those channels connects to, prints "ready" and, once it is released or its starter
// has ended or exec'd, writes its log to the root's "scripted_host.log" and exits 0; when its
// starter has let it go already as it starts, it exits 0 at once and does nothing else, and with a
// lock descriptor it cannot use it prints "fail -1" and exits 2. Its starter is still inside the
// session manager's release call while a released host ends. A command only a host runs:
//   waitfor <file>                       waits until the root's <file> exists, at most
//                                        the helper's guard                          -> ok
#include "include/qvtavrelRemote.h"
#include "interface/qvTavrelEP_concurrent_processor.h"
#include "platform/standins/qvKRSessionMgrAPI/host_lifetime.h"
#include "platform/standins/qvKRSessionMgrAPI/qvsim_qvKRSessionMgrAPI.h"
#include "platform/win32/win32.h"
#include "qvtavrelRemote/common/ServerNames.h"
#include "tests/qvtavrelRemote/helper_words.h"
#include "tests/qvtavrelRemote/session_table_lock.h"
#include "tests/support/eventually.h"
#include "tests/support/forked_child.h"
#include "tests/support/guard.h"
#include "tests/support/no_pidfds.h"
#include "tests/support/pid_namespace.h"
#include "tests/support/qvtest.h"
#include "transport/TConcurrentPipeServer.h"
#include "transport/TPipeAccessControl.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qvTavrelThriftInterface;
using qvtest::hexCode;

namespace {

// Writes `text` as the whole of the file at `path`, which a reader finds either as it was or whole
// (written aside first, then renamed into place).
void writeWhole(const std::string& path, const std::string& text) {
    std::ofstream(path + ".partial") << text;
    std::filesystem::rename(path + ".partial", path);
}

class ScriptedHandler : public qvTavrelEPNull {
public:
    void pingServer() override { record("pingServer", "", nullptr); }
    void registerClientSession(RetRegisterClientSession& r, const std::string& devGUID, const int32_t processID) override {
        record("registerClientSession", "\"" + devGUID + "\"," + std::to_string(processID), &r.status);
        r.clientID = 7;
        r.stolenClientID = 0;
    }
    void unregisterClientSession(RetStatus& r, const int32_t clientID) override {
        record("unregisterClientSession", std::to_string(clientID), &r);
    }
    void requestPrivilege(RetStatus& r, const int32_t vi, const int32_t level) override {
        record("requestPrivilege", std::to_string(vi) + "," + std::to_string(level), &r);
    }
    void configureVoltageLevel(RetStatus& r, const Nulls_qvTavrel_ConfigureVoltageLevel& nulls, const int32_t vi,
                               const std::string& channelName, const double level) override {
        std::ostringstream args;
        args << nulls.channelName << "," << vi << ",\"" << channelName << "\"," << level;
        record("configureVoltageLevel", args.str(), &r);
    }
    void configureOutputEnabled(RetStatus& r, const Nulls_qvTavrel_ConfigureOutputEnabled& nulls, const int32_t vi,
                                const std::string& channelName, const int16_t enabled) override {
        std::ostringstream args;
        args << nulls.channelName << "," << vi << ",\"" << channelName << "\"," << enabled;
        record("configureOutputEnabled", args.str(), &r);
    }
    void measure(Ret_qvTavrel_Measure& r, const Nulls_qvTavrel_Measure& nulls, const int32_t vi,
                 const std::string& channelName, const int32_t measurementType) override {
        std::ostringstream args;
        args << nulls.channelName << nulls.measurement << "," << vi << ",\"" << channelName << "\","
             << measurementType;
        record("measure", args.str(), &r.status);
        std::lock_guard<std::mutex> lock(mutex_);
        r.measurement = measurement_;
    }
    void setSequence(RetStatus& r, const Nulls_qvTavrel_SetSequence& nulls, const int32_t vi,
                     const std::string& channelName, const std::vector<double>& values,
                     const std::vector<double>& sourceDelays, const int32_t size) override {
        std::ostringstream args;
        args << nulls.channelName << nulls.values << nulls.sourceDelays << "," << vi << ",\"" << channelName << "\","
             << list(values) << "," << list(sourceDelays) << "," << size;
        record("setSequence", args.str(), &r);
    }
    void createAdvancedSequence(RetStatus& r, const Nulls_qvTavrel_CreateAdvancedSequence& nulls, const int32_t vi,
                                const std::string& sequenceName, const int32_t attributeIDCount,
                                const std::vector<int32_t>& attributeIDs, const int16_t setAsActiveSequence) override {
        std::ostringstream args;
        args << nulls.sequenceName << nulls.attributeIDs << "," << vi << ",\"" << sequenceName << "\","
             << attributeIDCount << "," << list(attributeIDs) << "," << setAsActiveSequence;
        record("createAdvancedSequence", args.str(), &r);
    }
    void getLastRetrievedMeasurement(Ret_qvTavrel_GetLastRetrievedMeasurement& r,
                                     const Nulls_qvTavrel_GetLastRetrievedMeasurement& nulls, const int32_t vi,
                                     const std::string& channelName, const std::vector<int8_t>& reserved) override {
        std::ostringstream args;
        args << nulls.channelName << nulls.voltageMeasurements << nulls.currentMeasurements << nulls.inCompliance
             << nulls.changeCounter << nulls.outputFunction << nulls.reserved << "," << vi << ",\"" << channelName
             << "\"," << list(std::vector<int>(reserved.begin(), reserved.end()));
        record("getLastRetrievedMeasurement", args.str(), &r.status);
    }

    void setReply(const std::string& method, int32_t code, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[method] = {code, text};
    }
    void setDelay(const std::string& method, int ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        delays_[method] = ms;
    }
    void setHangup(const std::string& method) {
        std::lock_guard<std::mutex> lock(mutex_);
        hangups_.insert(method);
    }
    void setMeasurement(double value) {
        std::lock_guard<std::mutex> lock(mutex_);
        measurement_ = value;
    }
    std::string log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    // An entry of the log that is no call.
    void note(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_ += (log_.empty() ? "" : ";") + entry;
    }

private:
    // A list as "[a b c]".
    template <class T>
    static std::string list(const std::vector<T>& elements) {
        std::ostringstream text;
        text << "[";
        for (std::size_t i = 0; i < elements.size(); ++i) {
            text << (i == 0 ? "" : " ") << elements[i];
        }
        text << "]";
        return text.str();
    }

    void record(const std::string& method, const std::string& args, RetStatus* status) {
        int delay = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (hangups_.count(method) != 0) {
                std::_Exit(0);  // no answer: the caller's connection ends with the process
            }
            log_ += (log_.empty() ? "" : ";") + method + "(" + args + ")";
            const auto reply = replies_.find(method);
            if (status != nullptr && reply != replies_.end()) {
                status->code = reply->second.first;
                status->localizedTextDescription = reply->second.second;
            }
            const auto d = delays_.find(method);
            delay = d != delays_.end() ? d->second : 0;
        }
        if (delay > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
    }

    std::mutex mutex_;
    std::string log_;
    std::map<std::string, std::pair<int32_t, std::string>> replies_;
    std::map<std::string, int> delays_;
    std::set<std::string> hangups_;
    double measurement_ = 0;
};

// The commands of both roles, on one scripted handler.
class Script {
public:
    ~Script() {
        if (server_) {
            server_->stop();
            server_->join();
        }
    }
    std::string log() { return handler_->log(); }
    // At the end of a host's input: the state of the session table's lock, when asked for.
    void checkTableIfAsked() {
        if (checkTable_) {
            handler_->note("sessionTable(" + qvtest::sessionTableLock() + ")");
        }
    }
    std::string run(const std::string& line) {
        if (line == "took") {
            return "ok " + std::to_string(tookMs_);
        }
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = runCommand(line);
        tookMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        return answer;
    }

private:
    std::string runCommand(const std::string& line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string answer = "ok";
        if (cmd == "serve") {
            std::string name;
            in >> name;
            auto transport = std::make_shared<qvtransport::TPipeServer>(name);
            transport->setPermissionManager(&permissions_);
            auto processors = std::make_shared<qvTavrelEPConcurrentProcessorFactory>(
                std::make_shared<qvTavrelEPIfSingletonFactory>(handler_));
            server_ = std::make_shared<qvtransport::TConcurrentPipeServer>(
                transport, 3, qvtransport::TConcurrentPipeServer::kDefaultFrameLimit, processors,
                qvtransport::serverProtocolFactory());
            server_->serve();
        } else if (cmd == "reply") {
            std::string method;
            int64_t code = 0;
            in >> method >> code;
            std::string text;
            std::getline(in >> std::ws, text);
            handler_->setReply(method, static_cast<int32_t>(code), text);
        } else if (cmd == "measurement") {
            double value = 0;
            in >> value;
            handler_->setMeasurement(value);
        } else if (cmd == "delay") {
            std::string method;
            int ms = 0;
            in >> method >> ms;
            handler_->setDelay(method, ms);
        } else if (cmd == "hangup") {
            std::string method;
            in >> method;
            handler_->setHangup(method);
        } else if (cmd == "log") {
            answer = "ok " + handler_->log();
        } else if (cmd == "open") {
            answer = qvtest::openSession(in);
        } else if (cmd == "closefunction") {
            qvTavrelRemote_SetCloseFunctionPointer(qvtest::closeAndNote);
        } else if (cmd == "closedby") {
            answer = "ok " + qvtest::closedSessions();
        } else if (cmd == "close") {
            ViSession vi = 0;
            in >> vi;
            answer = "ok " + hexCode(qvTavrelRemote_close(vi));
        } else if (cmd == "privilege") {
            ViSession vi = 0;
            ViInt32 level = 0;
            in >> vi >> level;
            answer = "ok " + hexCode(qvTavrelRemote_RequestPrivilege(vi, level));
        } else if (cmd == "hosts") {
            answer = "ok " + hostProcessIds();
        } else if (cmd == "endedhosts") {
            answer = "ok " + endedHosts();
        } else if (cmd == "worker") {
            answer = "ok " + std::to_string(qvtest::forkSleepingChild(60));
        } else if (cmd == "forkpipes") {
            answer = forkPipes();
        } else if (cmd == "readytimeout") {
            int32_t ms = 0;
            in >> ms;
            const auto setReadyTimeout = sessionManagerControl<decltype(&qvsim_setReadyTimeout)>("qvsim_setReadyTimeout");
            answer = setReadyTimeout != nullptr ? (setReadyTimeout(ms), "ok") : "err no session manager";
        } else if (cmd == "forkonstart") {
            const auto setHook = sessionManagerControl<decltype(&qvsim_setAfterHostStart)>("qvsim_setAfterHostStart");
            answer = setHook != nullptr ? (setHook(forkOnHostStart), "ok") : "err no session manager";
        } else if (cmd == "exit") {
            int status = 0;
            in >> status;
            std::fflush(stdout);
            std::_Exit(status);
        } else if (cmd == "ignorechildren") {
            answer = std::signal(SIGCHLD, SIG_IGN) != SIG_ERR ? "ok" : "err signal";
        } else if (cmd == "nopidfds") {
            answer = qvtest::refusePidfds() ? "ok" : "err no filter";
        } else if (cmd == "waitfor") {
            std::string file;
            in >> file;
            const bool there = qvtest::eventually(
                [&] { return std::filesystem::exists(qvtest::root() + "/" + file); }, qvtest::kHelperGuard);
            answer = there ? "ok" : "err not there";
        } else if (cmd == "checktable") {
            checkTable_ = true;
        } else if (cmd == "exec") {
            answer = execAgain();
        } else {
            answer = "err unknown command";
        }
        return answer;
    }

    // Replaces this process with a new run of this program, which answers "ok" first; returns
    // only when exec failed, with the reason.
    static std::string execAgain() {
        std::cout.flush();
        char self[] = "/proc/self/exe";
        char execd[] = "execd";
        char* args[] = {self, execd, nullptr};
        ::execv(self, args);
        return std::string("err exec ") + std::strerror(errno);
    }
    // A control function of the session-manager module, the one the library loads; null when the
    // module cannot be loaded.
    template <class F>
    static F sessionManagerControl(const char* name) {
        return reinterpret_cast<F>(GetProcAddress(LoadLibraryA("qvKRSessionMgrAPI.dll"), name));
    }
    static std::string hostProcessIds() {
        const auto ids = sessionManagerControl<decltype(&qvsim_hostProcessIds)>("qvsim_hostProcessIds");
        if (ids == nullptr) {
            return "";
        }
        int32_t pids[16];
        const int32_t n = ids(pids, 16);
        std::string text;
        for (int32_t i = 0; i < n && i < 16; ++i) {
            text += (text.empty() ? "" : ",") + std::to_string(pids[i]);
        }
        return text;
    }
    static void forkOnHostStart() {
        static std::mutex mutex;
        static std::string pids;  // one per line
        const pid_t child = qvtest::forkSleepingChild(60);
        std::lock_guard<std::mutex> lock(mutex);
        pids += std::to_string(child) + "\n";
        writeWhole(qvtest::root() + "/start_forks", pids);
    }
    // A child forked after this process made 8 pipes finds every one of their descriptors open.
    static std::string forkPipes() {
        int ends[16];
        for (int i = 0; i < 16; i += 2) {
            if (::pipe(ends + i) != 0) {
                return "err pipe";
            }
        }
        const std::string wrong = qvtest::verdictOfForkedChild(
            [&ends](char* out, size_t size) {
                int closed = 0;
                for (int fd : ends) {
                    if (::fcntl(fd, F_GETFD) == -1) {
                        const size_t used = std::strlen(out);
                        std::snprintf(out + used, size - used, "%s%d", closed++ == 0 ? "closed " : ",", fd);
                    }
                }
                if (closed > 0) {
                    const size_t used = std::strlen(out);
                    std::snprintf(out + used, size - used, " (%d of 16)", closed);
                }
            },
            qvtest::kHelperGuard);
        for (int fd : ends) {
            ::close(fd);
        }
        return wrong.empty() ? "ok" : "child " + wrong;
    }
    static std::string endedHosts() {
        const auto ends = sessionManagerControl<decltype(&qvsim_endedHosts)>("qvsim_endedHosts");
        if (ends == nullptr) {
            return "";
        }
        char text[1024] = {};
        ends(text, sizeof text);
        std::string list = text;
        if (!list.empty() && list.back() == '\n') {
            list.pop_back();
        }
        for (char& c : list) {
            c = c == '\n' ? ',' : c;
        }
        return list;
    }

    std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
    qvtransport::TSameUserPermissionManager permissions_;
    std::shared_ptr<qvtransport::TConcurrentPipeServer> server_;
    bool checkTable_ = false;
    long long tookMs_ = 0;
};

int runAsSessionHost(const std::string& resource, const std::string& channels, const char* lock) {
    qvsessionhost::StarterWatch starter(lock);
    if (starter.starterGone()) {
        return 0;
    }
    if (!starter.watching()) {
        std::cout << "fail -1" << std::endl;
        return 2;
    }
    writeWhole(qvtest::root() + "/scripted_host.pid", std::to_string(::getpid()) + "\n");
    Script script;
    std::ifstream commands(qvtest::root() + "/scripted_host.txt");
    std::string line;
    while (std::getline(commands, line)) {
        script.run(line);
    }
    script.run("serve " + qvtavrelremote::makeServerName(qvtavrelremote::kServerNamePrefix, resource, channels));
    std::cout << "ready" << std::endl;
    starter.waitForTheEnd();
    script.checkTableIfAsked();
    std::ofstream(qvtest::root() + "/scripted_host.log") << script.log() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5) {
        return runAsSessionHost(argv[1], argv[2], argv[4]);
    }
    if (argc == 2 && std::strcmp(argv[1], "pidnamespace") == 0) {
        const std::string refused = qvtest::becomeProcessOneOfANewPidNamespace(true);
        std::cout << (refused.empty() ? "ok " + std::to_string(::getpid()) : "err " + refused) << std::endl;
        if (!refused.empty()) {
            return 1;
        }
    }
    if (argc == 2 && std::strcmp(argv[1], "execd") == 0) {
        std::cout << "ok" << std::endl;  // the answer to "exec"
    }
    Script script;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cout << script.run(line) << std::endl;
    }
    return 0;
}

// Its children (qvtest::verdictOfForkedChild) end through exit() while the library's threads of this
// process allocate: AddressSanitizer keeps two frames of each allocation's and free's stack here
// (cmake/sanitizer_options.c); the leak check stays on.
extern "C" const int qv_asan_forks_exiting_children = 1;
