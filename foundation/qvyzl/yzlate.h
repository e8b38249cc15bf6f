// Status codes and texts as they leave the system: the mapping of the library's own codes into
// the driver's ranges, the translation of a status into text in a session's language, and the
// graphical host environment's language.
#pragma once

#include <cstdint>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvxlator/qvxlator.h"

namespace qvyzl {

// Re-encode the translated text into the code page of the language (translateStatus flag).
inline constexpr std::uint32_t kReencodeToCodePage = 0x40000000;
// What the remote error converter asks for: the static description, in the language's code page.
inline constexpr std::uint32_t kConverterFlags = kReencodeToCodePage | 0x1;

// Moves the library's own codes into the driver's ranges; every other code (0, codes already in
// the driver's ranges, the Thrift codes) is returned unchanged.
// - |c| in 52000..52256: errors to 0xBFFA9400.., warnings to 0x3FFA9400..;
// - seven ranges of negative codes {low, high} to a target: an error c in [low, high] becomes
//   c + target - high, a warning in [-high, -low] the negation of what -c maps to.
std::int32_t mapStatusCode(std::int32_t code) noexcept;

// The host environment's user-interface language as a language code: 1 French, 2 German,
// 3 Japanese, 4 Korean, 5 simplified Chinese; 0 (English) when the process has no host run-time
// or the run-time names another language. A run-time module without its language entry ends
// the process (the host binding's fatal path).
std::int32_t getHostLanguage();

// Turns `statusIn` into text through `session`'s translators and puts it into `out`: assigned,
// or with kReencodeToCodePage appended in the code page of the language. `language` holds the
// language code in bits 0..7 (bits 8..11 go to the translators unchanged); `flags` as
// qvxlator::json1 (0x1 static, 0x2 dynamic, 0x4 debug, 0x8 nested) plus kReencodeToCodePage.
// Nothing happens when `statusIn` holds 0 or `status` an error.
//
// Fallbacks, while the translation fails: without the nested errors; with the static
// description only; with the static description of the bare code by the built-in translator.
// When all fail, `status` keeps the failure and `out` receives its elaboration (after an empty
// line when `out` already held text), so a caller always has a text to show.
void translateStatus(qvxlator::Session* session, const qverr::Status& statusIn, std::uint32_t language,
                     std::uint32_t flags, qvtpl::BasicString& out, qverr::Status& status);

}  // namespace qvyzl
