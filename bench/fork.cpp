// Fork latency of the usual fork-handler pattern of an application: its prepare handler locks
// the application's mutexes, which its threads hold while they call the library, and its parent
// and child handlers unlock them; the child ends through _exit at once. The handlers are
// registered before the library is loaded (the library is loaded with dlopen afterwards, as a
// plugin host loads it), so glibc runs the application's prepare handler after the platform
// layer's, inside the layer's fork handling: there it waits for a thread whose next call into the
// layer comes to the layer's closed gate for the fork, and that call must go on before the fork
// can end (see platform/win32/src/descriptors.cpp).
//
//   qvbench_fork [seconds] [runs] [all|library|plain|bare]
//       runs each case for `seconds` (default 1, at least kMinForks forks) `runs` times (default
//       5), in rounds: every case once per round, the first of them changing from round to round,
//       so that drift of the machine hits all alike. Each run is a process of its own, so that
//       only the library case ever loads the layer. Prints per case the median and range of the
//       runs' median fork latency, the slowest fork, how often the prepare handler found a thread
//       holding its mutex, and the median of the runs' median time from fork() to the child's first
//       line (its fork handlers, the layer's clean-up among them, have run by then) and the slowest;
//       then, per round, the ratio and the difference library - plain (their medians and ranges).
//       With one case named, runs that case alone (for a profiler: `perf record -g`, `perf sched
//       record` and `perf stat` follow the run's process).
//   qvbench_fork case library|plain|bare <seconds>
//       one run in this process (started by the above); prints
//       "<failed calls> <forks> <us> <waited> <child us> <us> <waited> <child us> ...".
//
// The cases:
//   library  the pattern, its threads calling the layer (loaded with dlopen after the handlers
//            were registered): each round opens a file (CreateFileA), works 1 ms on it, closes it,
//            then creates and closes a named semaphore, all under the thread's mutex;
//   plain    the same pattern and rounds through the system alone (open, close, sem_open,
//            sem_close, sem_unlink), the layer never loaded;
//   bare     a fork with no threads and no handlers, for scale.
// Each fork of the first two is made while the first thread is inside a round (between its open
// and its close), so that its prepare handler waits for that thread.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

enum class Case { Library, Plain, Bare };

const char* caseName(Case c) {
    return c == Case::Library ? "library" : c == Case::Plain ? "plain" : "bare";
}

const char* caseLabel(Case c) {
    return c == Case::Library ? "(a) handlers, threads in the library"
           : c == Case::Plain ? "(b) handlers, threads without the library"
                              : "(c) plain fork, no threads";
}

// The application's threads, each with a mutex of its own, held through each round of its work;
// how long a round works under the mutex between its calls, and how long it waits outside it.
constexpr int kWorkers = 2;
constexpr microseconds kHold{1000};
constexpr microseconds kGap{500};
// The least number of forks of one run, whatever `seconds` says (a fork may take seconds).
constexpr size_t kMinForks = 5;

std::mutex g_applicationLocks[kWorkers];
std::atomic<bool> g_handlersLock{false};
// Set by the prepare handler on the forking thread: whether a thread held one of the mutexes.
bool g_prepareWaited = false;

void prepareHandler() {
    g_prepareWaited = false;
    if (!g_handlersLock.load()) {
        return;
    }
    for (std::mutex& lock : g_applicationLocks) {
        if (!lock.try_lock()) {
            g_prepareWaited = true;
            lock.lock();
        }
    }
}

void unlockApplicationLocks() {
    if (g_handlersLock.load()) {
        for (std::mutex& lock : g_applicationLocks) {
            lock.unlock();
        }
    }
}

// The layer's calls, found in the module loaded after the handlers were registered.
struct Layer {
    void* (*openFile)(const char*) = nullptr;
    void* (*openSemaphore)(const char*) = nullptr;
    int (*close)(void*) = nullptr;
};

std::string ownDirectory() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    return std::filesystem::path(self).parent_path().string();
}

bool loadLayer(Layer& layer) {
    const std::string path = ownDirectory() + "/libqvbench_forklayer.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "qvbench_fork: cannot load the layer: %s\n", dlerror());
        return false;
    }
    layer.openFile = reinterpret_cast<void* (*)(const char*)>(dlsym(module, "qvbench_openFile"));
    layer.openSemaphore = reinterpret_cast<void* (*)(const char*)>(dlsym(module, "qvbench_openSemaphore"));
    layer.close = reinterpret_cast<int (*)(void*)>(dlsym(module, "qvbench_close"));
    if (layer.openFile == nullptr || layer.openSemaphore == nullptr || layer.close == nullptr) {
        std::fprintf(stderr, "qvbench_fork: the layer's module lacks an export\n");
        return false;
    }
    return true;
}

std::atomic<long> g_failedCalls{0};

// The first thread tells the forking thread each time it is inside a round, between its first call
// and its second, so that every fork meets a thread inside its round.
std::mutex g_phaseLock;
std::condition_variable g_phase;
unsigned long g_roundsInside = 0;

void tellInside(bool first) {
    if (first) {
        std::lock_guard<std::mutex> hold(g_phaseLock);
        ++g_roundsInside;
        g_phase.notify_all();
    }
}

// Waits until the first thread is inside a round that began after the call; false after 10 s.
bool waitForARoundInside() {
    std::unique_lock<std::mutex> hold(g_phaseLock);
    const unsigned long seen = g_roundsInside;
    return g_phase.wait_for(hold, std::chrono::seconds(10), [seen] { return g_roundsInside != seen; });
}

void countFailure(bool failed) {
    if (failed) {
        g_failedCalls.fetch_add(1);
    }
}

// One round of a worker through the layer.
void libraryRound(const Layer& layer, const std::string& file, const std::string& semaphore, bool first) {
    void* handle = layer.openFile(file.c_str());
    countFailure(handle == nullptr);
    tellInside(first);
    std::this_thread::sleep_for(kHold);
    countFailure(handle != nullptr && layer.close(handle) == 0);
    handle = layer.openSemaphore(semaphore.c_str());
    countFailure(handle == nullptr);
    countFailure(handle != nullptr && layer.close(handle) == 0);
}

// The same round through the system alone.
void plainRound(const std::string& file, const std::string& semaphore, bool first) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    countFailure(fd < 0);
    tellInside(first);
    std::this_thread::sleep_for(kHold);
    countFailure(fd >= 0 && ::close(fd) != 0);
    sem_t* named = sem_open(semaphore.c_str(), O_CREAT, 0600, 1);
    countFailure(named == SEM_FAILED);
    countFailure(named != SEM_FAILED && (sem_close(named) != 0 || sem_unlink(semaphore.c_str()) != 0));
}

void work(Case c, const Layer& layer, int worker, const std::atomic<bool>& stop) {
    const std::string suffix = std::to_string(getpid()) + "_" + std::to_string(worker);
    // The layer maps a drive-less path onto its root: both name the same file.
    const std::string name = "forkbench" + suffix + ".txt";
    const std::string onDisk = std::string(getenv("QVPLATFORM_ROOT")) + "/" + name;
    const std::string file = c == Case::Library ? "\\" + name : onDisk;
    const std::string semaphore = (c == Case::Library ? "forkbench" : "/qvbench_fork_") + suffix;
    while (!stop.load()) {
        {
            std::lock_guard<std::mutex> hold(g_applicationLocks[worker]);
            if (c == Case::Library) {
                libraryRound(layer, file, semaphore, worker == 0);
            } else {
                plainRound(file, semaphore, worker == 0);
            }
        }
        std::this_thread::sleep_for(kGap);
    }
    ::unlink(onDisk.c_str());
}

// One run of a case in this process: forks for `seconds` (at least kMinForks times), each fork
// after a pause of 1 to 2 ms, once the first thread is inside a round (the second thread may be
// anywhere in its rounds).
int runCase(Case c, double seconds) {
    if (c != Case::Bare) {
        pthread_atfork(prepareHandler, unlockApplicationLocks, unlockApplicationLocks);
        g_handlersLock.store(true);
    }
    Layer layer;
    if (c == Case::Library && !loadLayer(layer)) {
        return 2;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    if (c != Case::Bare) {
        for (int i = 0; i < kWorkers; ++i) {
            workers.emplace_back(work, c, std::cref(layer), i, std::cref(stop));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Each child tells, through this pipe, how long after the call of fork() it came to its first
    // line.
    int childSays[2];
    if (pipe2(childSays, O_CLOEXEC) != 0) {
        std::perror("qvbench_fork: pipe");
        return 2;
    }
    struct Fork {
        long us;
        bool waited;
        long childUs;
    };
    std::vector<Fork> forks;
    unsigned random = static_cast<unsigned>(getpid());
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (forks.size() < kMinForks || Clock::now() < until) {
        random = random * 1103515245u + 12345u;
        std::this_thread::sleep_for(microseconds(1000 + (random >> 8) % 1000));
        if (c != Case::Bare && !waitForARoundInside()) {
            std::fprintf(stderr, "qvbench_fork: the first thread began no round for 10 s\n");
            return 2;
        }
        const auto start = Clock::now();
        const pid_t child = fork();
        if (child == 0) {
            const long long us = std::chrono::duration_cast<microseconds>(Clock::now() - start).count();
            _exit(::write(childSays[1], &us, sizeof us) == static_cast<ssize_t>(sizeof us) ? 0 : 1);
        }
        const auto took = std::chrono::duration_cast<microseconds>(Clock::now() - start).count();
        if (child < 0) {
            std::perror("qvbench_fork: fork");
            return 2;
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        long long childUs = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            ::read(childSays[0], &childUs, sizeof childUs) != static_cast<ssize_t>(sizeof childUs)) {
            std::fprintf(stderr, "qvbench_fork: a child did not say when it came to its first line\n");
            return 2;
        }
        forks.push_back(Fork{took, g_prepareWaited, static_cast<long>(childUs)});
    }
    stop.store(true);
    for (std::thread& t : workers) {
        t.join();
    }
    std::string line = std::to_string(g_failedCalls.load()) + " " + std::to_string(forks.size());
    for (const Fork& f : forks) {
        line += " " + std::to_string(f.us) + " " + (f.waited ? "1" : "0") + " " + std::to_string(f.childUs);
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

// What one run of a case measured.
struct Run {
    double medianMs = 0;
    double maxMs = 0;
    double childMedianMs = 0;  // from fork() to the child's first line
    double childMaxMs = 0;
    size_t forks = 0;
    size_t waited = 0;
    long failedCalls = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Starts one run of `c` as a process of its own and reads what it measured; false when it failed.
bool spawnRun(Case c, double seconds, Run& run) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        std::perror("qvbench_fork: pipe");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string self = ownDirectory() + "/qvbench_fork";
    const std::string secondsText = std::to_string(seconds);
    const char* argv[] = {self.c_str(), "case", caseName(c), secondsText.c_str(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "qvbench_fork: cannot start %s: %s\n", self.c_str(), std::strerror(spawned));
        ::close(out[0]);
        return false;
    }
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::istringstream in(text);
    size_t count = 0;
    if (!(in >> run.failedCalls >> count) || count == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "qvbench_fork: the run of case %s failed\n", caseName(c));
        return false;
    }
    std::vector<double> ms;
    std::vector<double> childMs;
    for (size_t i = 0; i < count; ++i) {
        long us = 0;
        int waited = 0;
        long childUs = 0;
        if (!(in >> us >> waited >> childUs)) {
            std::fprintf(stderr, "qvbench_fork: the run of case %s printed too little\n", caseName(c));
            return false;
        }
        ms.push_back(us / 1000.0);
        childMs.push_back(childUs / 1000.0);
        run.waited += waited != 0 ? 1 : 0;
    }
    run.forks = count;
    run.medianMs = median(ms);
    run.maxMs = *std::max_element(ms.begin(), ms.end());
    run.childMedianMs = median(childMs);
    run.childMaxMs = *std::max_element(childMs.begin(), childMs.end());
    return true;
}

std::string ownRoot;

void removeOwnRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(ownRoot, ignored);
}

std::string rangeText(const std::vector<double>& values, const char* format) {
    char low[32], high[32];
    std::snprintf(low, sizeof low, format, *std::min_element(values.begin(), values.end()));
    std::snprintf(high, sizeof high, format, *std::max_element(values.begin(), values.end()));
    return std::string(low) + "-" + high;
}

}  // namespace

int main(int argc, char** argv) {
    const Case all[] = {Case::Library, Case::Plain, Case::Bare};
    // The files and named objects of the threads live below the layer's root (the runs of one
    // invocation share the one that it made, unless one was given).
    if (getenv("QVPLATFORM_ROOT") == nullptr) {
        char root[] = "/tmp/qvbench_fork_XXXXXX";
        if (mkdtemp(root) == nullptr) {
            std::perror("mkdtemp");
            return 2;
        }
        ownRoot = root;
        std::atexit(removeOwnRoot);
        setenv("QVPLATFORM_ROOT", root, 1);
    }
    if (argc == 4 && std::string(argv[1]) == "case") {
        for (Case c : all) {
            if (argv[2] == std::string(caseName(c))) {
                return runCase(c, std::atof(argv[3]));
            }
        }
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string only = argc > 3 ? argv[3] : "all";
    std::vector<Case> cases;
    for (Case c : all) {
        if (only == "all" || only == caseName(c)) {
            cases.push_back(c);
        }
    }
    if (cases.empty() || seconds <= 0 || argc > 4) {
        std::fprintf(stderr, "usage: qvbench_fork [seconds] [runs] [all|library|plain|bare]\n");
        return 2;
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("fork latency of the fork-handler pattern, %.1f s per case, %d run(s); %ld CPUs, load %.1f\n", seconds,
                runs, sysconf(_SC_NPROCESSORS_ONLN), load[0]);
    std::fflush(stdout);
    // Rounds: every case once per round, the first of them changing from round to round.
    std::vector<std::vector<Run>> results(cases.size());
    for (int round = 0; round < runs; ++round) {
        for (size_t turn = 0; turn < cases.size(); ++turn) {
            const size_t which = (turn + static_cast<size_t>(round)) % cases.size();
            Run run;
            if (!spawnRun(cases[which], seconds, run)) {
                return 2;
            }
            results[which].push_back(run);
        }
    }
    getloadavg(load, 3);
    std::printf("load at the end %.1f\n", load[0]);
    std::printf("%-44s %9s %15s %9s %6s %7s %9s %9s\n", "case", "median ms", "range ms", "max ms", "forks", "waited",
                "child ms", "child max");
    std::vector<double> medians[3];
    for (size_t i = 0; i < cases.size(); ++i) {
        double maxMs = 0;
        double childMaxMs = 0;
        std::vector<double> childMedians;
        size_t forks = 0, waited = 0;
        long failed = 0;
        for (const Run& run : results[i]) {
            medians[i].push_back(run.medianMs);
            childMedians.push_back(run.childMedianMs);
            maxMs = std::max(maxMs, run.maxMs);
            childMaxMs = std::max(childMaxMs, run.childMaxMs);
            forks += run.forks;
            waited += run.waited;
            failed += run.failedCalls;
        }
        std::printf("%-44s %9.2f %15s %9.1f %6zu %6.0f%% %9.2f %9.1f\n", caseLabel(cases[i]), median(medians[i]),
                    rangeText(medians[i], "%.2f").c_str(), maxMs, forks, 100.0 * waited / forks,
                    median(childMedians), childMaxMs);
        if (failed != 0) {
            std::printf("  %ld calls of the threads failed\n", failed);
        }
    }
    std::printf("median ms: median over the runs of each run's median fork latency (range: of the runs' medians);\n"
                "max ms: slowest fork; waited: forks whose prepare handler found a thread holding its mutex;\n"
                "child ms, child max: median over the runs of each run's median time from fork() to the child's\n"
                "first line, and the slowest\n");
    if (cases.size() == 3) {
        // Per round: the two runs of one round met the same state of the machine.
        std::vector<double> ratios, differences;
        for (int round = 0; round < runs; ++round) {
            ratios.push_back(medians[0][round] / medians[1][round]);
            differences.push_back(medians[0][round] - medians[1][round]);
        }
        std::printf("ratio (a)/(b): %.1f (range %s over the rounds); difference (a)-(b): %.1f ms (range %s)\n",
                    median(ratios), rangeText(ratios, "%.1f").c_str(), median(differences),
                    rangeText(differences, "%.1f").c_str());
    }
    return 0;
}
