// The method groups of the session server end to end: the test process owns a simulated driver
// session and publishes it; a helper process calls the methods through the generated concurrent
// client with a registered client id, chosen null flags and chosen arguments; the driver's call
// log and the replies are compared with tables of expected calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "krivi/iviwrapper/ivi.h"
#include "qvtavrelRemote/common/ServerNames.h"
#include "tests/qvtavrelRemote/driver_control.h"
#include "tests/support/errorfiles.h"
#include "tests/support/qvprocess.h"

extern "C" {
ViStatus qvTavrelRemote_AllocateServer(ViConstString resourceName, ViSession vi);
ViStatus qvTavrelRemote_FreeServer(ViSession vi);
}

namespace qvtest {

// One call of a method and what it must do: the method's number in the service, its fields
// (as the helper's "call" command takes them), the null flags, the driver call expected in the
// log ("vi=S" for the driver session; empty: the driver is not called) and the reply (a reply
// that starts with '~' is the start of the reply).
struct GroupCall {
    int number;
    const char* fields;
    uint64_t nulls;
    const char* driverCall;
    const char* reply;
};

class MethodGroup : public ::testing::Test {
protected:
    // The channels of the served session.
    static constexpr const char* kChannels = "0,1,2";

    void SetUp() override {
        driver_.logCalls(true);
        vi_ = driver_.open(kChannels);
        ASSERT_NE(0u, vi_);
        resource_ = qvtest::uniqueName("Dev");
        ASSERT_EQ(0, qvTavrelRemote_AllocateServer(resource_.c_str(), vi_));
        pipe_ = qvtavrelremote::makeServerName(qvtavrelremote::kServerNamePrefix, resource_, kChannels);
        helper_ = std::make_unique<HelperProcess>("qvtest_session_client", std::vector<std::string>{});
        ASSERT_EQ("ok", helper_->ask("connect " + pipe_));
        control_ = registered(3);
        reader_ = registered(1);
    }
    void TearDown() override {
        helper_.reset();
        EXPECT_EQ(0, qvTavrelRemote_FreeServer(vi_));
    }

    // Registers the helper once more and gives the new client `level`.
    std::string registered(int level) {
        const std::string r = helper_->ask("register " + pipe_);
        EXPECT_EQ("0 ", r.substr(0, 2)) << r;
        const std::string id = r.substr(2);
        EXPECT_EQ("0", helper_->ask("privilege " + id + " " + std::to_string(level)));
        return id;
    }

    // Calls method `number` as client `id`; answers the reply.
    std::string call(const std::string& id, int number, uint64_t nulls, const std::string& fields) {
        return helper_->ask("call " + std::to_string(number) + " " + id + " " + std::to_string(nulls) + " " + fields);
    }

    // The driver's calls since the last look, with the session shown as "S".
    std::string driverCalls() {
        std::string log = driver_.callLog();
        driver_.clearCallLog();
        const std::string session = "vi=" + std::to_string(vi_);
        for (size_t at = log.find(session); at != std::string::npos; at = log.find(session, at)) {
            log.replace(at, session.size(), "vi=S");
        }
        return log;
    }

    static void expectReply(const char* expected, const std::string& reply) {
        if (expected[0] == '~') {
            EXPECT_EQ(expected + 1, reply.substr(0, std::strlen(expected + 1)));
        } else {
            EXPECT_EQ(expected, reply);
        }
    }

    // Runs every call of `table` as the control client and checks the driver call and the reply;
    // then as the reader (level 1): a control method (`readClass` false) is refused before the
    // driver, a read method answers as for the control client.
    template <size_t N>
    void runTable(const GroupCall (&table)[N], bool readClass(const GroupCall&)) {
        driverCalls();
        for (const GroupCall& c : table) {
            SCOPED_TRACE(std::to_string(c.number) + " " + c.fields + " nulls " + std::to_string(c.nulls));
            expectReply(c.reply, call(control_, c.number, c.nulls, c.fields));
            EXPECT_EQ(std::string(c.driverCall).empty() ? "" : std::string(c.driverCall) + "\n", driverCalls());
        }
        for (const GroupCall& c : table) {
            SCOPED_TRACE("level 1: " + std::to_string(c.number) + " " + c.fields);
            const std::string reply = call(reader_, c.number, c.nulls, c.fields);
            if (readClass(c)) {
                expectReply(c.reply, reply);
                EXPECT_EQ(std::string(c.driverCall).empty() ? "" : std::string(c.driverCall) + "\n", driverCalls());
            } else {
                EXPECT_EQ(std::to_string(static_cast<ViStatus>(0xBFFA4003u)), reply.substr(0, reply.find(' ')));
                EXPECT_EQ("", driverCalls());
            }
        }
    }

    static bool controlOnly(const GroupCall&) { return false; }

    // The driver and the error texts, installed before the driver is loaded.
    struct Installed {
        Installed() {
            installDriver();
            installErrorFiles();
        }
    } installed_;
    DriverControl driver_;
    ViSession vi_ = 0;
    std::string resource_;
    std::string pipe_;
    std::unique_ptr<HelperProcess> helper_;
    std::string control_;
    std::string reader_;
};

}  // namespace qvtest
