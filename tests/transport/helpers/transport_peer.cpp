// A peer process for the transport tests, driven line by line; each command answers one line.
//
//   serve <name> sameuser|everyone   listen with that permission manager   -> ok | err <what>
//   accept                           wait for and accept one client         -> ok | err <what>
//   open <name> sameuser|dontcare    client open with that verifier         -> ok | err <what>
//   send <text>                      write on the last pipe                 -> ok | err <what>
//   recv <n>                         read exactly n bytes                   -> ok <text> | err <what>
//   drop                             close the last pipe (how the server ends a connection) -> ok
//   disconnect                       DisconnectNamedPipe on the last pipe's instance -> ok | err <error>
#include "platform/win32/win32.h"
#include "tests/support/guard.h"
#include "transport/TPipe.h"
#include "transport/TPipeServer.h"

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

using namespace qvtransport;

namespace {

std::unique_ptr<TPurePermissionManager> manager;
std::unique_ptr<TPipeServer> server;
std::unique_ptr<TPureAccessVerifier> verifier;
std::shared_ptr<TTransport> peerPipe;

std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    try {
        if (cmd == "serve") {
            std::string name, kind;
            in >> name >> kind;
            if (kind == "sameuser") {
                manager = std::make_unique<TSameUserPermissionManager>();
            } else {
                manager = std::make_unique<TEveryoneIncludingNetworkPermissionManager>();
            }
            server = std::make_unique<TPipeServer>(name);
            server->setPermissionManager(manager.get());
            server->listen();
        } else if (cmd == "accept") {
            if (WaitForSingleObject(server->getWaitHandle(), qvtest::kHelperGuardMs) != WAIT_OBJECT_0) {
                return "err no client";
            }
            peerPipe = server->accept();
        } else if (cmd == "open") {
            std::string name, kind;
            in >> name >> kind;
            if (kind == "sameuser") {
                verifier = std::make_unique<TServerIsSameUserAccessVerifier>();
            } else {
                verifier = std::make_unique<TDoNotCareAccessVerifier>();
            }
            auto client = std::make_shared<TPipe>(name, 200);
            client->setAccessVerifier(verifier.get());
            client->open();
            client->setReadTimeout(qvtest::kHelperGuardMs);
            client->setWriteTimeout(qvtest::kHelperGuardMs);
            peerPipe = client;
        } else if (cmd == "send") {
            std::string text;
            in >> text;
            peerPipe->write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
        } else if (cmd == "recv") {
            uint32_t n = 0;
            in >> n;
            std::string buf(n, '\0');
            peerPipe->readAll(reinterpret_cast<uint8_t*>(&buf[0]), n);
            return "ok " + buf;
        } else if (cmd == "drop") {
            peerPipe->close();
        } else if (cmd == "disconnect") {
            if (!DisconnectNamedPipe(std::static_pointer_cast<TPipe>(peerPipe)->getPipeHandle())) {
                return "err " + std::to_string(GetLastError());
            }
        } else {
            return "err unknown command";
        }
    } catch (const std::exception& e) {
        return std::string("err ") + e.what();
    }
    return "ok";
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty()) {
            std::cout << run(line) << std::endl;
        }
    }
    peerPipe.reset();
    server.reset();
    return 0;
}
