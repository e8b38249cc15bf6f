// Support shared by the test suites.
//
// Each test process runs with a platform root of its own (set up by the test main before any
// test runs); helper processes started by a test inherit it and so share the test's "machine".
#pragma once

#include <string>
#include <vector>

namespace qvtest {

// The root folder of this test process (QVPLATFORM_ROOT).
std::string root();

// Puts a copy of a built file (a library, an executable) at `to`, creating its folders: written
// beside its place with the source's permissions and renamed over it. A process that executes or
// maps the old file, or one the kernel still holds for a while after its process ended, never
// stops the copy ("Text file busy"), and a process loading or starting the file at the same time
// gets either the old file or the whole new one.
void installFile(const std::string& from, const std::string& to);

// Copies the stand-in library lib<name>.so from the build into the root's system folder, under
// lib<installedAs>.so (default: the same name), so that LoadLibrary("<installedAs>.dll") finds it.
void installStandin(const std::string& name, const std::string& installedAs = std::string());

// Installs the built executable `name` of the stand-ins' folder into the root's system folder
// under `installedAs` (default: the same name), as installFile does.
void installStandinExecutable(const std::string& name, const std::string& installedAs = std::string());

// Path of a helper executable built for the tests; an absolute path is taken as it is (an
// executable installed into the root).
std::string helperPath(const std::string& name);

// Writes a whole file (creating its folders).
void writeFile(const std::string& hostPath, const std::string& bytes);
// Reads a whole file; empty when it does not exist.
std::string readFile(const std::string& hostPath);

// A name unique to this test process, for pipes and other machine-wide objects.
std::string uniqueName(const std::string& stem);

// Sets the time zone (TZ, then tzset) for tests of local time; the destructor puts back the zone
// the process had before the first set().
class ScopedTimeZone {
public:
    ScopedTimeZone();
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

    // A POSIX TZ value such as "UTC0", "JST-9" or "EST5EDT,M3.2.0,M11.1.0".
    void set(const char* tz);

private:
    bool hadTz_ = false;
    std::string saved_;
};

}  // namespace qvtest
