// One owned BSTR (UTF-16, length-prefixed), or none.
#pragma once

#include "platform/win32/win32.h"

#include <vector>

class CqvBStr {
public:
    CqvBStr() noexcept = default;
    // A copy of the other's text; none stays none. A copy that cannot be allocated holds none.
    CqvBStr(const CqvBStr& other) : text_(other.text_ != nullptr ? allocString(other.text_) : nullptr) {}
    // With `attach` (or a null text) the pointer is taken as it is; otherwise the text is copied.
    CqvBStr(const OLECHAR* text, bool attach)
        : text_(attach || text == nullptr ? const_cast<BSTR>(text) : allocString(text)) {}
    CqvBStr(CqvBStr&& other) noexcept : text_(other.detach()) {}
    ~CqvBStr() { free(); }
    CqvBStr& operator=(CqvBStr&& other) noexcept {
        if (&other != this) {
            free();
            text_ = other.detach();
        }
        return *this;
    }
    CqvBStr& operator=(const CqvBStr& other) {
        assign(other);
        return *this;
    }

    // Frees the own text, then holds a copy of the other's (none when it has none or the copy
    // cannot be allocated). Assigning a holder to itself keeps its text.
    void assign(const CqvBStr& other) {
        if (&other == this) {
            return;
        }
        free();
        if (other.text_ != nullptr) {
            text_ = allocString(other.text_);
        }
    }
    // Hands the text out; the holder then holds none.
    BSTR detach() noexcept {
        BSTR text = text_;
        text_ = nullptr;
        return text;
    }
    UINT length() const noexcept { return text_ != nullptr ? SysStringLen(text_) : 0; }
    // Frees the text when one is held; then holds none.
    void free() noexcept {
        if (text_ != nullptr) {
            freeString(text_);
            text_ = nullptr;
        }
    }
    BSTR get() const noexcept { return text_; }
    // The units followed by a NUL unit; an empty buffer for none.
    std::vector<WCHAR> toWideVector() const {
        std::vector<WCHAR> units;
        if (text_ != nullptr) {
            units.assign(text_, text_ + length());
            units.push_back(0);
        }
        return units;
    }

    // The allocation and release of every holder's text (SysAllocString, SysFreeString).
    static BSTR allocString(const OLECHAR* text) noexcept { return SysAllocString(text); }
    static void freeString(BSTR text) noexcept { SysFreeString(text); }

private:
    BSTR text_ = nullptr;
};
