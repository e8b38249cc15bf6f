// Session reservations over devices of the stand-in system-configuration service: the device is
// found by any of its names, conflicting sessions are closed or refuse the new one, and a
// reservation that is not committed, or a simulated one, leaves no row.
#include "foundation/qverr/Exception.h"
#include "qvkord/DeviceFinder.h"
#include "qvtavrelSharedSource/SessionReservation.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"
#include "tests/support/sysconfig.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using qvkord::AutoCloseBehavior;

constexpr std::int32_t kReserved = static_cast<std::int32_t>(0xBFFA4003u);
constexpr std::int32_t kUnknownDevice = static_cast<std::int32_t>(0xBFFA4000u);
const std::uint32_t kToken[4] = {1, 2, 3, 4};

std::vector<std::uint32_t> closedSessions;

// Closes a session as the client's close does: table lock, removeSession.
std::int32_t closeSession(std::uint32_t session) {
    qverr::Status status;
    qvkord::SessionInformationManager* manager = qvkord::getSessionInformationManager(status);
    qvkord::ScopedLock table(*manager, status);
    manager->removeSession(&table, session, status);
    closedSessions.push_back(session);
    return status.code();
}

class Reservation : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::installSysApi();
        qvtest::writeSysDevices({
            {{"PXI1Slot2", "MySupply"},
             {"int32 0x1024000 1", "uint32 0x1005000 0x7A01", "guid 0x1022000 {8A3C5D21-4F6B-4E1A-9C2D-3B4A5E6F7081}"}},
            {{"PXI1Slot3"},
             {"int32 0x1024000 1", "uint32 0x1005000 0x7A01", "uint32 0x1002000 1", "uint32 0x1018000 4",
              "uint32 0x1019000 13", "uint32 0x101A000 0"}},
        });
        manager_ = qvkord::getSessionInformationManager(status_);
        ASSERT_NE(nullptr, manager_) << status_.text();
        closedSessions.clear();
    }

    std::unique_ptr<qvtavrelremote::SessionReservation> reserve(qvkord::ScopedLock& table, const char* name,
                                                                std::uint32_t session, std::uint64_t mask,
                                                                AutoCloseBehavior behaviour = AutoCloseBehavior::SameProcess,
                                                                bool simulated = false) {
        return qvtavrelremote::makeSessionReservation(&table, name, session, simulated, manager_, closeSession,
                                                      kReserved, finder_, behaviour, 2, mask, 4, 0, kToken);
    }
    std::vector<qvkord::SessionInformation> rows() {
        qvtpl::Vector<qvkord::SessionInformation> all;
        std::vector<qvkord::SessionInformation> found;
        for (std::int32_t device = 1; device < 8; ++device) {
            manager_->getSessions(device, all, status_);
            found.insert(found.end(), all.begin(), all.end());
        }
        return found;
    }

    qverr::Status status_;
    qvkord::SessionInformationManager* manager_ = nullptr;
    qvkord::DeviceFinder finder_{kUnknownDevice, qvkord::kDeviceFinderExperts};
};

TEST_F(Reservation, ACommittedReservationStaysAndAnotherNameOfTheDeviceConflictsWithIt) {
    qvkord::ScopedLock table(*manager_, status_);
    {
        auto first = reserve(table, "PXI1Slot2", 1, 0x3);
        first->commit();
    }
    auto recorded = rows();
    ASSERT_EQ(1u, recorded.size());
    EXPECT_EQ(1u, recorded[0].session);
    EXPECT_STREQ("PXI1Slot2", recorded[0].resourceName);
    EXPECT_EQ(4u, recorded[0].token[3]);
    const std::int32_t device = recorded[0].deviceId;
    EXPECT_GT(device, 0);

    // The other name of the same device, on a shared channel: the first session (SameProcess, an
    // equal priority) is closed here; the new one is recorded while its reservation lives.
    {
        auto second = reserve(table, "DAQ::MySupply::INSTR", 2, 0x2);
        EXPECT_EQ(std::vector<std::uint32_t>{1}, closedSessions);
        recorded = rows();
        ASSERT_EQ(1u, recorded.size());
        EXPECT_EQ(2u, recorded[0].session);
        EXPECT_EQ(device, recorded[0].deviceId);
    }
    // Not committed: gone with the reservation.
    EXPECT_TRUE(rows().empty());

    // Another device coexists; a Never session of it refuses a second one of its own process.
    auto third = reserve(table, "PXI1Slot3", 3, 0x1, AutoCloseBehavior::Never);
    try {
        reserve(table, "PXI1Slot3", 4, 0x2);
        FAIL() << "a Never session of this process refuses every other session of its device";
    } catch (const qverr::Exception& e) {
        EXPECT_EQ(kReserved, e.status().code());
    }
    EXPECT_EQ(1u, rows().size());
}

TEST_F(Reservation, ASimulatedReservationRecordsNothingAndAnUnknownDeviceIsRefused) {
    qvkord::ScopedLock table(*manager_, status_);
    {
        auto simulated = reserve(table, "NoSuchDevice", 5, 0x1, AutoCloseBehavior::AnyProcess, true);
        simulated->commit();
    }
    EXPECT_TRUE(rows().empty());
    try {
        reserve(table, "NoSuchDevice", 6, 0x1);
        FAIL() << "an unknown device cannot be reserved";
    } catch (const qverr::Exception& e) {
        EXPECT_EQ(kUnknownDevice, e.status().code());
    }
    EXPECT_TRUE(rows().empty());
}

TEST_F(Reservation, AnotherProcessesSessionOfTheDeviceIsClosedThroughItsOwner) {
    qvtest::HelperProcess owner("qvtest_sessiontable_helper", {});
    ASSERT_EQ("opened 0", owner.ask("open PXI1Slot2 7 2 1"));
    ASSERT_EQ(1u, rows().size());
    {
        qvkord::ScopedLock table(*manager_, status_);
        reserve(table, "MySupply", 8, 0x1)->commit();
    }
    EXPECT_EQ("closed 7", owner.ask("waitclosed 1"));
    const auto recorded = rows();
    ASSERT_EQ(1u, recorded.size());
    EXPECT_EQ(8u, recorded[0].session);
    EXPECT_EQ(_getpid(), recorded[0].processId);

    // The owner's next session of the device, SameProcess, cannot be taken away.
    ASSERT_EQ("opened 0", owner.ask("open PXI1Slot2 9 1 2"));
    qvkord::ScopedLock table(*manager_, status_);
    try {
        reserve(table, "PXI1Slot2", 10, 0x2);
        FAIL() << "a SameProcess session of another process refuses";
    } catch (const qverr::Exception& e) {
        EXPECT_EQ(kReserved, e.status().code());
        EXPECT_EQ("errorCodeIfResourceReserved", qvtest::jsonMember(e.status().text(), "error_constant"));
    }
}

}  // namespace
