// The machine-wide session table between real processes: the layout of a row and its recording
// number, the reservation rule within a process and across processes, rows of ended processes, a
// full table, resource names through the localized forms, an owner's exit, a handle the engine
// hands out again while the old session's close is still under way, the auto-close files of
// sessions that closed or whose owners ended, and a child forked by an owner.
#include "foundation/qvfilo/internal/FileLockImpl.h"
#include "qvkord/DeviceManagement.h"
#include "qvkord/SessionInformationManager.h"
#include "qvkord/utilities/MutexCrossProcess.h"
#include "tests/krivi/engine_control.h"
#include "tests/support/guard.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace {

using qvkord::AutoCloseBehavior;
using qvkord::SessionInformation;

constexpr std::int32_t kReserved = static_cast<std::int32_t>(0xBFFA4003u);
constexpr std::int32_t kNever = 0;
constexpr std::int32_t kSameProcess = 1;
constexpr std::int32_t kAnyProcess = 2;

SessionInformation makeEntry(std::int32_t device, std::uint32_t session, std::int32_t behaviour,
                             std::uint64_t mask, std::int32_t priority, std::int32_t reservationClass = 2) {
    SessionInformation entry{};
    entry.deviceId = device;
    entry.session = session;
    entry.autoCloseBehavior = behaviour;
    entry.reservationClass = reservationClass;
    entry.channelMask = mask;
    entry.channelCount = 4;
    entry.priority = priority;
    qvkord::setResourceName(entry, "PXI1::0::INSTR");
    return entry;
}

std::string bytesFromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

template <class T>
T at(const std::string& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

std::unique_ptr<qvtest::HelperProcess> startOwner() {
    return std::make_unique<qvtest::HelperProcess>("qvtest_sessiontable_helper", std::vector<std::string>{});
}

// Asks the listener of session `session` of process `pid` to close it, without waiting for the
// answer.
void requestCloseOf(std::int32_t pid, std::uint32_t session) {
    qvkord::CrossProcessAutoCloseSharedObjectsFactory objects(qvkord::kSessionInformationName);
    qvkord::CrossProcessAutoCloseThreadSignallerFactory signallers(objects, 0);
    qverr::Status status;
    std::unique_ptr<qvkord::CrossProcessAutoCloseThreadSignallerInterface> signaller(
        signallers.create(pid, session, status));
    ASSERT_NE(nullptr, signaller) << status.text();
    signaller->requestClose(status);  // no answer yet: -52007
}

constexpr const char* kKordFolder = "\\ProgramData\\Quorvane\\Shared Memory\\kord\\";
constexpr const char* kAutoCloseLockName = "qvTavrelRemoteSessionInformationAutoCloseManagerMutex";

// The auto-close files (command words and their lock files) in the machine's kord folders.
std::vector<std::string> autoCloseFiles() {
    std::vector<std::string> found;
    for (const char* folder : {"shm", "lock"}) {
        const std::string pattern = std::string(kKordFolder) + folder + "\\*CrossProcessAutoCloseThread*";
        WIN32_FIND_DATAA entry;
        const HANDLE search = FindFirstFileA(pattern.c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE) {
            continue;
        }
        do {
            found.push_back(std::string(folder) + "\\" + entry.cFileName);
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    return found;
}

// The auto-close files of session `session` of process `pid`.
std::vector<std::string> autoCloseFilesOf(std::int64_t pid, std::uint32_t session) {
    const std::string name = "_" + std::to_string(pid) + "_" + std::to_string(static_cast<std::int32_t>(session));
    std::vector<std::string> found;
    for (const std::string& file : autoCloseFiles()) {
        if (file.find(name + "SharedMemory") != std::string::npos || file.find(name + "Mutex") != std::string::npos) {
            found.push_back(file);
        }
    }
    return found;
}

// Whether this process gets the machine-wide mutex `name` (an exclusive lock on its lock file)
// within `bound`.
bool takesLockWithin(const std::string& name, std::chrono::milliseconds bound) {
    const std::string path = std::string(kKordFolder) + "lock\\" + name;
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "no lock file " << path;
        return false;
    }
    qverr::Status status;
    bool taken = false;
    {
        qvfilo::FileLockImpl lock(file, status);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!(taken = lock.tryLockExclusive(status)) && !status.isError() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (taken) {
            lock.unlock();
        }
    }
    CloseHandle(file);
    return taken;
}

std::string addCommand(std::int32_t device, std::uint32_t session, std::int32_t behaviour, std::uint64_t mask,
                       std::int32_t priority) {
    return "add " + std::to_string(device) + " " + std::to_string(session) + " " + std::to_string(behaviour) + " 2 " +
           std::to_string(mask) + " " + std::to_string(priority);
}

// A session-table manager of this process over the machine's table, with its own auto-close
// manager; its close function closes a session as the client's close does (table lock,
// removeSession) and records the handle.
class SessionTable : public ::testing::Test {
protected:
    SessionTable() {
        current_ = this;
        manager_ = std::make_unique<qvkord::SessionInformationManager>(memory_, autoClose_, checker_, status_);
        manager_->setCloseFunction(closeSession, status_);
        EXPECT_EQ(0, status_.code()) << status_.text();
    }
    ~SessionTable() override {
        manager_.reset();
        current_ = nullptr;
    }

    static std::int32_t closeSession(std::uint32_t session) {
        SessionTable& test = *current_;
        if (!test.leaves_ || !test.leaves_(session)) {
            qverr::Status status;
            qvkord::ScopedLock table(*test.manager_, status);
            test.manager_->removeSession(&table, session, status);
        }
        test.closed_.push_back(session);
        if (test.afterClose_) {
            test.afterClose_(session);
        }
        return 0;
    }

    std::int32_t add(const SessionInformation& entry) {
        qverr::Status status;
        qvkord::ScopedLock table(*manager_, status);
        manager_->addSession(&table, entry, status);
        return status.code();
    }
    std::int32_t reserve(std::int32_t device, std::uint64_t mask, std::int32_t priority,
                         std::int32_t reservationClass = 2) {
        qverr::Status status;
        qvkord::ScopedLock table(*manager_, status);
        manager_->reserve(&table, device, kReserved, reservationClass, mask, priority, status);
        return status.code();
    }
    void remove(std::uint32_t session) {
        qverr::Status status;
        qvkord::ScopedLock table(*manager_, status);
        manager_->removeSession(&table, session, status);
        EXPECT_EQ(0, status.code());
    }
    // The rows of a device as they lie in the memory (also those of ended processes).
    std::vector<SessionInformation> rows(std::int32_t device) {
        qverr::Status status;
        qvkord::ScopedLock guard(memory_, status);
        qvkord::SessionInformationTable view(memory_.data(), memory_.size());
        std::vector<SessionInformation> found;
        for (std::size_t slot = view.nextUsed(0); slot < view.count(); slot = view.nextUsed(slot + 1)) {
            if (view.read(slot).deviceId == device) {
                found.push_back(view.read(slot));
            }
        }
        return found;
    }

    static SessionTable* current_;
    qverr::Status status_;
    qvkord::SharedMemory memory_{qvkord::kSessionInformationName, qvkord::kSessionInformationSize, status_};
    qvkord::MutexCrossProcess autoCloseLock_{"qvTavrelRemoteSessionInformationAutoCloseManagerMutex", status_};
    qvkord::ProcessChecker checker_;
    qvkord::CrossProcessAutoCloseSharedObjectsFactory objects_{qvkord::kSessionInformationName};
    qvkord::CrossProcessAutoCloseThreadFactory threads_{objects_, _getpid()};
    // Answers to this process's requests are awaited for as long as the guard, not the design's
    // 1 s: the listener of another process runs its close on a machine that may be loaded, and
    // every request here is answered.
    qvkord::CrossProcessAutoCloseThreadSignallerFactory signallers_{objects_, qvtest::kGuardMs};
    qvkord::AutoCloseManager autoClose_{autoCloseLock_, objects_, threads_, signallers_, _getpid()};
    std::unique_ptr<qvkord::SessionInformationManager> manager_;
    std::vector<std::uint32_t> closed_;
    // What else the close function does, when set: it leaves the session in the table when
    // `leaves_` says so, and runs `afterClose_` once it has closed (the table lock not held).
    std::function<bool(std::uint32_t)> leaves_;
    std::function<void(std::uint32_t)> afterClose_;
};

SessionTable* SessionTable::current_ = nullptr;

TEST_F(SessionTable, ARowLaysItsFieldsAtTheirOffsetsForOtherProcesses) {
    SessionInformation entry = makeEntry(0x01020304, 0xA1B2C3D4u, kSameProcess, 0x0102030405060708u, -2);
    entry.channelCount = 9;
    entry.token[0] = 11;
    entry.token[3] = 44;
    qvkord::setResourceName(entry, "PXI0::5::INSTR");
    ASSERT_EQ(0, add(entry));

    auto other = startOwner();
    const std::string row = bytesFromHex(other->ask("raw 0"));
    ASSERT_EQ(320u, row.size());
    EXPECT_EQ(0x01020304, at<std::int32_t>(row, 0));
    EXPECT_EQ(0xA1B2C3D4u, at<std::uint32_t>(row, 4));
    EXPECT_EQ(_getpid(), at<std::int32_t>(row, 8));  // process id 0 means the adding process
    EXPECT_EQ(kSameProcess, at<std::int32_t>(row, 12));
    EXPECT_EQ(2, at<std::int32_t>(row, 16));
    EXPECT_EQ(rows(0x01020304).at(0).recording, at<std::uint32_t>(row, 20));
    EXPECT_NE(0u, at<std::uint32_t>(row, 20));
    EXPECT_EQ(0x0102030405060708u, at<std::uint64_t>(row, 24));
    EXPECT_EQ(9u, at<std::uint64_t>(row, 32));
    EXPECT_EQ(-2, at<std::int32_t>(row, 40));
    EXPECT_EQ(11u, at<std::uint32_t>(row, 44));
    EXPECT_EQ(44u, at<std::uint32_t>(row, 56));
    EXPECT_EQ("PXI0::5::INSTR", std::string(row.data() + 60));
}

// Every row a process records is stamped with a recording number that no other row of the
// process has, never 0, whatever the caller passed: also the row of a session that got the handle
// of one recorded before it, and a row recorded by a second manager of the process.
TEST_F(SessionTable, EachRowOfAProcessIsStampedWithARecordingNumberOfItsOwn) {
    qverr::Status status;
    // Made first: a new manager clears the rows of its own process.
    qvkord::SessionInformationManager second(memory_, autoClose_, checker_, status);
    ASSERT_EQ(0, status.code()) << status.text();
    std::vector<std::uint32_t> numbers;
    ASSERT_EQ(0, add(makeEntry(950, 1, kSameProcess, 0x1, 0)));
    numbers.push_back(rows(950).at(0).recording);
    remove(1);
    SessionInformation again = makeEntry(950, 1, kSameProcess, 0x1, 0);
    again.recording = numbers[0];
    ASSERT_EQ(0, add(again));
    {
        qvkord::ScopedLock table(second, status);
        second.addSession(&table, makeEntry(950, 2, kSameProcess, 0x2, 0), status);
    }
    ASSERT_EQ(0, status.code()) << status.text();
    const auto left = rows(950);
    ASSERT_EQ(2u, left.size());
    numbers.push_back(left[0].recording);
    numbers.push_back(left[1].recording);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_NE(0u, numbers[i]) << i;
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NE(numbers[j], numbers[i]) << j << " and " << i;
        }
    }
}

TEST_F(SessionTable, ReservationAgainstSessionsOfTheSameProcess) {
    struct Case {
        const char* what;
        std::int32_t behaviour;
        std::int32_t priority;
        std::uint64_t mask;
        std::int32_t reservationClass;
        std::uint64_t newMask;
        std::int32_t newPriority;
        std::int32_t code;
        bool closed;
    };
    const Case cases[] = {
        {"Never blocks even other channels", kNever, 0, 0x1, 2, 0x2, 5, kReserved, false},
        {"a higher priority blocks even other channels", kSameProcess, 5, 0x1, 2, 0x2, 0, kReserved, false},
        {"SameProcess on a shared channel is closed directly", kSameProcess, 0, 0x3, 2, 0x2, 0, 0, true},
        {"AnyProcess on a shared channel is closed through its listener", kAnyProcess, -1, 0x1, 2, 0x1, 0, 0, true},
        {"other channels stay", kSameProcess, 0, 0x1, 2, 0x2, 0, 0, false},
        {"another class stays", kSameProcess, 0, 0x1, 3, 0x1, 0, 0, false},
    };
    std::int32_t device = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++device;
        const auto session = static_cast<std::uint32_t>(device);
        ASSERT_EQ(0, add(makeEntry(device, session, c.behaviour, c.mask, c.priority, c.reservationClass)));
        closed_.clear();
        EXPECT_EQ(c.code, reserve(device, c.newMask, c.newPriority));
        EXPECT_EQ(c.closed, closed_ == std::vector<std::uint32_t>{session});
        EXPECT_EQ(c.closed ? 0u : 1u, rows(device).size());
        EXPECT_FALSE(autoClose_.hasListener(session) && c.closed);
        remove(session);
    }
}

TEST_F(SessionTable, ReservationAgainstSessionsOfAnotherProcess) {
    auto owner = startOwner();
    struct Case {
        const char* what;
        std::int32_t behaviour;
        std::int32_t priority;
        std::uint64_t mask;
        std::uint64_t newMask;
        std::int32_t newPriority;
        std::int32_t code;
    };
    const Case cases[] = {
        {"AnyProcess of an equal priority is closed by its owner", kAnyProcess, 0, 0x1, 0x1, 0, 0},
        {"AnyProcess of a lower (signed) priority is closed by its owner", kAnyProcess, -1, 0x3, 0x2, 0, 0},
        {"AnyProcess of a higher (signed) priority stays", kAnyProcess, 0, 0x1, 0x1, -1, kReserved},
        {"SameProcess stays", kSameProcess, 0, 0x1, 0x1, 0, kReserved},
        {"Never stays", kNever, 0, 0x1, 0x1, 5, kReserved},
        {"sessions on other channels coexist", kNever, 0, 0x1, 0x2, 0, 0},
    };
    std::int32_t device = 200;
    int closes = 0;
    std::string closedHandles;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++device;
        const auto session = static_cast<std::uint32_t>(device);
        ASSERT_EQ("added 0", owner->ask(addCommand(device, session, c.behaviour, c.mask, c.priority)));
        EXPECT_EQ(c.code, reserve(device, c.newMask, c.newPriority));
        const bool closesOwners = c.code == 0 && (c.mask & c.newMask) != 0;
        if (closesOwners) {
            ++closes;
            closedHandles += (closedHandles.empty() ? "" : ",") + std::to_string(session);
        }
        EXPECT_EQ("closed " + (closedHandles.empty() ? std::string("-") : closedHandles),
                  owner->ask("waitclosed " + std::to_string(closes)));
        if (c.code == 0) {
            // The new session is recorded beside whatever stays.
            ASSERT_EQ(0, add(makeEntry(device, session + 1000, kSameProcess, c.newMask, c.newPriority)));
            EXPECT_EQ(closesOwners ? 1u : 2u, rows(device).size());
        }
    }
    EXPECT_EQ(0, owner->wait());
}

TEST_F(SessionTable, ASessionRecordedWhileAReservationWaitsForACloseIsMetInWhateverSlot) {
    // The reservation gives the table up while the session it asked for closes. Meanwhile another
    // open of this process records its session in the first empty slot: the one the closed session
    // left, which the scan has passed. That open may get the closed session's handle again from
    // an engine that hands freed handles out again.
    struct Case {
        const char* what;
        bool firstLeaves;               // the first close leaves its session in the table
        std::int32_t recordedMeanwhile; // the behaviour of the session recorded meanwhile, or -1
        bool sameHandle;                // the session recorded meanwhile has the closed one's handle
        std::int32_t code;
        std::size_t asked;              // sessions the reservation asked to close
        std::size_t rowsLeft;
    };
    const Case cases[] = {
        {"one that may be closed is closed too", false, kSameProcess, false, 0, 2, 0},
        {"one that may not be closed refuses the new session", false, kNever, false, kReserved, 1, 1},
        {"one that got the closed session's handle is closed too", false, kSameProcess, true, 0, 2, 0},
        // Nothing waits for an asked session to leave; it is asked once, and the scan ends.
        {"a session that stays when asked is asked once", true, -1, false, 0, 1, 1},
    };
    std::int32_t device = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++device;
        const auto first = static_cast<std::uint32_t>(device);
        const std::uint32_t meanwhile = c.sameHandle ? first : first + 1000;
        ASSERT_EQ(0, add(makeEntry(device, first, kSameProcess, 0x3, 0)));
        ASSERT_EQ(1u, rows(device).size());
        closed_.clear();
        int asks = 0;
        // A session left in place goes when asked again, so that a scan that asks again still ends.
        leaves_ = [&](std::uint32_t session) { return c.firstLeaves && session == first && ++asks == 1; };
        // Recorded once: a session that got the first one's handle closes under that handle too.
        bool recorded = false;
        afterClose_ = [&](std::uint32_t session) {
            if (c.recordedMeanwhile >= 0 && session == first && !recorded) {
                recorded = true;
                EXPECT_EQ(0, add(makeEntry(device, meanwhile, c.recordedMeanwhile, 0x2, 0)));
            }
        };
        EXPECT_EQ(c.code, reserve(device, 0x2, 0));
        EXPECT_EQ(c.asked, closed_.size());
        EXPECT_EQ(c.rowsLeft, rows(device).size());
        leaves_ = nullptr;
        afterClose_ = nullptr;
        remove(first);
        remove(meanwhile);
        EXPECT_EQ(0u, rows(device).size());
    }
}

TEST_F(SessionTable, RowsOfEndedProcessesAreClearedByScansAndByANewManager) {
    auto owner = startOwner();
    ASSERT_EQ("added 0", owner->ask(addCommand(301, 1, kSameProcess, 0x1, 9)));
    ASSERT_EQ("added 0", owner->ask(addCommand(302, 2, kNever, 0x1, 9)));
    ASSERT_EQ("added 0", owner->ask(addCommand(303, 3, kNever, 0x1, 9)));
    ASSERT_EQ("added 0", owner->ask(addCommand(304, 4, kNever, 0x1, 9)));
    owner->kill();
    siginfo_t info{};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(owner->pid()), &info, WEXITED | WNOWAIT));

    // Reading the sessions skips the rows, but leaves them.
    qvtpl::Vector<SessionInformation> sessions;
    manager_->getSessions(301, sessions, status_);
    EXPECT_EQ(0u, sessions.size());
    EXPECT_EQ(1u, rows(301).size());

    // Every scan of a device clears what it meets.
    EXPECT_EQ(0, reserve(301, 0x1, 0));
    EXPECT_EQ(0u, rows(301).size());
    {
        qvkord::ScopedLock table(*manager_, status_);
        EXPECT_FALSE(manager_->isReserved(&table, 302, AutoCloseBehavior::Never, 2, 0x1, status_));
        qvtpl::Vector<std::uint64_t> masks;
        manager_->getChannelMasks(&table, 303, masks, status_);
        EXPECT_EQ(0u, masks.size());
    }
    EXPECT_EQ(0u, rows(302).size());
    EXPECT_EQ(0u, rows(303).size());

    // A manager made in any process clears the rest.
    auto next = startOwner();
    EXPECT_EQ("manager 0", next->ask("manager"));
    EXPECT_EQ(0u, rows(304).size());
}

// isReserved and getChannelMasks see the live rows of another process and pass over those of an
// ended one (clearing them); a reservation of the whole device (every channel, priority 0) meets
// every live row of the device.
TEST_F(SessionTable, ReservedAndChannelMasksSeeLiveRowsOfOtherProcessesOnly) {
    auto owner = startOwner();
    auto ended = startOwner();
    ASSERT_EQ("added 0", owner->ask(addCommand(500, 1, kAnyProcess, 0x6, 0)));
    ASSERT_EQ("added 0", ended->ask(addCommand(500, 2, kAnyProcess, 0x1, 0)));
    ASSERT_EQ("added 0", owner->ask(addCommand(500, 3, kSameProcess, 0x10, 0)));
    ended->kill();
    siginfo_t info{};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(ended->pid()), &info, WEXITED | WNOWAIT));

    struct Case {
        const char* what;
        AutoCloseBehavior behaviour;
        std::int32_t reservationClass;
        std::uint64_t mask;
        bool reserved;
    };
    const Case cases[] = {
        // First, while the ended process's row is still there.
        {"only the ended process's row shares the channel", AutoCloseBehavior::AnyProcess, 2, 0x1, false},
        {"a live row shares a channel", AutoCloseBehavior::AnyProcess, 2, 0x3, true},
        {"the live row of that behaviour has other channels", AutoCloseBehavior::AnyProcess, 2, 0x18, false},
        {"another behaviour", AutoCloseBehavior::Never, 2, 0x16, false},
        {"another class", AutoCloseBehavior::AnyProcess, 3, 0x2, false},
        {"the second live row", AutoCloseBehavior::SameProcess, 2, 0x11, true},
    };
    {
        qvkord::ScopedLock table(*manager_, status_);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(c.reserved, manager_->isReserved(&table, 500, c.behaviour, c.reservationClass, c.mask, status_));
        }
        EXPECT_EQ(2u, rows(500).size()) << "the ended process's row was cleared";
        qvtpl::Vector<std::uint64_t> masks;
        masks.pushBack(0xFF, status_);  // emptied first
        manager_->getChannelMasks(&table, 500, masks, status_);
        ASSERT_EQ(2u, masks.size());
        EXPECT_EQ(0x6u, masks[0]);
        EXPECT_EQ(0x10u, masks[1]);
        EXPECT_EQ(0, status_.code()) << status_.text();
    }

    // The whole device against one live row of another process each.
    struct Whole {
        const char* what;
        std::int32_t behaviour;
        std::int32_t priority;
        std::uint64_t mask;
        std::int32_t code;
    };
    const Whole wholes[] = {
        {"a row that may not be closed refuses", kSameProcess, 0, 0x1, kReserved},
        {"a row of a higher priority refuses", kAnyProcess, 1, 0x1, kReserved},
        {"a row of priority 0 on the last channel bit is closed by its owner", kAnyProcess, 0, 0x8000000000000000u, 0},
        {"a row of a negative priority is closed by its owner", kAnyProcess, -1, 0x2, 0},
    };
    {
        qverr::Status status;
        qvkord::ScopedLock table(*manager_, status);
        manager_->reserveDevice(&table, 500, kReserved, status);
        EXPECT_EQ(kReserved, status.code()) << "session 3 (SameProcess) refuses";
    }
    EXPECT_EQ("closed 1", owner->ask("waitclosed 1")) << "session 1 (AnyProcess, priority 0) was asked to close";
    // The owner's closes so far.
    int closes = 1;
    std::string closedHandles = "1";
    std::int32_t device = 510;
    for (const Whole& w : wholes) {
        SCOPED_TRACE(w.what);
        ++device;
        const auto session = static_cast<std::uint32_t>(device);
        ASSERT_EQ("added 0", owner->ask(addCommand(device, session, w.behaviour, w.mask, w.priority)));
        qverr::Status status;
        {
            qvkord::ScopedLock table(*manager_, status);
            manager_->reserveDevice(&table, device, kReserved, status);
        }
        EXPECT_EQ(w.code, status.code());
        if (w.code == 0) {
            ++closes;
            closedHandles += "," + std::to_string(session);
        }
        EXPECT_EQ("closed " + closedHandles, owner->ask("waitclosed " + std::to_string(closes)));
        EXPECT_EQ(w.code == 0 ? 0u : 1u, rows(device).size());
    }
    EXPECT_EQ(0, owner->wait());
}

// The channel masks of a device read before anything else met the ended process's row: the
// live rows' masks only, in table order, and the ended row cleared.
TEST_F(SessionTable, ChannelMasksMeetingAnEndedRowFirstGiveTheLiveRowsAndClearIt) {
    auto owner = startOwner();
    auto ended = startOwner();
    ASSERT_EQ("added 0", owner->ask(addCommand(600, 1, kAnyProcess, 0x6, 0)));
    ASSERT_EQ("added 0", ended->ask(addCommand(600, 2, kSameProcess, 0x1, 0)));
    ASSERT_EQ(0, add(makeEntry(600, 3, kSameProcess, 0x10, 0)));
    ASSERT_EQ("added 0", ended->ask(addCommand(600, 4, kNever, 0x20, 0)));
    ended->kill();
    siginfo_t info{};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(ended->pid()), &info, WEXITED | WNOWAIT));
    ASSERT_EQ(4u, rows(600).size());

    qvtpl::Vector<std::uint64_t> masks;
    {
        qvkord::ScopedLock table(*manager_, status_);
        manager_->getChannelMasks(&table, 600, masks, status_);
    }
    EXPECT_EQ(0, status_.code()) << status_.text();
    ASSERT_EQ(2u, masks.size());
    EXPECT_EQ(0x6u, masks[0]);
    EXPECT_EQ(0x10u, masks[1]);
    const auto left = rows(600);
    ASSERT_EQ(2u, left.size());
    EXPECT_EQ(1u, left[0].session);
    EXPECT_EQ(3u, left[1].session);
    remove(3);
    EXPECT_EQ(0, owner->wait());
}

TEST_F(SessionTable, DeviceInUseClearsOnlyUpToTheFirstLiveRow) {
    auto ended = startOwner();
    ASSERT_EQ("added 0", ended->ask(addCommand(400, 1, kSameProcess, 0x1, 0)));
    ASSERT_EQ(0, add(makeEntry(400, 2, kSameProcess, 0x2, 0)));
    ASSERT_EQ("added 0", ended->ask(addCommand(400, 3, kSameProcess, 0x4, 0)));
    ended->kill();
    ended->wait();
    qvkord::ScopedLock table(*manager_, status_);
    EXPECT_TRUE(manager_->isDeviceInUse(&table, 400, status_));
    EXPECT_FALSE(manager_->isDeviceInUse(&table, 401, status_));
    const auto left = rows(400);
    ASSERT_EQ(2u, left.size());
    EXPECT_EQ(2u, left[0].session);
    EXPECT_EQ(3u, left[1].session);
}

TEST_F(SessionTable, TheTableHolds2048RowsAndRefusesTheNextWithoutLeavingAListener) {
    {
        // 2047 rows of this process, written directly to spare the time of 2047 scans.
        qvkord::ScopedLock guard(memory_, status_);
        qvkord::SessionInformationTable view(memory_.data(), memory_.size());
        ASSERT_EQ(2048u, view.count());
        for (std::size_t slot = 0; slot < 2047; ++slot) {
            SessionInformation entry = makeEntry(7, static_cast<std::uint32_t>(slot + 1), kSameProcess, 1, 0);
            entry.processId = _getpid();
            view.write(slot, entry);
        }
    }
    EXPECT_EQ(0, add(makeEntry(8, 5000, kAnyProcess, 1, 0)));
    EXPECT_TRUE(autoClose_.hasListener(5000));

    qverr::Status status;
    {
        qvkord::ScopedLock table(*manager_, status);
        manager_->addSession(&table, makeEntry(8, 5001, kAnyProcess, 1, 0), status);
    }
    EXPECT_EQ(static_cast<std::int32_t>(0xBFFA0001u), status.code());
    EXPECT_EQ("ivierrors::ERR_INSTR_SPECIFIC", qvtest::jsonMember(status.text(), "error_constant"));
    EXPECT_EQ("kVeskMaxNumSessionsExceeded", qvtest::jsonMember(status.text(), "translator_info.ordered_data.0.usage"));
    EXPECT_FALSE(autoClose_.hasListener(5001));
    EXPECT_EQ(1u, rows(8).size());
}

TEST_F(SessionTable, ANonAsciiNameOf300CharactersThroughTheLocalizedForms) {
    struct Case {
        const char* what;
        std::int32_t language;
        std::string name;      // in the language's code page
        std::string stored;    // UTF-8, as the table keeps it
        std::size_t buffer;    // for the localized read
        std::string readBack;  // in the code page
    };
    const std::string e1252 = "\xE9";      // é in code page 1252
    const std::string eUtf8 = "\xC3\xA9";  // é in UTF-8
    const std::string nichi932 = "\x93\xFA";       // 日 in code page 932
    const std::string nichiUtf8 = "\xE6\x97\xA5";  // 日 in UTF-8
    auto repeat = [](const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i) {
            r += s;
        }
        return r;
    };
    const Case cases[] = {
        // 'a' and 126 é fill 253 bytes; the next é would cross 254.
        {"English", 0, "a" + repeat(e1252, 299), "a" + repeat(eUtf8, 126), 100, "a" + repeat(e1252, 98)},
        // 84 characters of 3 bytes fill 252 bytes; 5 bytes of buffer hold two characters.
        {"Japanese", 3, repeat(nichi932, 300), repeat(nichiUtf8, 84), 6, repeat(nichi932, 2)},
    };
    std::uint32_t session = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++session;
        SessionInformation entry = makeEntry(600, session, kSameProcess, 1, 0);
        // The caller's name, in the code page, cut to the field as session open copies it.
        std::memset(entry.resourceName, 0, sizeof entry.resourceName);
        std::memcpy(entry.resourceName, c.name.data(), 254);
        qverr::Status status;
        qvkord::ScopedLock table(*manager_, status);
        manager_->addSessionLocalized(&table, entry, c.language, status);
        ASSERT_EQ(0, status.code()) << status.text();
        char buffer[300];
        manager_->getResourceName(&table, session, sizeof buffer, buffer, status);
        const std::string stored = c.stored.substr(0, qvkord::utf8PrefixLength(c.stored.data(), c.stored.size(), 254));
        EXPECT_EQ(stored, std::string(buffer));
        manager_->getResourceNameLocalized(&table, session, c.buffer, buffer, c.language, status);
        EXPECT_EQ(c.readBack, std::string(buffer));
        EXPECT_EQ(0, status.code()) << status.text();
    }
    // A small UTF-8 buffer is cut between characters; an unknown session leaves the buffer.
    qvkord::ScopedLock table(*manager_, status_);
    char small[3] = {'x', 'x', 'x'};
    manager_->getResourceName(&table, 601, sizeof small, small, status_);
    EXPECT_STREQ("a", small);
    char untouched[4] = "old";
    manager_->getResourceName(&table, 999, sizeof untouched, untouched, status_);
    manager_->removeSession(&table, 0, status_);
    EXPECT_STREQ("old", untouched);
    EXPECT_EQ(0, status_.code());
}

TEST_F(SessionTable, AnOwnerEndsCleanlyWithSessionsOpenWithACloseUnderWayAndWithNone) {
    struct Case {
        const char* what;
        bool sessions;  // a session that listens and one that does not
        bool closing;   // another process asked for the listening one's close, still under way at exit
    };
    const Case cases[] = {
        {"no session", false, false},
        {"sessions open", true, false},
        {"a close under way while main returns", true, true},
    };
    std::int32_t device = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++device;
        const auto session = static_cast<std::uint32_t>(device);
        auto owner = startOwner();
        ASSERT_EQ("manager 0", owner->ask("manager"));
        if (c.sessions) {
            ASSERT_EQ("added 0", owner->ask(addCommand(device, session, kAnyProcess, 0x1, 0)));
            ASSERT_EQ("added 0", owner->ask(addCommand(device, session + 1, kSameProcess, 0x2, 0)));
        }
        if (c.closing) {
            ASSERT_EQ("ok", owner->ask("holdcloses exit"));
            requestCloseOf(static_cast<std::int32_t>(owner->pid()), session);
            ASSERT_EQ("closing " + std::to_string(session), owner->readLine());
        }
        EXPECT_EQ(0, owner->wait());
        if (c.closing) {
            // The close asked for the manager once the exit had begun, and got none.
            EXPECT_EQ("manager -52003", owner->readLine());
        }
        EXPECT_EQ(0u, rows(device).size());
    }
}

TEST_F(SessionTable, AHandleTheEngineHandsOutAgainWhileItsOldCloseWaitsForTheTableOpensWithoutWaitingForIt) {
    qvtest::installStandin("qvivi");
    auto owner = startOwner();
    ASSERT_EQ("ok", owner->ask("reusehandles"));
    const std::string engine = owner->ask("enginenew");
    ASSERT_EQ(0u, engine.rfind("engine ", 0)) << engine;
    const std::string vi = engine.substr(7);
    const auto session = static_cast<std::uint32_t>(std::stoul(vi));
    ASSERT_EQ("added 0", owner->ask(addCommand(800, session, kAnyProcess, 0x1, 0)));

    // Another process asks for the session's close; the owner's listener starts it, and its close
    // will wait for the table lock while the owner opens the next session.
    ASSERT_EQ("ok", owner->ask("holdcloses add"));
    requestCloseOf(static_cast<std::int32_t>(owner->pid()), session);
    ASSERT_EQ("closing " + vi, owner->readLine());
    // Meanwhile the owner closes the session itself, and the engine hands its handle out again.
    ASSERT_EQ("removed 0", owner->ask("remove " + vi));
    ASSERT_EQ("disposed 0", owner->ask("enginedispose " + vi));
    ASSERT_EQ(engine, owner->ask("enginenew"));

    // Recording the new session under the table lock starts its listener without waiting for the
    // old one, whose close then runs: it closes what now has that handle.
    ASSERT_EQ("added 0", owner->ask(addCommand(800, session, kAnyProcess, 0x1, 0)));
    EXPECT_EQ("closed " + vi, owner->ask("waitclosed 1"));
    EXPECT_EQ(0u, rows(800).size());
    EXPECT_EQ(0, reserve(800, 0x1, 0));  // the table is free for everybody
    EXPECT_EQ(0, owner->wait());
}

// 100 sessions that any process may close, opened and closed one after the other in this
// process, leave no auto-close file behind.
TEST_F(SessionTable, SessionsThatAnyProcessMayCloseLeaveNoAutoCloseFileOnceClosed) {
    for (std::uint32_t session = 1; session <= 100; ++session) {
        ASSERT_EQ(0, add(makeEntry(910, session, kAnyProcess, 0x1, 0)));
        ASSERT_EQ(2u, autoCloseFilesOf(_getpid(), session).size());
        remove(session);
    }
    EXPECT_EQ(std::vector<std::string>{}, autoCloseFiles());
}

// Processes with one session each that any process may close, closed before the process ends
// or still open when it ends: none leaves an auto-close file behind. A file that a process
// leaves is left by every process of its kind, so a few of each kind show it. (The processes are
// forked by one helper before it uses the library, which spares the starts of an executable.)
TEST_F(SessionTable, ProcessesWithASessionThatAnyProcessMayCloseLeaveNoAutoCloseFile) {
    constexpr int kProcesses = 8;
    qvtest::HelperProcess spawner("qvtest_sessiontable_helper", {"spawn", std::to_string(kProcesses), "920"});
    ASSERT_EQ("ready", spawner.readLine());
    for (int i = 0; i < kProcesses; ++i) {
        ASSERT_EQ("child " + std::to_string(i) + " 0", spawner.readLine());
    }
    EXPECT_EQ(0, spawner.wait());
    EXPECT_EQ(std::vector<std::string>{}, autoCloseFiles());
    EXPECT_EQ(0u, rows(920).size());
}

// An owner killed with a session that any process may close leaves the session's auto-close
// files only until its entry is cleared from the table: by the next open of that device (its
// reservation), by any other scan of the device that meets it, or by a manager made anew.
TEST_F(SessionTable, AKilledOwnersAutoCloseFilesGoWhenItsEntryIsCleared) {
    const struct {
        const char* what;
        std::function<void(std::int32_t device)> clear;
    } cases[] = {
        {"a reservation", [this](std::int32_t device) { EXPECT_EQ(0, reserve(device, 0x1, 0)); }},
        {"isReserved",
         [this](std::int32_t device) {
             qverr::Status status;
             qvkord::ScopedLock table(*manager_, status);
             EXPECT_FALSE(manager_->isReserved(&table, device, AutoCloseBehavior::AnyProcess, 2, 0x1, status));
             EXPECT_EQ(0, status.code());
         }},
        {"getChannelMasks",
         [this](std::int32_t device) {
             qverr::Status status;
             qvkord::ScopedLock table(*manager_, status);
             qvtpl::Vector<std::uint64_t> masks;
             manager_->getChannelMasks(&table, device, masks, status);
             EXPECT_EQ(0u, masks.size());
         }},
        {"a new manager",
         [](std::int32_t) {
             auto next = startOwner();
             EXPECT_EQ("manager 0", next->ask("manager"));
             EXPECT_EQ(0, next->wait());
         }},
    };
    std::int32_t device = 930;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++device;
        auto owner = startOwner();
        ASSERT_EQ("added 0", owner->ask(addCommand(device, 5, kAnyProcess, 0x1, 0)));
        const pid_t pid = owner->pid();
        ASSERT_EQ(2u, autoCloseFilesOf(pid, 5).size());
        owner->kill();
        ASSERT_EQ(128 + SIGKILL, owner->wait());
        EXPECT_EQ(2u, autoCloseFilesOf(pid, 5).size());

        c.clear(device);
        EXPECT_EQ(0u, rows(device).size());
        EXPECT_EQ(std::vector<std::string>{}, autoCloseFilesOf(pid, 5));
    }
}

// An owner with a session that any process may close forks a child (a worker of a pre-forking
// server, say) that ends through exit(0). The child ends at once and leaves its parent's
// machine-wide state alone: another process takes the auto-close lock, and the owner's own close
// of the session ends its listener.
TEST_F(SessionTable, AChildForkedByAnOwnerEndsWithoutTouchingTheOwnersListenersAndLocks) {
    auto owner = startOwner();
    // Whatever a first listener starts for the whole process stays.
    ASSERT_EQ("added 0", owner->ask(addCommand(940, 8, kAnyProcess, 0x2, 0)));
    ASSERT_EQ("removed 0", owner->ask("remove 8"));
    const std::string threads = owner->ask("threads");
    ASSERT_EQ("added 0", owner->ask(addCommand(940, 9, kAnyProcess, 0x1, 0)));

    EXPECT_EQ("forked 0", owner->ask("fork"));
    // A child that asks for the process's manager is refused: the table is its parent's.
    EXPECT_EQ("forked 0", owner->ask("forkasks"));
    // The child has ended: a lock it kept would never be free again.
    EXPECT_TRUE(takesLockWithin(kAutoCloseLockName, qvtest::kGuard));
    EXPECT_EQ("removed 0", owner->ask("remove 9"));
    EXPECT_EQ(threads, owner->askUntil("threads", threads));
    EXPECT_EQ(0, owner->wait());
    EXPECT_EQ(std::vector<std::string>{}, autoCloseFiles());
}

// A process that has handed out device identifiers forks a child that ends through exit(0): the
// child leaves its parent's hold on the machine's device table alone, so the next process to
// open the table finds the identifiers handed out, rather than starting the table afresh.
TEST_F(SessionTable, DeviceIdentifiersStayWhenAChildForkedByTheirOwnerEnds) {
    auto owner = startOwner();
    ASSERT_EQ("id 1", owner->ask("locid 1 1 1"));
    ASSERT_EQ("id 2", owner->ask("locid 2 2 2"));
    EXPECT_EQ("forked 0", owner->ask("fork"));
    qverr::Status status;
    EXPECT_EQ(2, qvkord::getDeviceIdForLocation(2, 2, 2, status));
    EXPECT_EQ(3, qvkord::getDeviceIdForLocation(3, 3, 3, status));
    EXPECT_EQ(0, status.code()) << status.text();
    EXPECT_EQ(0, owner->wait());
}

// The process's table whose memory cannot be made (a folder stands where its file goes): the
// threads that ask for it at once all get the first creation's failure and no table. Under
// ThreadSanitizer this also shows that the failure is handed on without a data race.
TEST(SessionTableSingleton, AFailedFirstCreationIsGivenToEveryThreadThatAsksAtOnce) {
    std::string folder;
    for (const char* part : {"\\ProgramData", "\\Quorvane", "\\Shared Memory", "\\kord", "\\shm",
                             "\\qvTavrelRemoteSessionInformationSharedMemory"}) {
        folder += part;
        ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) << folder;
    }
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::int32_t> codes(kThreads, 0);
    std::vector<const void*> managers(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            qverr::Status status;
            managers[i] = qvkord::getSessionInformationManager(status);
            codes[i] = status.code();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(nullptr, managers[i]);
        EXPECT_LT(codes[i], 0);
        EXPECT_EQ(codes[0], codes[i]);
    }
}

}  // namespace
