// The client exports of triggers and events, end to end against the served simulated driver (see
// export_group.h), and the read time-out of qvTavrelRemote_WaitForEvent, which follows its own
// time-out argument.
#include "tests/qvtavrelRemote/client/export_group.h"

#include "qvtavrelRemote/client/ExportFrame.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtest::ExportCall;
using qvtest::Privilege;

// The same status as kUnknownChannel in the sequence test (0xBFFA0020), written here in decimal.
constexpr ViStatus kUnknownChannel = -1074135008;
// The client returns this status when a reply does not arrive within the read time-out, and after
// it the connection can no longer be used.
constexpr ViStatus kReadTimedOut = static_cast<ViStatus>(0xBFFA9157u);
// Every later call on that ended connection returns this status.
constexpr ViStatus kNotOpen = static_cast<ViStatus>(0xBFFA9156u);
// callTimeoutMs gives this value for a NaN or for milliseconds beyond 32 bits, and it means no
// limit.
constexpr std::int32_t kNoLimit = std::numeric_limits<std::int32_t>::min();

// Adds to the inherited fixture two probes that the wait test uses: the driver's count of waiting
// threads and the client's current read time-out.
class TriggerEventExports : public qvtest::ExportGroup {
protected:
    // Waits (at most the guard) until `n` threads wait for an event in the driver.
    void awaitDriverWaiters(int n) {
        // askUntil is given the answer to wait for; the ASSERT ends the test if "ok n" never
        // comes.
        const std::string expected = "ok " + std::to_string(n);
        ASSERT_EQ(expected, owner_->askUntil("waiting", expected));
    }

    // The read time-out, in milliseconds, that the session's client applies at the moment of the
    // call.
    std::int32_t readTimeout() { return qvtavrelremote::clientOf(vi_).readTimeout(); }
};

// Control methods are refused at level 1 before they reach the driver; the two trigger-state
// reads and the wait for an event are served at every level.
TEST_F(TriggerEventExports, TriggerAndEventExportsReachTheirDriverFunctions) {
    // The driver reports waiting 2 and missed 0xFFFF: a swapped or narrowed output shows.
    ASSERT_EQ("ok", owner_->ask("triggerstate 2 65535"));
    // 0x5A5A differs from 2, from 0xFFFF and from 0, so each output check shows that the reply's
    // value was written.
    const ViBoolean untouched = 0x5A5A;
    // The expected driver texts carry each argument as it was passed, odd ones included: edge=-8,
    // signal=-7, empty terminals and NULL strings.
    const std::vector<ExportCall> table = {
        {"digital edge measure trigger",
         [](ViSession vi) { return qvTavrelRemote_ConfigureDigitalEdgeMeasureTrigger(vi, "PXI_Trig0", 1); },
         "qvTavrel_ConfigureDigitalEdgeMeasureTrigger(vi=S, inputTerminal=\"PXI_Trig0\", edge=1)", 0},
        {"digital edge measure trigger, null terminal",
         [](ViSession vi) { return qvTavrelRemote_ConfigureDigitalEdgeMeasureTrigger(vi, nullptr, 2); },
         "qvTavrel_ConfigureDigitalEdgeMeasureTrigger(vi=S, inputTerminal=NULL, edge=2)", 0},
        {"export signal", [](ViSession vi) { return qvTavrelRemote_ExportSignal(vi, 1034, "sig", "PXI_Trig2"); },
         "qvTavrel_ExportSignal(vi=S, signal=1034, signalIdentifier=\"sig\", outputTerminal=\"PXI_Trig2\")", 0},
        {"export signal, null terminal",
         [](ViSession vi) { return qvTavrelRemote_ExportSignal(vi, 1035, "ident", nullptr); },
         "qvTavrel_ExportSignal(vi=S, signal=1035, signalIdentifier=\"ident\", outputTerminal=NULL)", 0},
        {"export signal, null identifier, empty terminal",
         [](ViSession vi) { return qvTavrelRemote_ExportSignal(vi, -7, nullptr, ""); },
         "qvTavrel_ExportSignal(vi=S, signal=-7, signalIdentifier=NULL, outputTerminal=\"\")", 0},
        {"disable source trigger", [](ViSession vi) { return qvTavrelRemote_DisableSourceTrigger(vi); },
         "qvTavrel_DisableSourceTrigger(vi=S)", 0},
        {"digital edge source trigger, empty terminal",
         [](ViSession vi) { return qvTavrelRemote_ConfigureDigitalEdgeSourceTrigger(vi, "", 3); },
         "qvTavrel_ConfigureDigitalEdgeSourceTrigger(vi=S, inputTerminal=\"\", edge=3)", 0},
        {"digital edge sequence advance trigger",
         [](ViSession vi) { return qvTavrelRemote_ConfigureDigitalEdgeSequenceAdvanceTrigger(vi, "PXI_Trig3", 4); },
         "qvTavrel_ConfigureDigitalEdgeSequenceAdvanceTrigger(vi=S, inputTerminal=\"PXI_Trig3\", edge=4)", 0},
        {"disable pulse trigger", [](ViSession vi) { return qvTavrelRemote_DisablePulseTrigger(vi); },
         "qvTavrel_DisablePulseTrigger(vi=S)", 0},
        {"disable start trigger", [](ViSession vi) { return qvTavrelRemote_DisableStartTrigger(vi); },
         "qvTavrel_DisableStartTrigger(vi=S)", 0},
        {"digital edge start trigger, null terminal",
         [](ViSession vi) { return qvTavrelRemote_ConfigureDigitalEdgeStartTrigger(vi, nullptr, 5); },
         "qvTavrel_ConfigureDigitalEdgeStartTrigger(vi=S, inputTerminal=NULL, edge=5)", 0},
        {"digital edge start trigger, empty terminal",
         [](ViSession vi) { return qvTavrelRemote_ConfigureDigitalEdgeStartTrigger(vi, "", 6); },
         "qvTavrel_ConfigureDigitalEdgeStartTrigger(vi=S, inputTerminal=\"\", edge=6)", 0},
        {"software edge source trigger",
         [](ViSession vi) { return qvTavrelRemote_ConfigureSoftwareEdgeSourceTrigger(vi); },
         "qvTavrel_ConfigureSoftwareEdgeSourceTrigger(vi=S)", 0},
        {"digital edge pulse trigger",
         [](ViSession vi) { return qvTavrelRemote_ConfigureDigitalEdgePulseTrigger(vi, "PXI_Trig7", -8); },
         "qvTavrel_ConfigureDigitalEdgePulseTrigger(vi=S, inputTerminal=\"PXI_Trig7\", edge=-8)", 0},
        {"send software edge trigger", [](ViSession vi) { return qvTavrelRemote_SendSoftwareEdgeTrigger(vi, 1028); },
         "qvTavrel_SendSoftwareEdgeTrigger(vi=S, trigger=1028)", 0},
        {"disable sequence advance trigger",
         [](ViSession vi) { return qvTavrelRemote_DisableSequenceAdvanceTrigger(vi); },
         "qvTavrel_DisableSequenceAdvanceTrigger(vi=S)", 0},
        {"software edge measure trigger",
         [](ViSession vi) { return qvTavrelRemote_ConfigureSoftwareEdgeMeasureTrigger(vi); },
         "qvTavrel_ConfigureSoftwareEdgeMeasureTrigger(vi=S)", 0},
        {"software edge pulse trigger",
         [](ViSession vi) { return qvTavrelRemote_ConfigureSoftwareEdgePulseTrigger(vi); },
         "qvTavrel_ConfigureSoftwareEdgePulseTrigger(vi=S)", 0},
        {"software edge sequence advance trigger",
         [](ViSession vi) { return qvTavrelRemote_ConfigureSoftwareEdgeSequenceAdvanceTrigger(vi); },
         "qvTavrel_ConfigureSoftwareEdgeSequenceAdvanceTrigger(vi=S)", 0},
        {"software edge start trigger",
         [](ViSession vi) { return qvTavrelRemote_ConfigureSoftwareEdgeStartTrigger(vi); },
         "qvTavrel_ConfigureSoftwareEdgeStartTrigger(vi=S)", 0},
        {"trigger state",
         [&](ViSession vi) {
             // Both outputs start at 0x5A5A and must end as the driver's 2 and 0xFFFF.
             ViBoolean waiting = untouched, missed = untouched;
             const ViStatus status = qvTavrelRemote_GetTriggerState(vi, "0", &waiting, &missed);
             EXPECT_EQ(2, waiting);
             EXPECT_EQ(0xFFFF, missed);
             return status;
         },
         "qvTavrel_GetTriggerState(vi=S, channelName=\"0\", waitingTriggerState=ptr, missedTriggerState=ptr)", 0, Privilege::read},
        {"trigger state, null waiting state",
         [&](ViSession vi) {
             // A null waiting output is skipped while the missed one is still written.
             ViBoolean missed = untouched;
             const ViStatus status = qvTavrelRemote_GetTriggerState(vi, "1", nullptr, &missed);
             EXPECT_EQ(0xFFFF, missed);
             return status;
         },
         "qvTavrel_GetTriggerState(vi=S, channelName=\"1\", waitingTriggerState=NULL, missedTriggerState=ptr)", 0, Privilege::read},
        {"trigger state, null channel and null outputs",
         [](ViSession vi) { return qvTavrelRemote_GetTriggerState(vi, nullptr, nullptr, nullptr); },
         "qvTavrel_GetTriggerState(vi=S, channelName=NULL, waitingTriggerState=NULL, missedTriggerState=NULL)", 0, Privilege::read},
        {"trigger state of a channel the driver does not know: the reply's zeros are written",
         [&](ViSession vi) {
             // The status is the driver's error, yet both outputs are overwritten with the reply's
             // 0 rather than left at 0x5A5A.
             ViBoolean waiting = untouched, missed = untouched;
             const ViStatus status = qvTavrelRemote_GetTriggerState(vi, "7", &waiting, &missed);
             EXPECT_EQ(0, waiting);
             EXPECT_EQ(0, missed);
             return status;
         },
         "qvTavrel_GetTriggerState(vi=S, channelName=\"7\", waitingTriggerState=ptr, missedTriggerState=ptr)",
         kUnknownChannel, Privilege::read},
        {"trigger state by name 2, empty channel",
         [&](ViSession vi) {
             // The by-name read returns the same driver state, and the empty channel reaches the
             // driver as "".
             ViBoolean waiting = untouched, missed = untouched;
             const ViStatus status = qvTavrelRemote_GetTriggerStateByName(vi, "", 2, &waiting, &missed);
             EXPECT_EQ(2, waiting);
             EXPECT_EQ(0xFFFF, missed);
             return status;
         },
         "qvTavrel_GetTriggerStateByName(vi=S, channelName=\"\", triggerName=2, waitingTriggerState=ptr, "
         "missedTriggerState=ptr)",
         0, Privilege::read},
        {"trigger state by name 0xFFFF, null channel, null missed state",
         [&](ViSession vi) {
             ViBoolean waiting = untouched;
             // 0xFFFF cast to ViInt16 is -1 for the caller, and the driver text shows those same
             // 16 bits as 65535.
             const ViStatus status =
                 qvTavrelRemote_GetTriggerStateByName(vi, nullptr, static_cast<ViInt16>(0xFFFF), &waiting, nullptr);
             EXPECT_EQ(2, waiting);
             return status;
         },
         "qvTavrel_GetTriggerStateByName(vi=S, channelName=NULL, triggerName=65535, waitingTriggerState=ptr, "
         "missedTriggerState=NULL)",
         0, Privilege::read},
        {"wait for a posted event",
         [this](ViSession vi) {
             // The event is posted before the wait starts, so the 2.5 s wait returns 0. The next
             // row's event 1013 is never posted, so its zero time-out ends in
             // ERROR_MAX_TIME_EXCEEDED.
             EXPECT_EQ("ok", owner_->ask("signal 1012"));
             return qvTavrelRemote_WaitForEvent(vi, 1012, 2.5);
         },
         "qvTavrel_WaitForEvent(vi=S, eventId=1012, timeout=2.5)", 0, Privilege::read},
        {"wait for an event that does not come",
         [](ViSession vi) { return qvTavrelRemote_WaitForEvent(vi, 1013, 0.0); },
         "qvTavrel_WaitForEvent(vi=S, eventId=1013, timeout=0)", qvtavrelerrors::ERROR_MAX_TIME_EXCEEDED,
         Privilege::read},
    };
    runGroup(table);
}

// The read time-out of a wait: timeout x 1000 + 5000 ms truncated toward zero, 60000 ms for
// exactly -1.0, and no limit (0 or less) for a NaN or milliseconds beyond 32 bits. Where the
// driver's own wait lasts, the time-out is read from the connection while the driver waits.
TEST_F(TriggerEventExports, AWaitReadsItsReplyUnderItsOwnTimeOutAndThenUnder60Seconds) {
    // Worked from the rule above: 2.5 s gives 2500 + 5000 = 7500. -1.0000001 gives 3999.9999,
    // truncated to 3999. -6.0 gives -1000. 2147478.647 gives 2147483647, the largest int32, and
    // 2147478.648 goes one past it, so it gets no limit.
    const struct {
        double seconds;
        std::int32_t ms;
    } cases[] = {
        {-1.0, 60000},       {0.0, 5000},          {2.5, 7500},   {10.0, 15000},         {0.0015, 5001},
        {-1.0000001, 3999},  {-0.9999, 4000},      {-4.0, 1000},  {-5.0, 0},             {-6.0, -1000},
        {std::nan(""), kNoLimit}, {1e7, kNoLimit}, {2147478.647, 2147483647}, {2147478.648, kNoLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        // Every case checks callTimeoutMs directly; only some of them also run a live wait.
        EXPECT_EQ(c.ms, qvtavrelremote::callTimeoutMs(c.seconds));
        // Waits from 0 up to 1 s, here 0.0 and 0.0015, check only the computed value.
        if (c.seconds >= 0.0 && c.seconds < 1.0) {
            continue;  // the driver's wait ends at once: nothing to watch
        }
        // Only -4.0, with its 1000 ms, stops here. Results of 0 or less, such as -5.0 and -6.0,
        // mean no limit and are run.
        if (c.ms > 0 && c.ms < 3000) {
            // The reply would have to come within a moment of a loaded machine's time; that a
            // reply late for its time-out ends the connection is the next test's.
            continue;
        }
        ViStatus result = -1;
        // The thread blocks in the client while the driver waits for event 21 under the same
        // number of seconds.
        std::thread waiter([&] { result = qvTavrelRemote_WaitForEvent(vi_, 21, c.seconds); });
        // The time-out is read only once the driver holds the waiter, which makes sure the client
        // is inside its reply read.
        awaitDriverWaiters(1);
        // During that read the client's time-out is the case's computed value.
        EXPECT_EQ(c.ms, readTimeout());
        // Signalling event 21 ends the driver's wait, so the reply comes and the thread can be
        // joined.
        EXPECT_EQ("ok", owner_->ask("signal 21"));
        waiter.join();
        EXPECT_EQ(0, result);
        // After the reply the client is back at its default time-out, so the next case starts from
        // it.
        EXPECT_EQ(qvtavrelremote::Client::kDefaultTimeoutMs, readTimeout());
    }
}

// The reply read fails with kReadTimedOut and the connection ends; later calls then fail without
// reaching the driver.
TEST_F(TriggerEventExports, AWaitWhoseReplyDoesNotComeInTimeEndsTheConnection) {
    // -4.0 s: 1000 ms for the reply, while the driver waits without limit.
    EXPECT_EQ(kReadTimedOut, qvTavrelRemote_WaitForEvent(vi_, 31, -4.0));
    // The default is restored even though the read timed out.
    EXPECT_EQ(qvtavrelremote::Client::kDefaultTimeoutMs, readTimeout());
    // The connection is unusable: the next wait fails at its ping and sends no request.
    EXPECT_EQ(kNotOpen, qvTavrelRemote_WaitForEvent(vi_, 32, 1.0));
    EXPECT_EQ(kNotOpen, qvTavrelRemote_Commit(vi_));
    // Asks the owner to end the driver's waits, which frees the wait on event 31 that has no limit
    // of its own.
    EXPECT_EQ("ok", owner_->ask("endwaits"));
    // The time-out -4.0 is printed as -4, and no call made after the time-out reached the driver.
    EXPECT_EQ("qvTavrel_WaitForEvent(vi=S, eventId=31, timeout=-4)", driverCalls());
}

}  // namespace
