// Conversions between UTF-8 and the multibyte code page of a session's language, used at the
// driver's interfaces and for the error-explanation files.
#pragma once

#include <cstdint>

#include "foundation/qverr/Status.h"
#include "foundation/qvtxu/Utf.h"

namespace qvtxu {

// The code is not valid in its source encoding (a byte sequence the code page refuses, invalid
// UTF-8) or the language has no code page.
inline constexpr std::int32_t kInvalidText = -52027;

// The code page that a translator language id (the language code plus one) is converted with:
// 0 (no language) the system's ANSI code page (CP_ACP, 0); 1 English, 2 French, 3 German 1252;
// 4 Japanese 932; 5 Korean 949; 6 simplified Chinese 936; any other id 0xFFFF, which is no code
// page, so every conversion with it fails.
std::uint32_t languageToCodePage(std::int32_t languageId);

// Appends the UTF-8 form of the NUL-terminated `text` in the code page of `languageId` to the
// target. Does nothing when `status` holds an error. A null or empty text appends nothing; a
// text without bytes from 0x80 up is appended unchanged. Bytes the code page refuses give
// -52027 and append nothing; a conversion buffer that cannot be allocated gives -52000. Either
// is merged into `status` with the elaboration "error_constant":"err", "file", "line",
// "component". The target's string reports its own growth failures into the target's status.
void mbsToUtf8(const char* text, std::int32_t languageId, StringTarget target,
               qverr::Status& status);

// Appends the NUL-terminated UTF-8 `text` converted into the code page of `languageId`. Same
// frame as mbsToUtf8; text that is not well-formed UTF-8 gives -52027 and appends nothing; a
// character the code page cannot hold becomes the code page's default character (no best-fit
// substitutes).
void utf8ToMbs(const char* text, std::int32_t languageId, StringTarget target,
               qverr::Status& status);

}  // namespace qvtxu
