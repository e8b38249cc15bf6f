// A client process of the concurrent-server tests.
//
//   server_client every <pipe>           calls every method once; prints "ok" or one line per
//                                        mismatch; exits 0 when all came back as sent
//   server_client parallel <pipe>        two threads on one connection: "slow-sent" once the slow
//                                        call is sent, then on the line "go" the fast call; prints
//                                        each call's name as its reply arrives, then "done"
//   server_client partial <pipe> <hex>   writes these bytes, prints "sent" and waits for the end
//                                        of its input (or its death)
#include "service_test_calls.h"
#include "tests/transport/server/client_connection.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qvTavrelThriftInterface;

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line << std::endl;
}

int every(const std::string& pipe) {
    qvtest::ClientConnection connection(pipe);
    int failures = 0;
    int calls = 0;
    qvtest::callEveryMethod(*connection.client, [&](int number, const char* name, const std::string& sent,
                                                    const RetStatus* status) {
        ++calls;
        if (status == nullptr) {
            return;
        }
        if (status->code != number || status->localizedTextDescription != sent) {
            ++failures;
            say("mismatch " + std::to_string(number) + " " + name);
        }
    });
    say(failures == 0 && calls == 138 ? "ok" : "failed");
    return failures == 0 && calls == 138 ? 0 : 1;
}

int parallel(const std::string& pipe) {
    qvtest::ClientConnection connection(pipe);
    Nulls_qvTavrel_ConfigureVoltageLevel nulls;
    std::thread slow([&] {
        RetStatus status;
        connection.client->configurePulseVoltageLevel(status, Nulls_qvTavrel_ConfigurePulseVoltageLevel(), 1, "slow", 1.0);
        say(status.code == 36 ? "slow" : "slow-wrong");
    });
    std::string line;
    if (!std::getline(std::cin, line) || line != "go") {
        slow.join();
        return 1;
    }
    RetStatus status;
    connection.client->configureVoltageLevel(status, nulls, 2, "fast", 2.0);
    say(status.code == 114 ? "fast" : "fast-wrong");
    slow.join();
    say("done");
    return 0;
}

int partial(const std::string& pipe, const std::string& hex) {
    auto connection = std::make_shared<qvtransport::TPipe>(pipe, 1000);
    connection->open();
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    connection->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    say("sent");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: server_client every|parallel|partial <pipe> [hex]\n");
        return 2;
    }
    std::string mode = argv[1];
    try {
        if (mode == "every") {
            return every(argv[2]);
        }
        if (mode == "parallel") {
            return parallel(argv[2]);
        }
        if (mode == "partial" && argc == 4) {
            return partial(argv[2], argv[3]);
        }
    } catch (const std::exception& e) {
        say(std::string("error ") + e.what());
        return 1;
    }
    return 2;
}
