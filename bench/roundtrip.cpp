// Round trip of one small call (configureVoltageLevel) with 1 and with 5 client processes,
// through the system's concurrent server over named pipes and through stock Thrift's
// TThreadedServer over an AF_UNIX socket (framed transport, binary protocol). Every client is the
// same code in both cases: one process, one thread, the concurrent client over a framed
// transport, 60 s read and write time-outs, one call after the other. So the numbers compare the
// servers and their transports. Every case runs on all processors and pinned to two.
//
//   qvbench_roundtrip [seconds] [pipe|unix|all|entry] [runs] [clients] [all|2|both]
//       runs every case `runs` times (default 2 s, all, 1, 1 and 5 clients, both), the two
//       servers alternately within each round so that drift of the machine hits both alike, and
//       prints for each the medians of: the calls per second in all, the round trip one client
//       sees, per call the context switches and the CPU time of the server and the clients
//       together, and the calls of the slowest client over those of the fastest; then the ratios
//       of the two servers. `clients` runs that one count of client processes alone; the last
//       argument runs on all processors, pinned to two (server and clients), or both.
//   qvbench_roundtrip client pipe|unix <name> <seconds>   a client process (started by the above)
//
// Before the round trips (unless only one server is asked for) it times the entry into the
// library: two cheap exports on no session, qvTavrelRemote_ClearError(0) and
// qvTavrelRemote_GetError(0) without a buffer (the IVI engine's stand-in installed in the root),
// which do little but what every export does first. The two alternate in rounds of 200 000 calls,
// `runs` rounds but at least 5; it prints the median and range of ns per call.
#include "include/qvtavrelRemote.h"
#include "interface/qvTavrelEP.h"
#include "interface/qvTavrelEP_concurrent_processor.h"
#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"
#include "transport/TConcurrentPipeServer.h"
#include "transport/TPipe.h"
#include "platform/win32/layer/root.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

extern char** environ;

using namespace qvTavrelThriftInterface;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TTransport;

namespace {

constexpr int kTimeoutMs = 60000;

class BenchHandler : public qvTavrelEPNull {
public:
    void configureVoltageLevel(RetStatus& _return, const Nulls_qvTavrel_ConfigureVoltageLevel&, const int32_t vi,
                               const std::string&, const double) override {
        _return.code = vi == 0 ? 0 : 1;
    }
};

// What getrusage counts for the calling process: context switches (voluntary: the process's
// threads went to sleep; involuntary: the scheduler took the processor away) and CPU time.
struct Usage {
    long voluntary = 0;
    long involuntary = 0;
    double cpuMicros = 0;

    static Usage now() {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        Usage u;
        u.voluntary = r.ru_nvcsw;
        u.involuntary = r.ru_nivcsw;
        u.cpuMicros = (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
        return u;
    }
    long switches() const {
        return voluntary + involuntary;
    }
    Usage operator-(const Usage& o) const {
        Usage u;
        u.voluntary = voluntary - o.voluntary;
        u.involuntary = involuntary - o.involuntary;
        u.cpuMicros = cpuMicros - o.cpuMicros;
        return u;
    }
};

// Calls `visit` with the id of each thread of this process; false when they cannot be listed.
template <class Visit>
bool forEachThread(Visit visit) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    while (dirent* e = readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid > 0) {
            visit(tid);
        }
    }
    closedir(tasks);
    return true;
}

// The voluntary context switches of each thread of this process by its role: how often each
// kind of thread went to sleep. The layer's threads name themselves ("qvpipe reactor",
// "qvpipe submit", "qvio group"); the main thread of the benchmark only waits for the clients.
struct ThreadSleeps {
    std::map<pid_t, std::pair<std::string, long>> threads;  // tid -> (name, voluntary switches)

    static ThreadSleeps now() {
        ThreadSleeps t;
        forEachThread([&t](pid_t tid) {
            const std::string dir = "/proc/self/task/" + std::to_string(tid);
            std::ifstream comm(dir + "/comm");
            std::string name;
            std::getline(comm, name);
            std::ifstream status(dir + "/status");
            std::string line;
            long voluntary = 0;
            while (std::getline(status, line)) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                    voluntary = std::atol(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
                }
            }
            t.threads[tid] = {tid == getpid() ? "main" : name, voluntary};
        });
        return t;
    }
    // Sleeps per role between `before` and now; threads that started meanwhile count as
    // "(new) <role>" (threads that ended meanwhile are not seen).
    std::map<std::string, long> since(const ThreadSleeps& before) const {
        std::map<std::string, long> roles;
        for (const auto& [tid, entry] : threads) {
            auto it = before.threads.find(tid);
            if (it != before.threads.end()) {
                roles[entry.first] += entry.second - it->second.second;
            } else {
                roles["(new) " + entry.first] += entry.second;
            }
        }
        return roles;
    }
};

// A client process: connects, reads "go", calls for `seconds`, prints
// "<calls> <microseconds> <voluntary switches> <involuntary switches> <CPU microseconds>".
int client(const std::string& kind, const std::string& name, double seconds) {
    std::shared_ptr<TTransport> raw;
    if (kind == "pipe") {
        auto pipe = std::make_shared<qvtransport::TPipe>(name);
        pipe->open();
        pipe->setReadTimeout(kTimeoutMs);
        pipe->setWriteTimeout(kTimeoutMs);
        raw = pipe;
    } else {
        auto socket = std::make_shared<apache::thrift::transport::TSocket>(name);
        socket->setRecvTimeout(kTimeoutMs);
        socket->setSendTimeout(kTimeoutMs);
        socket->open();
        raw = socket;
    }
    auto framed = std::make_shared<TFramedTransport>(raw, nQVKRRemote100::thriftConfiguration());
    qvTavrelEPConcurrentClient client(std::make_shared<TBinaryProtocol>(framed));
    Nulls_qvTavrel_ConfigureVoltageLevel nulls;
    RetStatus status;
    for (int i = 0; i < 200; ++i) {
        client.configureVoltageLevel(status, nulls, 0, "0", 1.5);
    }
    std::cout << "ready" << std::endl;
    std::string line;
    if (!std::getline(std::cin, line) || line != "go") {
        return 1;
    }
    long calls = 0;
    const Usage before = Usage::now();
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 50; ++i) {
            client.configureVoltageLevel(status, nulls, 0, "0", 1.5);
        }
        calls += 50;
    }
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const Usage used = Usage::now() - before;
    std::cout << calls << " " << micros.count() << " " << used.voluntary << " " << used.involuntary << " "
              << used.cpuMicros << std::endl;
    return status.code;
}

struct Child {
    pid_t pid;
    FILE* in;
    FILE* out;
};

Child spawnClient(const std::string& kind, const std::string& name, double seconds) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::string secondsText = std::to_string(seconds);
    std::vector<std::string> args = {"/proc/self/exe", "client", kind, name, secondsText};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    pid_t pid;
    if (posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    return Child{pid, fdopen(toChild[1], "w"), fdopen(fromChild[0], "r")};
}

std::string readLine(FILE* f) {
    char buffer[256];
    if (!std::fgets(buffer, sizeof buffer, f)) {
        return "";
    }
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// The platform root this process made below /tmp (empty when it was given one); removed with
// its content when the process exits, also through std::exit.
char ownRoot[64];

void removeOwnRoot() {
    if (ownRoot[0] != '\0') {
        std::error_code ignored;
        std::filesystem::remove_all(ownRoot, ignored);
    }
}

// One measured run.
struct Result {
    double callsPerSecond = 0;    // of all clients together
    double roundTripMicros = 0;   // the mean time of one call as one client sees it
    double switchesPerCall = 0;   // server and clients together
    double cpuMicrosPerCall = 0;  // server and clients together
    double spread = 1;            // calls of the slowest client / calls of the fastest
    // Per call: where the context switches and the CPU time were spent.
    double serverVoluntary = 0;
    double serverInvoluntary = 0;
    double clientVoluntary = 0;
    double clientInvoluntary = 0;
    double serverCpuMicros = 0;
    double clientCpuMicros = 0;
    std::map<std::string, double> serverSleeps;  // voluntary switches per call by thread role
};

// Sets the processors of every thread of this process (threads and client processes started
// later inherit them from the thread that starts them).
void setProcessors(const cpu_set_t& set) {
    if (!forEachThread([&set](pid_t tid) { sched_setaffinity(tid, sizeof set, &set); })) {
        sched_setaffinity(0, sizeof set, &set);
    }
}

// The processors this process started with, and the first two of them.
struct Processors {
    cpu_set_t all;
    cpu_set_t two;
    Processors() {
        CPU_ZERO(&all);
        CPU_ZERO(&two);
        sched_getaffinity(0, sizeof all, &all);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
    }
};

// Runs `clients` client processes against a served name. The server's usage is that of this
// process while the clients call (the waiting main thread adds a handful of switches).
Result measure(const std::string& kind, const std::string& name, int clients, double seconds) {
    std::vector<Child> children;
    for (int i = 0; i < clients; ++i) {
        children.push_back(spawnClient(kind, name, seconds));
    }
    for (auto& c : children) {
        if (readLine(c.out) != "ready") {
            std::cerr << "a client did not start" << std::endl;
            std::exit(2);
        }
    }
    const Usage before = Usage::now();
    const ThreadSleeps threadsBefore = ThreadSleeps::now();
    for (auto& c : children) {
        std::fputs("go\n", c.in);
        std::fflush(c.in);
    }
    Result result;
    long totalCalls = 0, voluntary = 0, involuntary = 0, fewest = 0, most = 0;
    double cpu = 0, busyMicros = 0;
    for (auto& c : children) {
        long calls = 0, micros = 1, clientVoluntary = 0, clientInvoluntary = 0;
        double clientCpu = 0;
        if (std::sscanf(readLine(c.out).c_str(), "%ld %ld %ld %ld %lf", &calls, &micros, &clientVoluntary,
                        &clientInvoluntary, &clientCpu) != 5) {
            std::cerr << "a client failed" << std::endl;
            std::exit(2);
        }
        result.callsPerSecond += calls * 1e6 / double(micros);
        fewest = totalCalls == 0 ? calls : std::min(fewest, calls);
        most = std::max(most, calls);
        totalCalls += calls;
        busyMicros += micros;
        voluntary += clientVoluntary;
        involuntary += clientInvoluntary;
        cpu += clientCpu;
    }
    const Usage server = Usage::now() - before;
    const auto sleeps = ThreadSleeps::now().since(threadsBefore);
    for (auto& c : children) {
        std::fclose(c.in);
        std::fclose(c.out);
        int status = 0;
        waitpid(c.pid, &status, 0);
    }
    totalCalls = std::max(totalCalls, 1L);
    result.roundTripMicros = busyMicros / double(totalCalls);
    const double perCall = 1.0 / double(totalCalls);
    result.switchesPerCall = double(voluntary + involuntary + server.switches()) * perCall;
    result.cpuMicrosPerCall = (cpu + server.cpuMicros) * perCall;
    result.serverVoluntary = double(server.voluntary) * perCall;
    result.serverInvoluntary = double(server.involuntary) * perCall;
    result.clientVoluntary = double(voluntary) * perCall;
    result.clientInvoluntary = double(involuntary) * perCall;
    result.serverCpuMicros = server.cpuMicros * perCall;
    result.clientCpuMicros = cpu * perCall;
    for (const auto& [role, count] : sleeps) {
        result.serverSleeps[role] = double(count) * perCall;
    }
    result.spread = most > 0 ? double(fewest) / double(most) : 0;
    return result;
}

Result concurrentServer(int clients, double seconds) {
    std::string name = "qvbench_" + std::to_string(getpid()) + "_" + std::to_string(clients);
    auto transport = std::make_shared<qvtransport::TPipeServer>(name);
    auto handlerFactory = std::make_shared<qvTavrelEPIfSingletonFactory>(std::make_shared<BenchHandler>());
    auto server = std::make_shared<qvtransport::TConcurrentPipeServer>(
        transport, qvtransport::TConcurrentPipeServer::kDefaultThreadsPerGroup,
        qvtransport::TConcurrentPipeServer::kDefaultFrameLimit,
        std::make_shared<qvTavrelEPConcurrentProcessorFactory>(handlerFactory), qvtransport::serverProtocolFactory());
    server->serve();
    Result result = measure("pipe", name, clients, seconds);
    server->stop();
    server->join();
    return result;
}

Result threadedServer(int clients, double seconds) {
    std::string path = "/tmp/qvbench_" + std::to_string(getpid()) + "_" + std::to_string(clients) + ".sock";
    unlink(path.c_str());
    auto processor = std::make_shared<qvTavrelEPProcessor>(std::make_shared<BenchHandler>());
    auto server = std::make_shared<apache::thrift::server::TThreadedServer>(
        processor, std::make_shared<apache::thrift::transport::TServerSocket>(path),
        std::make_shared<apache::thrift::transport::TFramedTransportFactory>(),
        std::make_shared<TBinaryProtocolFactory>());
    std::thread serving([&] { server->serve(); });
    // serve() listens before it accepts; wait until the socket exists.
    for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Result result = measure("unix", path, clients, seconds);
    server->stop();
    serving.join();
    unlink(path.c_str());
    return result;
}

// The median of one column over the runs.
double median(const std::vector<Result>& runs, double Result::*column) {
    std::vector<double> values;
    for (const Result& r : runs) {
        values.push_back(r.*column);
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Prints one server's line of a case: the medians of its runs and the range of calls/s.
void printRow(const std::string& label, const std::vector<Result>& runs) {
    std::vector<double> rates;
    for (const Result& r : runs) {
        rates.push_back(r.callsPerSecond);
    }
    std::sort(rates.begin(), rates.end());
    char range[64] = "";
    if (runs.size() > 1) {
        std::snprintf(range, sizeof range, "%.0f-%.0f", rates.front(), rates.back());
    }
    std::printf("%-44s %9.0f %15s %8.1f %8.1f %8.1f %7.2f\n", label.c_str(), median(runs, &Result::callsPerSecond),
                range, median(runs, &Result::roundTripMicros), median(runs, &Result::switchesPerCall),
                median(runs, &Result::cpuMicrosPerCall), median(runs, &Result::spread));
    std::fflush(stdout);
}

// Prints one server's line of the per-call detail: the medians of where the context switches
// and the CPU time went, and the server threads' sleeps by role.
void printDetailRow(const std::string& label, const std::vector<Result>& runs) {
    std::map<std::string, std::vector<double>> roles;
    for (const Result& r : runs) {
        for (const auto& entry : r.serverSleeps) {
            roles[entry.first];
        }
    }
    for (const Result& r : runs) {
        for (auto& [role, values] : roles) {
            auto it = r.serverSleeps.find(role);
            values.push_back(it == r.serverSleeps.end() ? 0 : it->second);
        }
    }
    std::string sleeps;
    for (auto& [role, values] : roles) {
        std::sort(values.begin(), values.end());
        const double m = values[values.size() / 2];
        if (m >= 0.01) {
            char item[64];
            std::snprintf(item, sizeof item, "%s%s %.2f", sleeps.empty() ? "" : ", ", role.c_str(), m);
            sleeps += item;
        }
    }
    std::printf("%-44s %7.2f %7.2f %7.2f %7.2f %7.1f %7.1f  %s\n", label.c_str(),
                median(runs, &Result::serverVoluntary), median(runs, &Result::serverInvoluntary),
                median(runs, &Result::clientVoluntary), median(runs, &Result::clientInvoluntary),
                median(runs, &Result::serverCpuMicros), median(runs, &Result::clientCpuMicros), sleeps.c_str());
    std::fflush(stdout);
}

// The ns per call of `calls` calls of `call`.
template <class Call>
double nanosPerCall(Call&& call, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        call();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
}

// Times the entry into the library (see the top). False when the engine cannot be installed.
bool timeEntry(int runs) {
    std::error_code error;
    std::filesystem::create_directories(qvplatform::systemDir(), error);
    std::filesystem::copy_file(std::string(QV_STANDIN_DIR) + "/libqvivi.so", qvplatform::systemDir() + "/libqvivi.so",
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error || qvTavrelRemote_ClearError(0) != 0) {
        std::printf("entry: the IVI engine's stand-in could not be installed (%s)\n", error.message().c_str());
        return false;
    }
    constexpr int kCalls = 200000;
    struct Export {
        const char* name;
        double (*time)(int);
        std::vector<double> nanos;
    };
    Export exports[] = {
        {"qvTavrelRemote_ClearError(0)",
         [](int calls) { return nanosPerCall([] { qvTavrelRemote_ClearError(0); }, calls); },
         {}},
        {"qvTavrelRemote_GetError(0, &code, 0, NULL)",
         [](int calls) {
             return nanosPerCall(
                 [] {
                     ViStatus code = 0;
                     qvTavrelRemote_GetError(0, &code, 0, nullptr);
                 },
                 calls);
         },
         {}},
    };
    for (Export& e : exports) {
        e.time(kCalls / 10);  // warm-up
    }
    const int rounds = std::max(5, runs);
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            Export& e = exports[(turn + round) % 2];
            e.nanos.push_back(e.time(kCalls));
        }
    }
    std::printf("entry into the library, %d rounds of %d calls, the two alternating:\n", rounds, kCalls);
    for (Export& e : exports) {
        std::sort(e.nanos.begin(), e.nanos.end());
        std::printf("  %-44s %8.1f ns/call (%.1f-%.1f)\n", e.name, e.nanos[e.nanos.size() / 2], e.nanos.front(),
                    e.nanos.back());
    }
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

struct Case {
    int clients;
    bool pinned;
    std::vector<Result> pipe;
    std::vector<Result> unix;
    std::string label() const {
        return std::to_string(clients) + (clients == 1 ? " client, " : " clients, ") + (pinned ? "2 cpus" : "all cpus");
    }
};

}  // namespace

int main(int argc, char** argv) {
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
    if (argc == 5 && std::string(argv[1]) == "client") {
        try {
            return client(argv[2], argv[3], std::atof(argv[4]));
        } catch (const std::exception& e) {
            std::cerr << "client: " << e.what() << std::endl;
            return 1;
        }
    }
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    std::string only = argc > 2 ? argv[2] : "all";
    int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    const std::string cpus = argc > 5 ? argv[5] : "both";
    if (getenv("QVPLATFORM_ROOT") == nullptr) {
        char root[] = "/tmp/qvbench_root_XXXXXX";
        if (mkdtemp(root) == nullptr) {
            std::perror("mkdtemp");
            return 2;
        }
        std::snprintf(ownRoot, sizeof ownRoot, "%s", root);
        std::atexit(removeOwnRoot);
        setenv("QVPLATFORM_ROOT", root, 1);
    }
    if (only == "all" || only == "entry") {
        if (!timeEntry(runs)) {
            return 2;
        }
        if (only == "entry") {
            return 0;
        }
    }
    std::vector<Case> cases;
    std::vector<int> counts = {1, 5};
    if (argc > 4) {
        counts = {std::max(1, std::atoi(argv[4]))};
    }
    for (bool pinned : {false, true}) {
        if ((pinned && cpus == "all") || (!pinned && cpus == "2")) {
            continue;
        }
        for (int clients : counts) {
            cases.push_back(Case{clients, pinned, {}, {}});
        }
    }
    const Processors processors;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("round trip of configureVoltageLevel, %.1f s per case, medians of %d run(s); %ld CPUs, load %.1f\n",
                seconds, runs, sysconf(_SC_NPROCESSORS_ONLN), load[0]);
    // Rounds: every case once per round, the two servers one after the other, the first of them
    // changing from round to round.
    for (int round = 0; round < runs; ++round) {
        for (Case& c : cases) {
            setProcessors(c.pinned ? processors.two : processors.all);
            for (int turn = 0; turn < 2; ++turn) {
                const bool pipeTurn = (turn == 0) == (round % 2 == 0);
                if (pipeTurn && only != "unix") {
                    c.pipe.push_back(concurrentServer(c.clients, seconds));
                } else if (!pipeTurn && only != "pipe") {
                    c.unix.push_back(threadedServer(c.clients, seconds));
                }
            }
            setProcessors(processors.all);
        }
    }
    getloadavg(load, 3);
    std::printf("load at the end %.1f\n", load[0]);
    std::printf("%-44s %9s %15s %8s %8s %8s %7s\n", "case", "calls/s", "range", "us/call", "cs/call", "cpu us",
                "spread");
    // One line per case and server that ran.
    auto printRows = [&cases](void (*print)(const std::string&, const std::vector<Result>&)) {
        for (const Case& c : cases) {
            if (!c.pipe.empty()) {
                print("concurrent server, pipe, " + c.label(), c.pipe);
            }
            if (!c.unix.empty()) {
                print("TThreadedServer, AF_UNIX, " + c.label(), c.unix);
            }
        }
    };
    printRows(printRow);
    std::printf("us/call: one client's mean round trip; cs/call, cpu us: context switches and CPU time per call,\n"
                "server and clients together; spread: calls of the slowest client / calls of the fastest\n");
    std::printf("\n%-44s %7s %7s %7s %7s %7s %7s  %s\n", "per call (medians)", "srv vcs", "srv ics", "cli vcs",
                "cli ics", "srv cpu", "cli cpu", "server sleeps by thread");
    printRows(printDetailRow);
    std::printf("vcs, ics: voluntary (the thread slept) and involuntary context switches of the server process and\n"
                "of the clients; cpu: CPU us; sleeps by thread: voluntary switches of the server's threads by name\n"
                "(\"(new)\": threads that started during the run; threads that ended during it are not seen)\n");
    if (only != "all") {
        return 0;
    }
    for (const Case& c : cases) {
        std::printf("ratio pipe/stock, %-22s calls/s %.2f, cpu per call %.2f\n", (c.label() + ":").c_str(),
                    median(c.pipe, &Result::callsPerSecond) / median(c.unix, &Result::callsPerSecond),
                    median(c.pipe, &Result::cpuMicrosPerCall) / median(c.unix, &Result::cpuMicrosPerCall));
    }
    return 0;
}
