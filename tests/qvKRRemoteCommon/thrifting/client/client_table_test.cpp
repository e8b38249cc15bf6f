// The client table with a scripted client: rows in order, unknown handles, failing connects, and
// lookups that a slow connect does not block.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <thrift/transport/TTransportException.h>

#include "foundation/qverr/Exception.h"
#include "qvKRRemoteCommon/thrifting/client/ClientManager.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/HostErrorException.h"
#include "tests/qvKRRemoteCommon/thrifting/standard_error.h"
#include "tests/support/guard.h"

namespace {

using nQVKRRemote100::ClientInterface;
using nQVKRRemote100::ClientManager;

// Code the table reports for a handle it has no row for, written as a signed 32-bit value.
constexpr std::int32_t kUnknown = static_cast<std::int32_t>(0xBFFA1190u);
constexpr const char* kUnit = "qvKRRemoteCommon/thrifting/client/ClientManager";

// A client whose connect does what the test scripts.
class ScriptedClient : public nQVKRRemote100::Client {
public:
    // connect completes normally for connect, throws for the two throw outcomes, sets a negative
    // code and stops for statusError, and sets a positive code but still completes for
    // statusWarning.
    enum class Outcome { connect, throwHostError, throwTransport, statusError, statusWarning };

    explicit ScriptedClient(Outcome outcome = Outcome::connect, std::int32_t id = 7) : outcome_(outcome), id_(id) {}

    void connect(ViSession session, const std::string& resourceName, std::int32_t& stolenClientID,
                 qverr::Status& status) override {
        // Counted before anything else, so a connect that then blocks, throws or fails still shows
        // in connects.
        ++connects;
        // entered is fulfilled before waiting, which tells the test that connect has started and
        // is now held until the gate opens.
        if (gate != nullptr) {
            entered.set_value();
            gate->wait();
        }
        switch (outcome_) {
        case Outcome::throwHostError:
            throw nQVKRRemote100::HostErrorException(static_cast<std::int32_t>(0xBFFA4003u), "refused");
        case Outcome::throwTransport:
            throw apache::thrift::transport::TTransportException(
                apache::thrift::transport::TTransportException::NOT_OPEN, "Unable to open pipe");
        case Outcome::statusError:
            // Returns before storing session, name and id, so a client whose connect failed keeps
            // its defaults.
            status.setCode(-52008);
            return;
        case Outcome::statusWarning:
            status.setCode(52008);
            break;
        case Outcome::connect:
            break;
        }
        session_ = session;
        name_ = resourceName;
        clientId_ = id_;
        stolenClientID = 3;
    }
    void disconnect(qverr::Status&) override {}

    int connects = 0;
    std::shared_future<void>* gate = nullptr;  // when set, connect waits for it
    std::promise<void> entered;

private:
    Outcome outcome_;
    std::int32_t id_;
};

TEST(ClientTable, RowsAreFoundAndRemovedInOrder) {
    ClientManager table;
    ScriptedClient first(ScriptedClient::Outcome::connect, 1);
    ScriptedClient second(ScriptedClient::Outcome::connect, 2);
    ScriptedClient other(ScriptedClient::Outcome::statusWarning, 3);
    // Handle 10 gets two rows here, one per client, each from its own connect.
    table.addClient(10, "Dev1", &first);
    table.addClient(20, "Dev2", &other);
    table.addClient(10, "Dev1", &second);
    EXPECT_EQ(1, first.connects);
    // connect stored the session, name and id it was given, read back through the base class
    // getters.
    EXPECT_EQ(10u, first.getSession());
    EXPECT_EQ("Dev1", first.getName());
    EXPECT_EQ(1, first.getClientId());

    EXPECT_EQ(&first, table.getClient(10));
    EXPECT_EQ(&other, table.findClient(20)) << "a warning of connect still adds the row";
    // removeClient takes the first row for the handle and returns its client, leaving the
    // duplicate in place.
    EXPECT_EQ(&first, table.removeClient(10));
    EXPECT_EQ(&second, table.getClient(10)) << "the duplicate row is found next";
    EXPECT_EQ(&other, table.getClient(20));
    EXPECT_EQ(&second, table.removeClient(10));
    // For an unknown handle findClient answers null, while getClient and removeClient raise the
    // standard error.
    EXPECT_EQ(nullptr, table.findClient(10));
    qvtest::expectStandardError([&] { table.getClient(10); }, kUnknown, "0xBFFA1190L", 83, kUnit);
    qvtest::expectStandardError([&] { table.removeClient(10); }, kUnknown, "0xBFFA1190L", 68, kUnit);
    EXPECT_EQ(&other, table.getClient(20));

    // A fresh client before connect.
    ScriptedClient fresh;
    // Before connect a client reports id -1, session 0 and an empty name.
    EXPECT_EQ(-1, fresh.getClientId());
    EXPECT_EQ(0u, fresh.getSession());
    EXPECT_EQ("", fresh.getName());
}

TEST(ClientTable, AFailedConnectAddsNothing) {
    // Uses the process-wide instance rather than a local table, so the final checks also assume no
    // other test left a row for handle 10 there.
    ClientManager& table = ClientManager::instance();
    {
        ScriptedClient client(ScriptedClient::Outcome::throwHostError);
        EXPECT_THROW(table.addClient(10, "Dev1", &client), nQVKRRemote100::HostErrorException);
    }
    {
        ScriptedClient client(ScriptedClient::Outcome::throwTransport);
        EXPECT_THROW(table.addClient(10, "Dev1", &client), apache::thrift::transport::TTransportException);
    }
    {
        // A negative status from connect is turned into a qverr::Exception carrying that code.
        ScriptedClient client(ScriptedClient::Outcome::statusError);
        try {
            table.addClient(10, "Dev1", &client);
            ADD_FAILURE() << "no exception";
        } catch (const qverr::Exception& e) {
            EXPECT_EQ(-52008, e.code());
        }
    }
    // None of the three failures left a row behind.
    EXPECT_EQ(nullptr, table.findClient(10));
    EXPECT_THROW(table.getClient(10), qverr::Exception);
}

TEST(ClientTable, ASlowConnectDoesNotBlockLookups) {
    ClientManager table;
    ScriptedClient known;
    table.addClient(20, "Dev2", &known);

    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    ScriptedClient slow;
    // With the gate set, connect signals entered and then blocks until open is fulfilled.
    slow.gate = &gate;
    std::future<void> entered = slow.entered.get_future();
    std::future<void> adding = std::async(std::launch::async, [&] { table.addClient(10, "Dev1", &slow); });
    // Waits until connect is really in progress, so the lookups below overlap it.
    entered.wait();
    // connect is running on the other thread and waits; the table answers meanwhile. (Should a
    // lookup block, the gate is opened after a while so the test fails instead of hanging.)
    std::future<void> lookups = std::async(std::launch::async, [&] {
        EXPECT_EQ(&known, table.getClient(20));
        // Handle 10 has no row yet: the row only appears once connect returns.
        EXPECT_EQ(nullptr, table.findClient(10));
    });
    // The lookups run on their own thread so that this wait can give up after qvtest::kGuard.
    const bool answered = lookups.wait_for(qvtest::kGuard) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a lookup waited for another session's connect";
    // Opening the gate is needed either way: it lets connect finish so both futures can be
    // collected.
    open.set_value();
    lookups.get();
    // Collected after the lookups; its get also rethrows any failure from addClient.
    adding.get();
    // Once connect has returned, the row for handle 10 is there.
    EXPECT_EQ(&slow, table.getClient(10));
}

}  // namespace
