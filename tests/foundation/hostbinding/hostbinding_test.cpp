// The binding of the graphical host environment's run-time: where the run-time is found, the
// entries reached through it, the per-entry cache of resolved exports, and the fatal paths.
#include "foundation/hostbinding/HostBinding.h"
#include "platform/standins/gvrt/gvrt.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using hostbinding::Handle;

// A run-time stand-in loaded into this process, with its control functions.
struct Runtime {
    std::string name;
    HMODULE module = nullptr;
    QvsimGvrtCallsFn calls = nullptr;
    QvsimGvrtHandleSizeFn handleSize = nullptr;
    QvsimGvrtLiveHandlesFn liveHandles = nullptr;
    QvsimGvrtSetLanguageFn setLanguage = nullptr;
    QvsimGvrtFailAllocationsFn failAllocations = nullptr;

    int64_t newZeroedCalls() const {
        return calls("GvHandleNewZeroed");
    }
};

// Installs the stand-in `target` as "<name>.dll" and loads it; `module` stays null on failure.
Runtime loadRuntime(const std::string& name, const std::string& target = "gvrt") {
    qvtest::installStandin(target, name);
    Runtime r;
    r.name = name;
    r.module = LoadLibraryA((name + ".dll").c_str());
    if (r.module != nullptr) {
        r.calls = reinterpret_cast<QvsimGvrtCallsFn>(GetProcAddress(r.module, "qvsim_gvrtCalls"));
        r.handleSize = reinterpret_cast<QvsimGvrtHandleSizeFn>(GetProcAddress(r.module, "qvsim_gvrtHandleSize"));
        r.liveHandles = reinterpret_cast<QvsimGvrtLiveHandlesFn>(GetProcAddress(r.module, "qvsim_gvrtLiveHandles"));
        r.setLanguage = reinterpret_cast<QvsimGvrtSetLanguageFn>(GetProcAddress(r.module, "qvsim_gvrtSetLanguage"));
        r.failAllocations =
            reinterpret_cast<QvsimGvrtFailAllocationsFn>(GetProcAddress(r.module, "qvsim_gvrtFailAllocations"));
    }
    return r;
}

// Makes and frees one handle through the binding and tells which of `runtimes` did it (its name),
// "none" when none did, "several" when the calls went to more than one.
std::string whereCallsLand(const std::vector<const Runtime*>& runtimes) {
    std::vector<int64_t> before;
    for (const Runtime* r : runtimes) {
        before.push_back(r->newZeroedCalls());
    }
    Handle h = hostbinding::handleNewZeroed(4);
    std::string landed = "none";
    for (size_t i = 0; i < runtimes.size(); ++i) {
        if (runtimes[i]->newZeroedCalls() != before[i]) {
            landed = landed == "none" ? runtimes[i]->name : "several";
        }
    }
    // A handle freed in another run-time than the one that made it is refused.
    EXPECT_EQ(GVRT_NO_ERROR, hostbinding::handleDispose(h)) << landed;
    return landed;
}

// `text` as a POSIX extended regular expression matching it literally.
std::string literally(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr(".[]()*+?^$|{}\\", c) != nullptr) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string notInHostMessage() {
    return literally("Fatal Error: graviov.lib was not called from a Gravio process.");
}

std::string unresolvableMessage(const std::string& exportName) {
    return literally("Fatal Error: graviov.lib was unable to locate a suitable location to resolve \"" + exportName +
                     "\". This may happen when too many instances of Gravio have been loaded into the same process.");
}

// A counted string (length byte, then the characters).
std::basic_string<unsigned char> counted(const std::string& text) {
    std::basic_string<unsigned char> out(1, static_cast<unsigned char>(text.size()));
    out.append(text.begin(), text.end());
    return out;
}

std::string countedText(const unsigned char* block) {
    return std::string(reinterpret_cast<const char*>(block + 1), block[0]);
}

// --- Where the run-time is found -------------------------------------------------------------

TEST(HostBindingSearch, OnlyModulesAlreadyInTheProcessAreConsidered) {
    qvtest::installStandin("gvrt");
    qvtest::installStandin("gvrt", "gvffrt");
    EXPECT_EQ(nullptr, hostbinding::gvBindFindRuntimeModule());
    EXPECT_EQ(nullptr, GetModuleHandleA("gvrt.dll"));
    EXPECT_EQ(nullptr, GetModuleHandleA("gvffrt.dll"));
}

TEST(HostBindingSearch, HandleFunctionsAreAvailableOnlyFromARuntimeThatExportsThem) {
    EXPECT_FALSE(hostbinding::handleFunctionsAvailable());
    const Runtime gvrt = loadRuntime("gvrt");
    ASSERT_NE(nullptr, gvrt.module);
    EXPECT_TRUE(hostbinding::handleFunctionsAvailable());
    // A module the host names wins the search, and it has no handle functions.
    const Runtime other = loadRuntime("gvother", "qvivi");
    ASSERT_NE(nullptr, other.module);
    SetGVRTModule(other.module);
    EXPECT_FALSE(hostbinding::handleFunctionsAvailable());
    SetGVRTModule(nullptr);
    EXPECT_TRUE(hostbinding::handleFunctionsAvailable());
}

TEST(HostBindingSearch, ThreadSlotThenSetModuleThenRuntimeNames) {
    const Runtime gvffrt = loadRuntime("gvffrt");
    const Runtime gvrt = loadRuntime("gvrt");
    const Runtime named = loadRuntime("gvnamed");
    const Runtime perThread = loadRuntime("gvthread");
    ASSERT_TRUE(gvffrt.module && gvrt.module && named.module && perThread.module);
    const std::vector<const Runtime*> all = {&gvffrt, &gvrt, &named, &perThread};
    const DWORD index = TlsAlloc();
    ASSERT_NE(TLS_OUT_OF_INDEXES, index);

    // "gvrt.dll" before "gvffrt.dll".
    EXPECT_EQ(gvrt.module, hostbinding::gvBindFindRuntimeModule());
    EXPECT_EQ("gvrt", whereCallsLand(all));

    // A module named by the host wins over both.
    SetGVRTModule(named.module);
    EXPECT_EQ(named.module, hostbinding::gvBindFindRuntimeModule());
    EXPECT_EQ("gvnamed", whereCallsLand(all));

    // A thread-local slot whose value is null on this thread changes nothing.
    SetGVRTTLSIndex(index);
    EXPECT_EQ("gvnamed", whereCallsLand(all));

    // A thread's own value wins over everything, for that thread only.
    ASSERT_TRUE(TlsSetValue(index, perThread.module));
    EXPECT_EQ(perThread.module, hostbinding::gvBindFindRuntimeModule());
    EXPECT_EQ("gvthread", whereCallsLand(all));
    std::string otherThread;
    std::thread([&] { otherThread = whereCallsLand(all); }).join();
    EXPECT_EQ("gvnamed", otherThread);

    // Without an index the slot is not read.
    SetGVRTTLSIndex(TLS_OUT_OF_INDEXES);
    EXPECT_EQ("gvnamed", whereCallsLand(all));

    // Without a named module the run-time names count again, as loaded now.
    SetGVRTModule(nullptr);
    EXPECT_EQ("gvrt", whereCallsLand(all));
    ASSERT_TRUE(FreeLibrary(gvrt.module));
    EXPECT_EQ(gvffrt.module, hostbinding::gvBindFindRuntimeModule());
    EXPECT_EQ("gvffrt", whereCallsLand({&gvffrt, &named, &perThread}));
    TlsFree(index);
}

TEST(HostBindingSearch, AHostProgramExportingTheRuntimeIsItsOwnRuntime) {
    qvtest::installStandin("gvrt");
    struct Case {
        std::vector<std::string> args;
        const char* landsIn;
    };
    const Case cases[] = {
        {{}, "program"},
        {{"load"}, "program"},     // the program comes before "gvrt.dll"
        {{"set"}, "gvrt"},         // a module named by the host comes before the program
    };
    for (const char* helper : {"qvtest_gvhost_gGVRTVersion", "qvtest_gvhost_GvAppHandleNew"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(helper) + (c.args.empty() ? "" : " " + c.args[0]));
            qvtest::HelperProcess child(helper, c.args);
            EXPECT_EQ(c.landsIn, child.readLine());
            EXPECT_EQ(0, child.wait());
        }
    }
}

// --- The entries ------------------------------------------------------------------------------

TEST(HostBindingEntries, HandlesAreMadeResizedAndFreedByTheRuntime) {
    const Runtime gvrt = loadRuntime("gvrt");
    ASSERT_NE(nullptr, gvrt.module);
    size_t size = 0;

    Handle h = hostbinding::handleNewZeroed(24);
    ASSERT_NE(nullptr, h);
    ASSERT_NE(nullptr, *h);
    ASSERT_EQ(1, gvrt.handleSize(h, &size));
    EXPECT_EQ(24u, size);
    EXPECT_EQ(std::string(24, '\0'), std::string(reinterpret_cast<const char*>(*h), 24));
    for (int i = 0; i < 24; ++i) {
        (*h)[i] = static_cast<unsigned char>(i + 1);
    }

    // Growing keeps the bytes and zero-fills the new ones; shrinking keeps the front.
    EXPECT_EQ(GVRT_NO_ERROR, hostbinding::handleResizeZeroed(h, 40));
    ASSERT_EQ(1, gvrt.handleSize(h, &size));
    EXPECT_EQ(40u, size);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(i < 24 ? i + 1 : 0, (*h)[i]) << "byte " << i;
    }
    EXPECT_EQ(GVRT_NO_ERROR, hostbinding::handleResizeZeroed(h, 8));
    ASSERT_EQ(1, gvrt.handleSize(h, &size));
    EXPECT_EQ(8u, size);
    EXPECT_EQ(8, (*h)[7]);

    EXPECT_EQ(GVRT_NO_ERROR, hostbinding::handleDispose(h));
    EXPECT_EQ(0, gvrt.liveHandles());
    // The run-time's results pass through unchanged.
    EXPECT_EQ(GVRT_ARGUMENT_ERROR, hostbinding::handleDispose(h));
    EXPECT_EQ(GVRT_ARGUMENT_ERROR, hostbinding::handleResizeZeroed(nullptr, 8));

    // An empty block still has an address.
    Handle empty = hostbinding::handleNewZeroed(0);
    ASSERT_NE(nullptr, empty);
    EXPECT_NE(nullptr, *empty);
    EXPECT_EQ(GVRT_NO_ERROR, hostbinding::handleDispose(empty));
}

TEST(HostBindingEntries, AllocationFailuresOfTheRuntimeReachTheCaller) {
    const Runtime gvrt = loadRuntime("gvrt");
    ASSERT_NE(nullptr, gvrt.module);
    gvrt.failAllocations(1);
    EXPECT_EQ(nullptr, hostbinding::handleNewZeroed(8));

    Handle h = hostbinding::handleNewZeroed(8);
    ASSERT_NE(nullptr, h);
    gvrt.failAllocations(1);
    EXPECT_EQ(GVRT_MEMORY_FULL, hostbinding::handleResizeZeroed(h, 4096));
    size_t size = 0;
    ASSERT_EQ(1, gvrt.handleSize(h, &size));
    EXPECT_EQ(8u, size);
    EXPECT_EQ(GVRT_NO_ERROR, hostbinding::handleDispose(h));
}

TEST(HostBindingEntries, LanguageTextIsACountedStringComparedByTheRuntime) {
    const Runtime gvrt = loadRuntime("gvrt");
    ASSERT_NE(nullptr, gvrt.module);
    const auto german = counted("German");
    const auto french = counted("French");
    const auto germ = counted("Germ");

    Handle text = nullptr;
    EXPECT_EQ(GVRT_NO_ERROR, hostbinding::languageText(&text));  // the run-time's default
    ASSERT_NE(nullptr, text);
    EXPECT_EQ("English", countedText(*text));

    gvrt.setLanguage("German");
    EXPECT_EQ(GVRT_NO_ERROR, hostbinding::languageText(&text));  // the same handle, resized
    EXPECT_EQ(1, gvrt.liveHandles());
    EXPECT_EQ("German", countedText(*text));
    EXPECT_EQ(0, hostbinding::countedStringCompare(*text, german.c_str()));
    EXPECT_NE(0, hostbinding::countedStringCompare(*text, french.c_str()));
    EXPECT_NE(0, hostbinding::countedStringCompare(*text, germ.c_str()));
    EXPECT_NE(0, hostbinding::countedStringCompare(germ.c_str(), *text));

    gvrt.setLanguage("ChineseS");
    EXPECT_EQ(GVRT_NO_ERROR, hostbinding::languageText(&text));
    EXPECT_EQ("ChineseS", countedText(*text));
    EXPECT_EQ(GVRT_NO_ERROR, hostbinding::handleDispose(text));
    EXPECT_EQ(0, gvrt.liveHandles());
}

// --- The cache ------------------------------------------------------------------------------

TEST(HostBindingCache, CopiesAndVersionsOfTheRuntimeEachKeepTheirOwnEntries) {
    const Runtime gvrt = loadRuntime("gvrt");
    const Runtime copy = loadRuntime("gvcopy");             // same image version, another module
    const Runtime v25 = loadRuntime("gvrt25", "gvrt_v25");  // another image version
    ASSERT_TRUE(gvrt.module && copy.module && v25.module);
    const std::vector<const Runtime*> all = {&gvrt, &copy, &v25};
    for (int round = 0; round < 3; ++round) {
        for (const Runtime* r : all) {
            SetGVRTModule(r->module);
            EXPECT_EQ(r->name, whereCallsLand(all)) << "round " << round;
        }
    }
    for (const Runtime* r : all) {
        EXPECT_EQ(3, r->newZeroedCalls()) << r->name;
        EXPECT_EQ(0, r->liveHandles()) << r->name;
    }
}

TEST(HostBindingCache, TheSlotsOfAnUnloadedRuntimeAreReused) {
    std::vector<Runtime> runtimes;
    for (int i = 0; i < 8; ++i) {
        runtimes.push_back(loadRuntime("gvslot" + std::to_string(i)));
        ASSERT_NE(nullptr, runtimes.back().module);
    }
    std::vector<const Runtime*> all;
    for (const Runtime& r : runtimes) {
        all.push_back(&r);
    }
    // Eight live run-times fill the eight slots of each entry used.
    for (const Runtime* r : all) {
        SetGVRTModule(r->module);
        EXPECT_EQ(r->name, whereCallsLand(all));
    }
    // A ninth finds the slots of one that was unloaded.
    ASSERT_TRUE(FreeLibrary(runtimes[3].module));
    all.erase(all.begin() + 3);
    const Runtime ninth = loadRuntime("gvslot8");
    ASSERT_NE(nullptr, ninth.module);
    all.push_back(&ninth);
    SetGVRTModule(ninth.module);
    EXPECT_EQ("gvslot8", whereCallsLand(all));
    // The others kept theirs.
    for (const Runtime* r : all) {
        SetGVRTModule(r->module);
        EXPECT_EQ(r->name, whereCallsLand(all));
    }
}

TEST(HostBindingCache, ConcurrentCallersAlwaysReachTheirOwnRuntime) {
    std::vector<Runtime> runtimes = {loadRuntime("gvrt"), loadRuntime("gvcopy1"), loadRuntime("gvcopy2"),
                                     loadRuntime("gvrt25", "gvrt_v25")};
    for (const Runtime& r : runtimes) {
        ASSERT_NE(nullptr, r.module) << r.name;
    }
    const DWORD index = TlsAlloc();
    ASSERT_NE(TLS_OUT_OF_INDEXES, index);
    SetGVRTTLSIndex(index);

    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    std::atomic<int> ready{0};
    std::atomic<int> misrouted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const Runtime& mine = runtimes[t % runtimes.size()];
            TlsSetValue(index, mine.module);
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kRounds; ++i) {
                Handle h = hostbinding::handleNewZeroed(static_cast<size_t>(t + 1));
                // Made by this thread's run-time, and freed by it again.
                if (h == nullptr || mine.handleSize(h, nullptr) != 1 || hostbinding::handleDispose(h) != GVRT_NO_ERROR) {
                    misrouted.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, misrouted.load());
    for (const Runtime& r : runtimes) {
        EXPECT_EQ(kRounds * kThreads / static_cast<int>(runtimes.size()), r.newZeroedCalls()) << r.name;
        EXPECT_EQ(0, r.liveHandles()) << r.name;
    }
    TlsFree(index);
}

// --- Fatal paths ------------------------------------------------------------------------------

TEST(HostBindingDeathTest, WithoutARuntimeEveryEntryEndsTheProcess) {
    // The library itself works without a run-time: only the entries need one.
    EXPECT_EQ(nullptr, hostbinding::gvBindFindRuntimeModule());
    const unsigned char empty[1] = {0};
    Handle text = nullptr;
    const std::pair<const char*, std::function<void()>> entries[] = {
        {"handleNewZeroed", [] { hostbinding::handleNewZeroed(8); }},
        {"handleResizeZeroed", [] { hostbinding::handleResizeZeroed(nullptr, 8); }},
        {"handleDispose", [] { hostbinding::handleDispose(nullptr); }},
        {"countedStringCompare", [&] { hostbinding::countedStringCompare(empty, empty); }},
        {"languageText", [&] { hostbinding::languageText(&text); }},
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.first);
        EXPECT_EXIT(entry.second(), ::testing::ExitedWithCode(1), notInHostMessage());
    }
    // A run-time that is installed but not loaded is not used.
    EXPECT_EXIT(
        {
            qvtest::installStandin("gvrt");
            hostbinding::handleNewZeroed(8);
        },
        ::testing::ExitedWithCode(1), notInHostMessage());
}

TEST(HostBindingDeathTest, ARuntimeWithoutTheLanguageEntryEndsTheProcessAtTheLanguageCall) {
    EXPECT_EXIT(
        {
            if (loadRuntime("gvrt", "gvrt_nolang").module == nullptr) {
                std::exit(3);
            }
            // Its other entries work.
            if (hostbinding::handleDispose(hostbinding::handleNewZeroed(8)) != GVRT_NO_ERROR) {
                std::exit(4);
            }
            Handle text = nullptr;
            hostbinding::languageText(&text);
        },
        ::testing::ExitedWithCode(1), unresolvableMessage("GvLanguageText"));
}

TEST(HostBindingDeathTest, ANinthLiveRuntimeFindsNoSlot) {
    EXPECT_EXIT(
        {
            std::vector<Runtime> runtimes;
            for (int i = 0; i < 9; ++i) {
                runtimes.push_back(loadRuntime("gvslot" + std::to_string(i)));
                if (runtimes.back().module == nullptr) {
                    std::exit(3);
                }
            }
            for (int i = 0; i < 8; ++i) {
                SetGVRTModule(runtimes[i].module);
                if (hostbinding::handleDispose(hostbinding::handleNewZeroed(8)) != GVRT_NO_ERROR) {
                    std::exit(4);
                }
            }
            // The slots are per entry: another entry still has room for the ninth.
            SetGVRTModule(runtimes[8].module);
            const unsigned char empty[1] = {0};
            if (hostbinding::countedStringCompare(empty, empty) != 0) {
                std::exit(5);
            }
            hostbinding::handleNewZeroed(8);
        },
        ::testing::ExitedWithCode(1), unresolvableMessage("GvHandleNewZeroed"));
}

}  // namespace
