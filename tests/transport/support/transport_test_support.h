// Support of the transport tests: a wait policy over the platform's events and waits (for IO
// groups that run without pipes), a thread factory whose starts fail on demand, the capture of
// the transport library's diagnostics, a gate that holds calls, and polling for a condition
// (qvtest::eventually).
#pragma once

#include "platform/win32/win32.h"
#include "tests/support/eventually.h"
#include "transport/SingleTaskThreadPool.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <thrift/TOutput.h>
#include <thrift/transport/TTransportException.h>

namespace qvtest {

struct TestWaitPolicy {
    static HANDLE create_event() {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) {
            throw apache::thrift::transport::TTransportException("CreateEvent failed");
        }
        return event;
    }
    static void close_event(HANDLE event) { CloseHandle(event); }
    static void set_event(HANDLE event) { SetEvent(event); }
    static void reset_event(HANDLE event) { ResetEvent(event); }
    static int wait_for_multiple(const HANDLE* handles, uint32_t count, uint32_t timeoutMs) {
        DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
        if (result == WAIT_TIMEOUT) {
            return -1;
        }
        if (result < count) {
            return static_cast<int>(result);
        }
        throw apache::thrift::transport::TTransportException("wait_for_multiple failed");
    }
};

// Starts threads while it has starts left, then refuses as the system does when it has no thread
// to give (std::system_error with EAGAIN, what std::thread throws when pthread_create fails).
class RationedThreadFactory : public qvtransport::PoolThreadFactory {
public:
    explicit RationedThreadFactory(int starts = 1 << 30) : left(starts) {}
    std::thread start(std::function<void()> body) override {
        if (left.fetch_sub(1) <= 0) {
            ++refused;
            throw std::system_error(EAGAIN, std::generic_category(), "the thread could not start");
        }
        return qvtransport::PoolThreadFactory::start(std::move(body));
    }
    std::atomic<int> left;
    std::atomic<int> refused{0};
};

// Collects what the transport library writes to its diagnostic output while it lives.
class DiagnosticCapture {
public:
    DiagnosticCapture() {
        instance() = this;
        apache::thrift::GlobalOutput.setOutputFunction(&DiagnosticCapture::record);
    }
    ~DiagnosticCapture() {
        apache::thrift::GlobalOutput.setOutputFunction(&DiagnosticCapture::discard);
        instance() = nullptr;
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    size_t count(const std::string& text) {
        size_t n = 0;
        for (auto& m : messages()) {
            n += m.find(text) != std::string::npos;
        }
        return n;
    }

private:
    static DiagnosticCapture*& instance() {
        static DiagnosticCapture* current = nullptr;
        return current;
    }
    static void record(const char* message) {
        if (DiagnosticCapture* self = instance()) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->messages_.push_back(message);
        }
    }
    static void discard(const char*) {}
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Holds the threads that pass it until it is opened.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        ++inside_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --inside_;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Threads that passed or are passing.
    int arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }
    // Threads held now.
    int inside() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inside_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int inside_ = 0;
    bool open_ = false;
};

}  // namespace qvtest
