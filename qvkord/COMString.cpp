/*
 * Converts BSTR texts from the system-configuration service into multibyte strings and hexadecimal
 * integers, and frees BSTR holders. Both conversions report failures as a software fault carrying
 * an elaboration text.
 */
#include "qvkord/COMString.h"

#include <cstdio>

namespace qvkord {

namespace {

constexpr const char* kSourceFile = "qvkord/COMString";

void raiseSoftwareFault(qverr::Status& status, std::int32_t line, const char* elaboration) {
    qverr::raiseWithElaboration(status, qverr::kSoftwareFault, "qvplomaerr_softwareFaultPLOMAInternalUseOnly",
                                qverr::SourceLocation{kSourceFile, line, qverr::kComponent}, elaboration);
}

}  // namespace

void bstrToString(const WCHAR* text, qvtpl::BasicString& out, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    // A null text is read as this empty wide string, so wcstombs always gets a valid, terminated
    // input.
    static const WCHAR kEmpty[] = {0};
    if (text == nullptr) {
        text = kEmpty;
    }
    // The first pass counts the bytes, so a multibyte text is never cut short; the text ends
    // where the conversion ended.
    const size_t needed = wcstombs(nullptr, text, 0);
    qvtpl::BasicString converted;
    // The allocator's error goes into a separate status, so the caller sees only the software
    // fault with "Memory full", not the allocator's own code.
    qverr::Status local;
    converted.resize(needed, '\0', local);
    if (local.isError()) {
        raiseSoftwareFault(status, __LINE__, "Memory full");
        return;
    }
    // The buffer has room for needed + 1 bytes, so wcstombs can write the terminator; an empty
    // result skips the second pass.
    const size_t written = needed == 0 ? 0 : wcstombs(converted.data(), text, needed + 1);
    converted.resize(written, '\0', local);
    // Swapping in the finished string leaves `out` untouched on every early return above.
    out.swap(converted);
}

void bstrToHexInteger(const WCHAR* text, std::int32_t& out, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    qvtpl::BasicString narrow;
    bstrToString(text, narrow, status);
    if (status.isError()) {
        return;
    }
    unsigned int value = 0;
    // "%x" fills an unsigned value that is then cast, so "ffffffff" ends as -1 in two's
    // complement.
    if (std::sscanf(narrow.c_str(), "%x", &value) != 1) {
        raiseSoftwareFault(status, __LINE__, "Integer not found in string!");
        return;
    }
    out = static_cast<std::int32_t>(value);
}

void freeBSTRHolder(BSTRHolder& holder) noexcept {
    SysFreeString(holder.text);
    holder.text = nullptr;
}

}  // namespace qvkord
