// A helper process started by a test: its standard output is read line by line, it can be
// killed, and its end is awaited. It inherits the test's environment, so it shares the test's
// platform root ("machine").
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace qvtest {

class ChildProcess {
public:
    // Starts the helper executable `name` (see helperPath) with `args`.
    ChildProcess(const std::string& name, const std::vector<std::string>& args);
    // Kills the process when it still runs, and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const {
        return pid_;
    }
    // The next line the process writes (without its line break); empty at end of output or after
    // `timeoutMs` milliseconds.
    std::string readLine(int timeoutMs = 3000);
    // Sends SIGKILL.
    void kill();
    // Waits (at most `timeoutMs`) for the end and reaps the process: its exit status, 128 + the
    // signal that ended it, or -1 when it did not end in time.
    int wait(int timeoutMs = 3000);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string buffer_;
};

}  // namespace qvtest
