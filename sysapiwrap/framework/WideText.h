// Text at the framework's interface: UTF-8 inside the system, UTF-16 at the framework.
#pragma once

#include "platform/win32/win32.h"

#include <string>

namespace sysapiwrap {

// The UTF-16 form of a UTF-8 text, by the strict converter of qv::cor (which throws
// qv::cor::exception::InvalidSequence for text it refuses). A text longer than 0xFFFFFFFF bytes
// is cut before the lead byte of the character the cut would split, and the rest dropped.
std::u16string toWide(const std::string& text);

// The UTF-8 form of a BSTR handed out by the framework (null: empty).
std::string bstrToUtf8(BSTR text);

// A BSTR output variable that frees what it holds when the scope ends.
class BstrOut {
public:
    BstrOut() = default;
    ~BstrOut() { SysFreeString(text_); }
    BstrOut(const BstrOut&) = delete;
    BstrOut& operator=(const BstrOut&) = delete;

    BSTR* out() noexcept {
        SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }
    std::string utf8() const { return bstrToUtf8(text_); }

private:
    BSTR text_ = nullptr;
};

}  // namespace sysapiwrap
