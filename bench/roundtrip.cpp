// Round trip of one small call (configureVoltageLevel) with 1 and with 5 client processes,
// through the system's concurrent server over named pipes and through stock Thrift's
// TThreadedServer over an AF_UNIX socket (framed transport, binary protocol). Every client is the
// same code in both cases: one process, one thread, the concurrent client over a framed
// transport, 60 s read and write time-outs, one call after the other. So the numbers compare the
// servers and their transports.
//
//   qvbench_roundtrip [seconds] [pipe|unix|all] [runs] [clients]
//       runs every case `runs` times (default 2 s, all, 1, 1 and 5 clients; `clients` is one
//       count of client processes to run alone) and prints for each the median of the
//       calls per second in all, the round trip one client sees, and per call the context
//       switches and the CPU time of the server and the clients together
//   qvbench_roundtrip client pipe|unix <name> <seconds>   a client process (started by the above)
#include "interface/qvTavrelEP.h"
#include "interface/qvTavrelEP_concurrent_processor.h"
#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"
#include "transport/TConcurrentPipeServer.h"
#include "transport/TPipe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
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

// What getrusage counts for the calling process: context switches and CPU time.
struct Usage {
    long switches = 0;
    double cpuMicros = 0;

    static Usage now() {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        Usage u;
        u.switches = r.ru_nvcsw + r.ru_nivcsw;
        u.cpuMicros = (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
        return u;
    }
    Usage operator-(const Usage& o) const {
        Usage u;
        u.switches = switches - o.switches;
        u.cpuMicros = cpuMicros - o.cpuMicros;
        return u;
    }
};

// A client process: connects, reads "go", calls for `seconds`, prints
// "<calls> <microseconds> <context switches> <CPU microseconds>".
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
    std::cout << calls << " " << micros.count() << " " << used.switches << " " << used.cpuMicros << std::endl;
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
    double callsPerSecond = 0;   // of all clients together
    double roundTripMicros = 0;  // the mean time of one call as one client sees it
    double switchesPerCall = 0;  // server and clients together
    double cpuMicrosPerCall = 0;  // server and clients together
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
    for (auto& c : children) {
        std::fputs("go\n", c.in);
        std::fflush(c.in);
    }
    Result result;
    long totalCalls = 0, switches = 0;
    double cpu = 0, busyMicros = 0;
    for (auto& c : children) {
        long calls = 0, micros = 1, clientSwitches = 0;
        double clientCpu = 0;
        if (std::sscanf(readLine(c.out).c_str(), "%ld %ld %ld %lf", &calls, &micros, &clientSwitches, &clientCpu) !=
            4) {
            std::cerr << "a client failed" << std::endl;
            std::exit(2);
        }
        result.callsPerSecond += calls * 1e6 / double(micros);
        totalCalls += calls;
        busyMicros += micros;
        switches += clientSwitches;
        cpu += clientCpu;
    }
    const Usage server = Usage::now() - before;
    for (auto& c : children) {
        std::fclose(c.in);
        std::fclose(c.out);
        int status = 0;
        waitpid(c.pid, &status, 0);
    }
    totalCalls = std::max(totalCalls, 1L);
    result.roundTripMicros = busyMicros / double(totalCalls);
    result.switchesPerCall = double(switches + server.switches) / double(totalCalls);
    result.cpuMicrosPerCall = (cpu + server.cpuMicros) / double(totalCalls);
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

// Runs one case `runs` times; prints the median run (by calls per second) and the range.
double runCase(const char* label, Result (*server)(int, double), int clients, double seconds, int runs) {
    std::vector<Result> results;
    for (int i = 0; i < runs; ++i) {
        results.push_back(server(clients, seconds));
    }
    std::sort(results.begin(), results.end(),
              [](const Result& a, const Result& b) { return a.callsPerSecond < b.callsPerSecond; });
    const Result& median = results[results.size() / 2];
    char range[64] = "";
    if (runs > 1) {
        std::snprintf(range, sizeof range, "%.0f-%.0f", results.front().callsPerSecond, results.back().callsPerSecond);
    }
    std::printf("%-38s %10.0f %15s %10.1f %9.1f %9.1f\n", label, median.callsPerSecond, range, median.roundTripMicros,
                median.switchesPerCall, median.cpuMicrosPerCall);
    std::fflush(stdout);
    return median.callsPerSecond;
}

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
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("round trip of configureVoltageLevel, %.1f s per case, median of %d run(s); %ld CPUs, load %.1f\n",
                seconds, runs, sysconf(_SC_NPROCESSORS_ONLN), load[0]);
    std::printf("%-38s %10s %15s %10s %9s %9s\n", "case", "calls/s", "range", "us/call", "cs/call", "cpu us");
    if (argc > 4) {
        const int clients = std::max(1, std::atoi(argv[4]));
        const std::string count = std::to_string(clients) + (clients == 1 ? " client" : " clients");
        if (only != "unix") {
            runCase(("concurrent server, pipe, " + count).c_str(), concurrentServer, clients, seconds, runs);
        }
        if (only != "pipe") {
            runCase(("TThreadedServer, AF_UNIX, " + count).c_str(), threadedServer, clients, seconds, runs);
        }
        return 0;
    }
    double pipe1 = 0, pipe5 = 0, unix1 = 0, unix5 = 0;
    if (only != "unix") {
        pipe1 = runCase("concurrent server, pipe, 1 client", concurrentServer, 1, seconds, runs);
        pipe5 = runCase("concurrent server, pipe, 5 clients", concurrentServer, 5, seconds, runs);
    }
    if (only != "pipe") {
        unix1 = runCase("TThreadedServer, AF_UNIX, 1 client", threadedServer, 1, seconds, runs);
        unix5 = runCase("TThreadedServer, AF_UNIX, 5 clients", threadedServer, 5, seconds, runs);
    }
    std::printf("us/call: one client's mean round trip; cs/call, cpu us: context switches and CPU time per call,\n"
                "server and clients together\n");
    if (only != "all") {
        return 0;
    }
    std::printf("ratios: concurrent/threaded 1 client %.2f, 5 clients %.2f; "
                "5/1 clients concurrent %.2f, threaded %.2f\n",
                pipe1 / unix1, pipe5 / unix5, pipe5 / pipe1, unix5 / unix1);
    return 0;
}
