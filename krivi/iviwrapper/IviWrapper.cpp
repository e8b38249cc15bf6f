#include "krivi/iviwrapper/IviWrapper.h"

#include "foundation/qverr/Exception.h"

namespace krivi {
namespace {

[[noreturn]] void raise(ViStatus r, const char* file, int line) {
    qverr::throwError(r, "error", qverr::SourceLocation{file, line, qverr::kComponent});
}

}  // namespace

ViStatus IviWrapper::settle(ViStatus r, const char* file, int line) {
    if (r < 0) {
        raise(r, file, line);
    }
    // A warning is kept as the session's error information unless an error is kept already.
    ::Ivi_SetErrorInfo(session_, VI_FALSE, r, 0, nullptr);
    return r;
}

ViStatus IviWrapper::settleWithoutRecording(ViStatus r, const char* file, int line) {
    if (r < 0) {
        raise(r, file, line);
    }
    return r;
}

std::unique_ptr<IviWrapperInterface> makeIviWrapper() {
    return std::make_unique<IviWrapper>(0);
}

}  // namespace krivi
