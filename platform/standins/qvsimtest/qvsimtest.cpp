// A tiny stand-in for the platform layer's own tests of modules: two functions, an ordinal table
// and a call counter that shows whether the library was really unloaded and loaded afresh.
#include "platform/win32/layer/standin_exports.h"

#define QVSIMTEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_calls = 0;
}

QVSIMTEST_EXPORT int qvsimtest_add(int a, int b) {
    ++g_calls;
    return a + b;
}

QVSIMTEST_EXPORT int qvsimtest_calls() {
    return g_calls;
}

QVSIMTEST_EXPORT const QvsimOrdinalExport qvsim_ordinals[] = {
    {7, "qvsimtest_add"},
    {8, "qvsimtest_calls"},
    {0, nullptr},
};
