/*
 * Turns an operating-system or C run-time failure code into the "internal_error" object of a
 * status elaboration, with one function for each source of the code. The Windows form asks the
 * system for the message and leaves the JSON keys to qverr::addWin32Error, while the other two
 * forms write their keys themselves.
 */
#include "foundation/qvhostq/internalError.h"

#include <cstring>

#include "foundation/qvploma/Guards.h"

namespace qvhostq {

namespace {

constexpr std::size_t kLongestErrnoText = 255;

}  // namespace

qverr::JsonWriter writeWin32InternalError(qverr::JsonWriter writer, DWORD code) {
    char* message = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPSTR>(&message), 0, nullptr);
    // The guard frees the system's buffer after addWin32Error returns. When FormatMessageA
    // allocated none, message is still null and the guard does nothing.
    crt::localFreeGuard freeMessage(message);
    // A zero length means the system has no message for the code, so null is passed and the string
    // is left out.
    return qverr::addWin32Error(writer, code, length != 0 ? message : nullptr);
}

qverr::JsonWriter writeHResultInternalError(qverr::JsonWriter writer, HRESULT result) {
    return writer.enterObject("internal_error")
        .writeString("api", "hresult")
        .writeInt("code", static_cast<std::int32_t>(result))
        .leave();
}

qverr::JsonWriter writeErrnoInternalError(qverr::JsonWriter writer, int errnoValue) {
    // Zero-filled with one byte beyond the limit, so strncpy's cut at 255 characters still leaves
    // a terminator.
    char text[kLongestErrnoText + 1] = {};
    const char* source = std::strerror(errnoValue);
    if (source != nullptr) {
        std::strncpy(text, source, kLongestErrnoText);
    }
    return writer.enterObject("internal_error")
        .writeString("api", "errno")
        .writeInt("code", errnoValue)
        .writeString("string", text)
        .leave();
}

}  // namespace qvhostq
