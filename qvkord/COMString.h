// Conversions of BSTR texts handed out by the system-configuration service.
#pragma once

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"
#include "platform/win32/win32.h"

namespace qvkord {

// A record that owns one BSTR.
struct BSTRHolder {
    BSTR text = nullptr;
};

// The UTF-16 `text` (null: empty) in the multibyte encoding of the C library's current locale;
// a character the locale cannot hold becomes '?'. Does nothing when `status` holds an error;
// `out` is written only on success. A buffer that cannot be allocated gives -52003 with the
// elaboration item "Memory full".
void bstrToString(const WCHAR* text, qvtpl::BasicString& out, qverr::Status& status);

// The hexadecimal number at the start of `text` (after blanks), as the C library's "%x" reads
// it. Does nothing when `status` holds an error. No number: -52003 with the elaboration item
// "Integer not found in string!", `out` untouched.
void bstrToHexInteger(const WCHAR* text, std::int32_t& out, qverr::Status& status);

// Frees the holder's text and empties it.
void freeBSTRHolder(BSTRHolder& holder) noexcept;

}  // namespace qvkord
