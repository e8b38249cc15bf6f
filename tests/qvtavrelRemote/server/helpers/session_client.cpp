// A client process of a session server, driven line by line; each command answers one line.
//
//   connect <pipe>                      open the pipe and ping                -> ok | err <what>
//   register <pipe>                     register this process                -> <code> <clientId>
//   privilege <id> <level>              request a privilege level            -> <code>
//   configure <id> <channel> <volts>    configureVoltageLevel                -> <code>
//   measure <id> <channel>              measure the voltage                  -> <code> <volts>
//   call <number> <id> <nulls> [field]...
//                                       method <number> of the service with the made-up
//                                       arguments of callMethodWith, client id <id>, null flags
//                                       <nulls> (bit i: flag i) and each field given as
//                                       n:<name>=<integer>, r:<name>=<real>, t:<name>=<text> or
//                                       l:<name>=<integer>,...   -> the reply as callMethodWith
#include "service_test_calls.h"
#include "tests/transport/server/client_connection.h"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

using namespace qvTavrelThriftInterface;

namespace {

std::unique_ptr<qvtest::ClientConnection> connection;

std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::ostringstream out;
    try {
        if (cmd == "connect") {
            std::string pipe;
            in >> pipe;
            connection = std::make_unique<qvtest::ClientConnection>(pipe);
            connection->client->pingServer();
            out << "ok";
        } else if (cmd == "register") {
            std::string pipe;
            in >> pipe;
            RetRegisterClientSession reply;
            connection->client->registerClientSession(reply, pipe, static_cast<int32_t>(::getpid()));
            out << reply.status.code << " " << reply.clientID;
        } else if (cmd == "privilege") {
            int32_t id = 0, level = 0;
            in >> id >> level;
            RetStatus reply;
            connection->client->requestPrivilege(reply, id, level);
            out << reply.code;
        } else if (cmd == "configure") {
            int32_t id = 0;
            std::string channel;
            double volts = 0;
            in >> id >> channel >> volts;
            RetStatus reply;
            connection->client->configureVoltageLevel(reply, Nulls_qvTavrel_ConfigureVoltageLevel(), id, channel, volts);
            out << reply.code;
        } else if (cmd == "measure") {
            int32_t id = 0;
            std::string channel;
            in >> id >> channel;
            Ret_qvTavrel_Measure reply;
            connection->client->measure(reply, Nulls_qvTavrel_Measure(), id, channel, 1);
            out << reply.status.code << " " << reply.measurement;
        } else if (cmd == "call") {
            int number = 0;
            qvtest::CallSettings settings;
            in >> number >> settings.vi >> settings.nulls;
            std::string field;
            while (in >> field) {
                const auto eq = field.find('=');
                if (field.size() < 3 || field[1] != ':' || eq == std::string::npos) {
                    throw std::invalid_argument("bad field " + field);
                }
                const std::string name = field.substr(2, eq - 2);
                const std::string value = field.substr(eq + 1);
                switch (field[0]) {
                case 'n': settings.numbers[name] = std::stoll(value); break;
                case 'r': settings.reals[name] = std::stod(value); break;
                case 't': settings.texts[name] = value; break;
                case 'l': {
                    std::vector<int64_t> items;
                    std::istringstream list(value);
                    for (std::string item; std::getline(list, item, ',');) {
                        items.push_back(std::stoll(item));
                    }
                    settings.lists[name] = items;
                    break;
                }
                default: throw std::invalid_argument("bad field " + field);
                }
            }
            out << qvtest::callMethodWith(*connection->client, number, settings);
        } else {
            out << "err unknown command";
        }
    } catch (const std::exception& e) {
        out.str("");
        out << "err " << e.what();
    }
    return out.str();
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cout << run(line) << std::endl;
    }
    return 0;
}
