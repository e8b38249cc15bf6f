// A host program that is its own run-time: it exports the run-time's entries and the name by which
// the library recognises such a program ("gGVRTVersion" or "GvAppHandleNew", chosen at build).
//
// Usage: qvtest_gvhost_<name> [load] [set]
//   load  loads "gvrt.dll" first (the test installs it)
//   set   names "gvrt.dll" through SetGVRTModule
// Then makes one handle through the binding and prints where the call landed: "program" or
// "gvrt"; exit code 0, or 2 when the setup failed.
#include "foundation/hostbinding/HostBinding.h"
#include "platform/standins/gvrt/gvrt.h"

#include <cstdio>
#include <cstring>

#define GVHOST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_programCalls = 0;
unsigned char g_block[16];
unsigned char* g_blockPointer = g_block;
}  // namespace

#if defined(GVHOST_MARKER_gGVRTVersion)
GVHOST_EXPORT const unsigned int gGVRTVersion = 0x18000000u;
#elif defined(GVHOST_MARKER_GvAppHandleNew)
GVHOST_EXPORT GvHandle GvAppHandleNew(size_t) {
    return nullptr;
}
#else
#error "a marker export must be chosen"
#endif

GVHOST_EXPORT GvHandle GvHandleNewZeroed(size_t) {
    ++g_programCalls;
    return &g_blockPointer;
}

// The language entries, which the library asks while it loads (its default error-text language):
// a run-time without them would end the program before main. English, in a block of its own.
namespace {
unsigned char g_language[] = "\x07" "English";
unsigned char* g_languagePointer = g_language;
}  // namespace

GVHOST_EXPORT int32_t GvLanguageText(GvHandle* text) {
    if (text == nullptr) {
        return GVRT_ARGUMENT_ERROR;
    }
    *text = &g_languagePointer;
    return GVRT_NO_ERROR;
}

GVHOST_EXPORT int32_t GvPascalCompare(const unsigned char* a, const unsigned char* b) {
    static const unsigned char empty[1] = {0};
    a = a != nullptr ? a : empty;
    b = b != nullptr ? b : empty;
    const int c = std::memcmp(a + 1, b + 1, a[0] < b[0] ? a[0] : b[0]);
    return c != 0 ? c : static_cast<int32_t>(a[0]) - static_cast<int32_t>(b[0]);
}

GVHOST_EXPORT int32_t GvHandleDispose(GvHandle handle) {
    return handle == &g_languagePointer || handle == &g_blockPointer ? GVRT_NO_ERROR : GVRT_ARGUMENT_ERROR;
}

int main(int argc, char** argv) {
    bool load = false;
    bool set = false;
    for (int i = 1; i < argc; ++i) {
        load = load || std::strcmp(argv[i], "load") == 0;
        set = set || std::strcmp(argv[i], "set") == 0;
    }
    HMODULE runtime = nullptr;
    if (load || set) {
        runtime = LoadLibraryA("gvrt.dll");
        if (runtime == nullptr) {
            std::puts("cannot load gvrt.dll");
            return 2;
        }
    }
    if (set) {
        SetGVRTModule(runtime);
    }
    auto calls = runtime != nullptr ? reinterpret_cast<QvsimGvrtCallsFn>(GetProcAddress(runtime, "qvsim_gvrtCalls"))
                                    : nullptr;
    hostbinding::Handle h = hostbinding::handleNewZeroed(8);
    if (h == &g_blockPointer && g_programCalls == 1) {
        std::puts("program");
    } else if (h != nullptr && calls != nullptr && calls("GvHandleNewZeroed") == 1 && g_programCalls == 0) {
        std::puts("gvrt");
        hostbinding::handleDispose(h);
    } else {
        std::puts("unexpected");
    }
    std::fflush(stdout);
    return 0;
}
