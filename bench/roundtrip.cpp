// Round trip of one small call (configureVoltageLevel) with 1 and with 5 client processes,
// through the system's concurrent server over named pipes and through stock Thrift's
// TThreadedServer over an AF_UNIX socket (framed transport, binary protocol). Both sides use the
// concurrent client, so the numbers compare the servers and their transports.
//
//   qvbench_roundtrip [seconds] [pipe|unix]   runs every case (default 2 s each; only the named
//                                             server's when given) and prints calls per second
//   qvbench_roundtrip client pipe|unix <name> <seconds>   a client process (started by the above)
#include "interface/qvTavrelEP.h"
#include "interface/qvTavrelEP_concurrent_processor.h"
#include "qvKRRemoteCommon/thrifting/ThriftConfiguration.h"
#include "transport/TConcurrentPipeServer.h"
#include "transport/TPipe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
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

class BenchHandler : public qvTavrelEPNull {
public:
    void configureVoltageLevel(RetStatus& _return, const Nulls_qvTavrel_ConfigureVoltageLevel&, const int32_t vi,
                               const std::string&, const double) override {
        _return.code = vi == 0 ? 0 : 1;
    }
};

// A client process: connects, reads "go", calls for `seconds`, prints "<calls> <microseconds>".
int client(const std::string& kind, const std::string& name, double seconds) {
    std::shared_ptr<TTransport> raw;
    if (kind == "pipe") {
        auto pipe = std::make_shared<qvtransport::TPipe>(name);
        pipe->open();
        pipe->setReadTimeout(60000);
        pipe->setWriteTimeout(60000);
        raw = pipe;
    } else {
        raw = std::make_shared<apache::thrift::transport::TSocket>(name);
        raw->open();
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
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 50; ++i) {
            client.configureVoltageLevel(status, nulls, 0, "0", 1.5);
        }
        calls += 50;
    }
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::cout << calls << " " << micros.count() << std::endl;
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

// Runs `clients` client processes against a served name; returns calls per second in all.
double measure(const std::string& kind, const std::string& name, int clients, double seconds) {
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
    for (auto& c : children) {
        std::fputs("go\n", c.in);
        std::fflush(c.in);
    }
    double rate = 0;
    for (auto& c : children) {
        long calls = 0, micros = 1;
        if (std::sscanf(readLine(c.out).c_str(), "%ld %ld", &calls, &micros) != 2) {
            std::cerr << "a client failed" << std::endl;
            std::exit(2);
        }
        rate += calls * 1e6 / double(micros);
        std::fclose(c.in);
        std::fclose(c.out);
        int status = 0;
        waitpid(c.pid, &status, 0);
    }
    return rate;
}

double concurrentServer(int clients, double seconds) {
    std::string name = "qvbench_" + std::to_string(getpid()) + "_" + std::to_string(clients);
    auto transport = std::make_shared<qvtransport::TPipeServer>(name);
    auto handlerFactory = std::make_shared<qvTavrelEPIfSingletonFactory>(std::make_shared<BenchHandler>());
    auto server = std::make_shared<qvtransport::TConcurrentPipeServer>(
        transport, qvtransport::TConcurrentPipeServer::kDefaultThreadsPerGroup,
        qvtransport::TConcurrentPipeServer::kDefaultFrameLimit,
        std::make_shared<qvTavrelEPConcurrentProcessorFactory>(handlerFactory), qvtransport::serverProtocolFactory());
    server->serve();
    double rate = measure("pipe", name, clients, seconds);
    server->stop();
    server->join();
    return rate;
}

double threadedServer(int clients, double seconds) {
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
    double rate = measure("unix", path, clients, seconds);
    server->stop();
    serving.join();
    unlink(path.c_str());
    return rate;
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
    if (getenv("QVPLATFORM_ROOT") == nullptr) {
        char root[] = "/tmp/qvbench_root_XXXXXX";
        if (mkdtemp(root) == nullptr) {
            std::perror("mkdtemp");
            return 2;
        }
        setenv("QVPLATFORM_ROOT", root, 1);
    }
    std::printf("round trip of configureVoltageLevel, %.1f s per case\n", seconds);
    std::string only = argc > 2 ? argv[2] : "";
    std::printf("%-44s %12s\n", "case", "calls/s");
    double pipe1 = 0, pipe5 = 0, unix1 = 0, unix5 = 0;
    if (only != "unix") {
        pipe1 = concurrentServer(1, seconds);
        std::printf("%-44s %12.0f\n", "concurrent server, pipe, 1 client", pipe1);
        pipe5 = concurrentServer(5, seconds);
        std::printf("%-44s %12.0f\n", "concurrent server, pipe, 5 clients", pipe5);
    }
    if (only != "pipe") {
        unix1 = threadedServer(1, seconds);
        std::printf("%-44s %12.0f\n", "TThreadedServer, AF_UNIX, 1 client", unix1);
        unix5 = threadedServer(5, seconds);
        std::printf("%-44s %12.0f\n", "TThreadedServer, AF_UNIX, 5 clients", unix5);
    }
    if (!only.empty()) {
        return 0;
    }
    std::printf("ratios: concurrent/threaded 1 client %.2f, 5 clients %.2f; "
                "5/1 clients concurrent %.2f, threaded %.2f\n",
                pipe1 / unix1, pipe5 / unix5, pipe5 / pipe1, unix5 / unix1);
    return 0;
}
