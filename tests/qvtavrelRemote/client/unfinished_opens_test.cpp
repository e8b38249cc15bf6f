// A close of a session whose open has not returned: it asks the open to give the session up and
// waits for the open's end, bounded.
#include "qvtavrelRemote/client/UnfinishedOpens.h"

#include "foundation/qverr/Exception.h"
#include "tests/support/eventually.h"
#include "tests/support/guard.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using qvtavrelremote::UnfinishedOpens;

constexpr ViSession kSession = 4711;

// Whether the open is asked for its session within the guard: its give-up check throws then (the
// open is then giving the session up).
bool asked(UnfinishedOpens::Open& open, std::int32_t& code) {
    return qvtest::eventually([&] {
        try {
            open.giveUpIfAsked();
        } catch (const qverr::Exception& e) {
            code = e.code();
            return true;
        }
        return false;
    });
}

TEST(UnfinishedOpensTest, TheOpenGivesTheSessionUpAndItsEndWakesTheClose) {
    // A close waits as long as the guard at most here; the open's end must wake it well before.
    UnfinishedOpens opens(qvtest::kGuard);
    std::future<bool> close;
    {
        UnfinishedOpens::Open open(opens);
        open.begin(kSession);
        close = std::async(std::launch::async, [&] { return opens.givenUpByItsOpen(kSession); });
        std::int32_t code = 0;
        ASSERT_TRUE(asked(open, code));
        EXPECT_EQ(static_cast<std::int32_t>(0xBFFA4003u), code);
        // The close waits while the open unwinds.
        EXPECT_EQ(std::future_status::timeout, close.wait_for(std::chrono::milliseconds(50)));
    }
    ASSERT_EQ(std::future_status::ready, close.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(close.get());
}

TEST(UnfinishedOpensTest, ACloseWhoseWaitRunsOutChangesNothing) {
    UnfinishedOpens opens(std::chrono::milliseconds(50));
    UnfinishedOpens::Open open(opens);
    open.begin(kSession);
    try {
        opens.givenUpByItsOpen(kSession);
        ADD_FAILURE() << "the close did not fail";
    } catch (const qverr::Exception& e) {
        EXPECT_EQ(static_cast<std::int32_t>(0xBFFA4003u), e.code());
    }
    // The request was withdrawn: the open keeps its session.
    EXPECT_NO_THROW(open.giveUpIfAsked());
    open.succeeded();
}

}  // namespace
