// The fixture of export groups that hand arrays to their callers as host array handles: the host
// run-time stand-in (gvrt) is loaded in this client process and in the owner process, and handles
// of this process are made and read for the tests.
#pragma once

#include "tests/qvtavrelRemote/client/export_group.h"

#include "platform/standins/gvrt/gvrt.h"
#include "platform/win32/win32.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qvtest {

class HostArrayGroup : public ExportGroup {
protected:
    void SetUp() override {
        qvtest::installStandin("gvrt");
        runtime_ = LoadLibraryA("gvrt.dll");
        ASSERT_NE(nullptr, runtime_);
        ExportGroup::SetUp();
    }
    void TearDown() override {
        ExportGroup::TearDown();
        // A SetUp that failed before loading the run-time made no handles to free or count.
        if (runtime_ == nullptr) {
            return;
        }
        for (unsigned char** h : made_) {
            gvrt<int32_t (*)(GvHandle)>("GvHandleDispose")(h);
        }
        EXPECT_EQ(0, liveHandles()) << "host array handles left in this process";
    }

    template <class F>
    F gvrt(const char* name) {
        return reinterpret_cast<F>(GetProcAddress(runtime_, name));
    }

    // A handle of this process's host run-time holding `count` at byte 0 and `elements` from byte
    // `first`; freed at the end of the test.
    template <class T>
    unsigned char** hostArray(const std::vector<T>& elements, std::size_t first) {
        unsigned char** h = gvrt<GvHandle (*)(size_t)>("GvHandleNewZeroed")(first + elements.size() * sizeof(T));
        const auto count = static_cast<int32_t>(elements.size());
        std::memcpy(*h, &count, sizeof count);
        if (!elements.empty()) {
            std::memcpy(*h + first, elements.data(), elements.size() * sizeof(T));
        }
        made_.push_back(h);
        return h;
    }
    unsigned char** doubleArray(const std::vector<double>& elements) { return hostArray(elements, 8); }

    static int32_t countOf(unsigned char** h) {
        int32_t count = 0;
        std::memcpy(&count, *h, sizeof count);
        return count;
    }
    // The elements the block's count names, from byte `first`.
    template <class T>
    static std::vector<T> elementsOf(unsigned char** h, std::size_t first) {
        std::vector<T> elements(static_cast<std::size_t>(std::max(0, countOf(h))));
        if (!elements.empty()) {
            std::memcpy(elements.data(), *h + first, elements.size() * sizeof(T));
        }
        return elements;
    }
    static std::vector<double> doublesOf(unsigned char** h) { return elementsOf<double>(h, 8); }

    std::size_t blockSize(unsigned char** h) {
        std::size_t size = 0;
        EXPECT_EQ(1, gvrt<QvsimGvrtHandleSizeFn>("qvsim_gvrtHandleSize")(h, &size));
        return size;
    }
    int64_t liveHandles() { return gvrt<QvsimGvrtLiveHandlesFn>("qvsim_gvrtLiveHandles")(); }
    void failAllocations(int32_t count) { gvrt<QvsimGvrtFailAllocationsFn>("qvsim_gvrtFailAllocations")(count); }
    // Handles the owner's host run-time holds now.
    std::string ownerHandles() { return owner_->ask("handles"); }

    // The group's table as ExportGroup::runGroup runs it; afterwards the owner holds no host
    // array handle of its own.
    void runHostArrayGroup(const std::vector<ExportCall>& table) {
        runGroup(table);
        EXPECT_EQ("ok 0", ownerHandles()) << "host array handles left in the owner";
    }

    HMODULE runtime_ = nullptr;

private:
    std::vector<unsigned char**> made_;
};

}  // namespace qvtest
