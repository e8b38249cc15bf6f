// The "internal_error" object of a status elaboration: what an operating-system call or the C
// run-time reported when a library operation failed because of it. Written after the common
// keys ("error_constant", "file", "line", "component") of a raising site, in one of three forms:
//
//   "api":"win32",  "code":<Windows error, unsigned>, "string":<the system's message>
//   "api":"hresult","code":<HRESULT, signed>
//   "api":"errno",  "code":<errno, signed>,           "string":<the C run-time's text>
//
// The Windows message is the one FormatMessageA gives for the code (system table, inserts
// ignored, the user's default language, its trailing line break kept); it is left out when the
// system has none. Each function returns the writer positioned just after the object.
#pragma once

#include <cstdint>

#include "foundation/qverr/Status.h"
#include "platform/win32/win32.h"

namespace qvhostq {

qverr::JsonWriter writeWin32InternalError(qverr::JsonWriter writer, DWORD code);
qverr::JsonWriter writeHResultInternalError(qverr::JsonWriter writer, HRESULT result);
// The C run-time's text is cut to 255 characters.
qverr::JsonWriter writeErrnoInternalError(qverr::JsonWriter writer, int errnoValue);

}  // namespace qvhostq
