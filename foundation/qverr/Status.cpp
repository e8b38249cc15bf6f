/*
 * Implements the status record, its reallocation policy and the writer that fills its JSON
 * elaboration. A status keeps a character buffer obtained through its reallocate callback:
 * setCode, setElaborationText, moveFrom and the writer's growth all grow it through that callback,
 * and release frees it by asking for capacity 0. A raising site first offers a code with setCode,
 * which resets the text to "{}". It then takes rootWriter or openOrderedData, whose cursor points
 * into the buffer. Each write goes through the json write functions, which call growForWriter to
 * enlarge the buffer and rebase the cursor when the text no longer fits.
 */
#include "foundation/qverr/Status.h"

#include <cstring>

#include "foundation/qverr/internal/Allocation.h"
#include "foundation/qverr/json/Reader.h"
#include "foundation/qvyzl/TranslatorInfo.h"

namespace qverr {

namespace {

// Smallest buffer defaultReallocate hands out; larger requests round up by doubling, so a request
// of 700 bytes becomes 1024.
constexpr std::uint32_t kDefaultCapacity = 512;
constexpr std::uint32_t kLargestRequest = 0x7FFFFFFFu;
// Longest accepted text, so that length + 2 (terminator and sentinel byte) is at most
// kLargestRequest.
constexpr std::size_t kLongestText = 0x7FFFFFFDu;

// The top-level object of a buffer, after leading white space; null when there is none.
char* topLevelObject(char* buffer) {
    if (buffer == nullptr) {
        return nullptr;
    }
    char* start = const_cast<char*>(json::skipWhiteSpace(buffer));
    return *start == '{' ? start : nullptr;
}

}  // namespace

bool defaultReallocate(Status& status, std::uint32_t newCapacity) {
    char* old = status.mutableBuffer();
    if (newCapacity == 0) {
        internal::deallocate(old);
        status.setBuffer(nullptr, 0);
        return true;
    }
    if (newCapacity <= status.capacity()) {
        return true;
    }
    // Doubling from 512 brings 0x7FFFFFFF to 0x80000000, the largest power of two a uint32_t
    // holds; anything above that could not be reached.
    if (newCapacity > kLargestRequest) {
        return false;
    }
    std::uint32_t size = kDefaultCapacity;
    while (size < newCapacity) {
        size *= 2;  // at most 0x80000000
    }
    char* fresh = static_cast<char*>(internal::allocate(size));
    if (fresh == nullptr) {
        return false;
    }
    // The old text is copied into the new buffer before the old one is freed; with no old buffer,
    // the new one starts as "{}".
    json::resetBuffer(fresh, size, old != nullptr ? old : "{}");
    internal::deallocate(old);
    status.setBuffer(fresh, size);
    return true;
}

Status::~Status() {
    release();
}

void Status::release() noexcept {
    code_ = 0;
    reallocate_(*this, 0);
}

bool Status::setCode(std::int32_t code) {
    if (!takes(code_, code)) {
        return false;
    }
    code_ = code;
    if (json_ != nullptr) {
        // A record without a buffer gets none here. A record whose buffer is too small is grown
        // first; if that fails, the code is still kept, with the old text left in place.
        if (capacity_ < json::kMinimumCapacity && !reallocate_(*this, json::kMinimumCapacity)) {
            return true;
        }
        json::resetBuffer(json_, capacity_, "{}");
    }
    return true;
}

void Status::resetText() {
    code_ = 0;
    // With no buffer the capacity is 0, below the minimum, so this allocates one; on failure the
    // code is 0 but any old text remains.
    if (capacity_ < json::kMinimumCapacity && !reallocate_(*this, json::kMinimumCapacity)) {
        return;
    }
    json::resetBuffer(json_, capacity_, "{}");
}

bool Status::mergeFrom(const Status& other) {
    // Testing the merge rule here lets the result report whether the other's code was taken; the
    // setCode call below then cannot refuse it.
    if (&other == this || !takes(code_, other.code_)) {
        return false;
    }
    setCode(other.code_);
    if (other.json_ != nullptr) {
        // A failed copy leaves the "{}" that setCode wrote, yet the code stays taken and true is
        // returned.
        setElaborationText(other.json_);
    }
    return true;
}

bool Status::moveFrom(Status& other) {
    if (&other == this || !takes(code_, other.code_)) {
        return false;
    }
    // The buffer is adopted only when both records share a callback, so it is later freed by the
    // same callback that allocated it.
    if (reallocate_ != other.reallocate_) {
        setCode(other.code_);
        if (other.json_ != nullptr) {
            setElaborationText(other.json_);
        }
        return true;
    }
    code_ = other.code_;
    // Frees this record's own buffer before adopting the other's.
    reallocate_(*this, 0);
    setBuffer(other.json_, other.capacity_);
    // Detaching gives the buffer a single owner; the other's code is left as it was.
    other.setBuffer(nullptr, 0);
    return true;
}

bool Status::setElaborationText(const char* text) {
    const char* source = text != nullptr ? text : "{}";
    const std::size_t length = std::strlen(source);
    if (length > kLongestText) {
        return false;
    }
    // A text inside this very buffer already fits; the buffer must not move under it.
    const std::uint32_t needed = static_cast<std::uint32_t>(length + 2);
    // Example: "{}" has length 2 and needs 4 bytes. Without a buffer the capacity is 0, so any
    // text allocates one.
    if (needed > capacity_ && !reallocate_(*this, needed)) {
        return false;
    }
    return json::resetBuffer(json_, capacity_, source) != nullptr;
}

bool Status::assignFrom(const Status& other) {
    if (&other == this) {
        return true;
    }
    // The text is set first and the code last, so a failed copy leaves both this record's code and
    // its text as they were.
    if (other.json_ != nullptr) {
        if (!setElaborationText(other.json_)) {
            return false;
        }
    } else if (!reallocate_(*this, 0)) {
        return false;
    }
    code_ = other.code_;
    return true;
}

JsonWriter Status::rootWriter() {
    // Even a record that never had text gets a buffer here, since capacity 0 is below the minimum.
    if (capacity_ < json::kMinimumCapacity && !reallocate_(*this, json::kMinimumCapacity)) {
        return JsonWriter{};
    }
    // The cursor lands on the closing brace of the top-level object, so members are appended at
    // its end; a text that does not start with an object gives a null writer.
    char* end = json::findContainerEnd(topLevelObject(json_));
    if (end == nullptr) {
        return JsonWriter{};
    }
    // The writer carries this status as its context, so growForWriter enlarges this very buffer.
    return JsonWriter{end, &Status::growForWriter, this};
}

char* Status::growForWriter(char* cursor, Status* status) {
    if (cursor == nullptr || status == nullptr || status->json_ == nullptr) {
        return nullptr;
    }
    const std::uint32_t old = status->capacity_;
    // Example: old 512 gives 1020 and passes; old 1 wraps to 0xFFFFFFFE and fails.
    if (static_cast<std::uint32_t>(2u * old - 4u) > 0x7FFFFFFDu) {
        return nullptr;  // below 2 bytes or above 0x40000000 bytes: cannot grow
    }
    // Example: old 512 asks for 1022, which defaultReallocate rounds up to 1024.
    const std::uint32_t grown = 2u * old - 2u;
    // The offset is taken before reallocating, because the reallocation frees the buffer the
    // cursor points into.
    const std::ptrdiff_t offset = cursor - status->json_;
    if (offset < 0 || offset >= static_cast<std::ptrdiff_t>(old)) {
        return nullptr;
    }
    if (old < grown && !status->reallocate_(*status, grown)) {
        return nullptr;
    }
    if (status->capacity_ <= old || status->json_ == nullptr) {
        return nullptr;  // nothing gained: retrying the insert would fail again
    }
    // The new buffer must still hold a well-formed top-level object before the insert is retried.
    if (json::findContainerEnd(topLevelObject(status->json_)) == nullptr) {
        return nullptr;
    }
    // Rebases the cursor to the same offset in the new buffer, where the callback copied the old
    // text.
    return status->json_ + offset;
}

// ---------------------------------------------------------------------------------------------
// Writer

JsonWriter& JsonWriter::writeString(const char* key, const char* value) {
    cursor = json::writeString(cursor, key, value, grow, context);
    return *this;
}

JsonWriter& JsonWriter::writeInt(const char* key, std::int32_t value) {
    cursor = json::writeInt(cursor, key, value, grow, context);
    return *this;
}

JsonWriter& JsonWriter::writeUnsigned(const char* key, std::uint32_t value) {
    cursor = json::writeUnsigned(cursor, key, value, grow, context);
    return *this;
}

JsonWriter& JsonWriter::enterObject(const char* key) {
    char* after = json::writeObject(cursor, key, grow, context);
    // writeObject returns the position past "{}"; stepping back one byte puts the cursor on the
    // new closing brace, inside the object. A failed write nulls the cursor, so later writes do
    // nothing.
    cursor = after != nullptr ? after - 1 : nullptr;
    return *this;
}

JsonWriter& JsonWriter::enterArray(const char* key) {
    char* after = json::writeArray(cursor, key, grow, context);
    cursor = after != nullptr ? after - 1 : nullptr;
    return *this;
}

JsonWriter& JsonWriter::leave() {
    if (cursor != nullptr) {
        // A cursor that is not on a closing bracket cannot leave a container, so the writer turns
        // null rather than write in the wrong place.
        cursor = (*cursor == '}' || *cursor == ']') ? cursor + 1 : nullptr;
    }
    return *this;
}

JsonWriter& JsonWriter::writeSourceLocation(const SourceLocation& location) {
    writeString("file", location.file);
    writeInt("line", location.line);
    if (location.component != nullptr) {
        writeString("component", location.component);
    }
    return *this;
}

JsonWriter& JsonWriter::appendObject() {
    return enterObject(nullptr);
}

JsonWriter& JsonWriter::appendStringUsage(const UsageItem& item) {
    // After leave the cursor sits just past the item's closing brace, which is the array's closing
    // bracket again, so the next append starts with a comma.
    return appendObject()
        .writeString("type", "usage")
        .writeString("usage", item.usage)
        .writeString("value", item.value)
        .writeString("value_type", "string")
        .leave();
}

JsonWriter& JsonWriter::appendInt32Usage(const char* usage, std::int32_t value) {
    return appendObject()
        .writeString("type", "usage")
        .writeString("usage", usage)
        .writeInt("value", value)
        .writeString("value_type", "int32_t")
        .leave();
}

JsonWriter& JsonWriter::appendElaboration(const char* text) {
    return appendObject().writeString("type", "elaboration").writeString("usage", text).leave();
}

// ---------------------------------------------------------------------------------------------
// Nested status, raising sites

StatusHolder::~StatusHolder() {
    mergeNestedStatus(*this);
}

void mergeNestedStatus(StatusHolder& holder) {
    // moveFrom takes the local code only under the merge rule, so the parent keeps its first
    // error. A second call finds the local code 0, which the rule never takes.
    holder.parent_->moveFrom(holder.local_);
    holder.local_.release();
}

bool raise(Status& status, std::int32_t code, const char* errorConstant,
           const SourceLocation& location) {
    if (!status.setCode(code)) {
        return false;
    }
    // When no buffer can be had, the writer is null and the writes below do nothing, but the code
    // stays taken and true is returned.
    JsonWriter writer = status.rootWriter();
    if (errorConstant != nullptr) {
        writer.writeString("error_constant", errorConstant);
    }
    writer.writeSourceLocation(location);
    return true;
}

JsonWriter openOrderedData(Status& status) {
    JsonWriter writer = qvyzl::openTranslatorInfo(status);
    if (writer.isNull()) {
        return writer;
    }
    // An existing "ordered_data" list is reused; if the key's value is not an array, the writer
    // becomes null.
    if (*writer.cursor == '{') {  // an existing "translator_info"
        if (char* data = json::findKey(writer.cursor, "ordered_data")) {
            writer.cursor = *data == '[' ? json::findContainerEnd(data) : nullptr;
            return writer;
        }
    }
    // Otherwise the members are written at the cursor, and enterArray leaves it on the new list's
    // closing bracket.
    writer.writeString("is_debug", "0").writeInt("version", 1).enterArray("ordered_data");
    return writer;
}

JsonWriter raiseWithOrderedData(Status& status, std::int32_t code, const char* errorConstant,
                                const SourceLocation& location) {
    if (!raise(status, code, errorConstant, location)) {
        return JsonWriter{};
    }
    // This writer is derived afresh from the status, because the writes inside raise may have
    // moved the buffer.
    return openOrderedData(status);
}

bool raiseWithElaboration(Status& status, std::int32_t code, const char* errorConstant,
                          const SourceLocation& location, const char* text) {
    if (!raise(status, code, errorConstant, location)) {
        return false;
    }
    // A null writer makes the append a no-op; the result stays true because the code was taken.
    openOrderedData(status).appendElaboration(text);
    return true;
}

JsonWriter addWin32Error(JsonWriter writer, std::uint32_t code, const char* message) {
    // The writer is a copy, so the caller's cursor does not move; after leave, the returned cursor
    // is past the closing brace.
    writer.enterObject("internal_error").writeString("api", "win32").writeUnsigned("code", code);
    if (message != nullptr) {
        writer.writeString("string", message);
    }
    return writer.leave();
}

}  // namespace qverr
