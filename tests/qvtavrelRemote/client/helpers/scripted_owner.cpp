// A stand-in for an owner process in the client tests: serves a pipe with a scripted handler of
// the service (no driver behind it), driven line by line; each command answers one line.
//
//   serve <pipe name>                    serve the name (same-user pipe)             -> ok
//   reply <method> <code> [<text>]       the status the method answers from now on   -> ok
//   measurement <value>                  what measure answers                        -> ok
//   delay <method> <ms>                  the method waits that long before answering -> ok
//   log                                  the calls so far, separated by ';'          -> ok <calls>
// Each call is logged as "<method>(<arguments>)": null flags as 0/1, texts in quotes.
#include "interface/qvTavrelEP_concurrent_processor.h"
#include "transport/TConcurrentPipeServer.h"
#include "transport/TPipeAccessControl.h"

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

using namespace qvTavrelThriftInterface;

namespace {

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

    void setReply(const std::string& method, int32_t code, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[method] = {code, text};
    }
    void setDelay(const std::string& method, int ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        delays_[method] = ms;
    }
    void setMeasurement(double value) {
        std::lock_guard<std::mutex> lock(mutex_);
        measurement_ = value;
    }
    std::string log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

private:
    void record(const std::string& method, const std::string& args, RetStatus* status) {
        int delay = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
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
    double measurement_ = 0;
};

}  // namespace

int main() {
    auto handler = std::make_shared<ScriptedHandler>();
    qvtransport::TSameUserPermissionManager permissions;
    std::shared_ptr<qvtransport::TConcurrentPipeServer> server;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string answer = "ok";
        if (cmd == "serve") {
            std::string name;
            in >> name;
            auto transport = std::make_shared<qvtransport::TPipeServer>(name);
            transport->setPermissionManager(&permissions);
            auto processors = std::make_shared<qvTavrelEPConcurrentProcessorFactory>(
                std::make_shared<qvTavrelEPIfSingletonFactory>(handler));
            server = std::make_shared<qvtransport::TConcurrentPipeServer>(
                transport, 3, qvtransport::TConcurrentPipeServer::kDefaultFrameLimit, processors,
                qvtransport::serverProtocolFactory());
            server->serve();
        } else if (cmd == "reply") {
            std::string method;
            int64_t code = 0;
            in >> method >> code;
            std::string text;
            std::getline(in >> std::ws, text);
            handler->setReply(method, static_cast<int32_t>(code), text);
        } else if (cmd == "measurement") {
            double value = 0;
            in >> value;
            handler->setMeasurement(value);
        } else if (cmd == "delay") {
            std::string method;
            int ms = 0;
            in >> method >> ms;
            handler->setDelay(method, ms);
        } else if (cmd == "log") {
            answer = "ok " + handler->log();
        } else {
            answer = "err unknown command";
        }
        std::cout << answer << std::endl;
    }
    if (server) {
        server->stop();
        server->join();
    }
    return 0;
}
