// A program of the graphical host environment: its run-time is in the process before the library's
// static objects are constructed, as when the host loads the library.
//
// Usage: qvtest_load_language [<language>]
//   With a language, "gvrt.dll" (the test installs the run-time, or a variant, under that name) is
//   loaded among the program's first initialisers and told to name that language.
// main prints "language=<the library's default> asked=<calls of the run-time's language entry so
// far>" and exits 0; it exits 2 when the setup failed.
#include "krivi/iviwrapper/IviWrapper.h"
#include "krivi/session/LanguageAccessor.h"
#include "platform/standins/gvrt/gvrt.h"
#include "platform/win32/win32.h"

#include <cstdio>
#include <cstdlib>

namespace {

HMODULE g_runtime = nullptr;
bool g_setupFailed = false;

// Runs before every static object without a priority, the library's among them.
__attribute__((constructor(101))) void loadRuntime(int argc, char** argv, char**) {
    if (argc < 2) {
        return;
    }
    g_runtime = LoadLibraryA("gvrt.dll");
    auto setLanguage = g_runtime != nullptr ? reinterpret_cast<QvsimGvrtSetLanguageFn>(
                                                  GetProcAddress(g_runtime, "qvsim_gvrtSetLanguage"))
                                            : nullptr;
    if (setLanguage == nullptr) {
        g_setupFailed = true;
        return;
    }
    setLanguage(argv[1]);
}

}  // namespace

int main() {
    if (g_setupFailed) {
        std::puts("setup failed");
        return 2;
    }
    long long asked = 0;
    if (g_runtime != nullptr) {
        auto calls = reinterpret_cast<QvsimGvrtCallsFn>(GetProcAddress(g_runtime, "qvsim_gvrtCalls"));
        asked = calls != nullptr ? calls("GvLanguageText") : -1;
    }
    krivi::IviWrapper noSession(0);
    std::printf("language=%d asked=%lld\n", krivi::LanguageAccessor::instance().getLanguage(noSession), asked);
    std::fflush(stdout);
    return 0;
}
