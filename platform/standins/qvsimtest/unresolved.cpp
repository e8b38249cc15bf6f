// A stand-in that needs a function nobody provides: loading it must fail as a Windows module
// with a missing import does.
#define QVSIMTEST_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int qvsimtest_importNobodyExports();

QVSIMTEST_EXPORT int qvsimtest_useImport() {
    return qvsimtest_importNobodyExports();
}
