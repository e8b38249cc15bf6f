// The status record in which every failure of the libraries travels, and the writer of its JSON
// elaboration.
//
// Calling convention: every fallible function takes a `qverr::Status&` as its last argument,
// tests it first and returns at once when it already holds an error (value-returning functions
// then return 0, null or false); it never clears an error it was given, and writes its results
// only on success. Codes: 0 success, negative error, positive warning.
//
// Merge rule (keep the first error): a record holding k takes a new code c only when k is 0 and
// c is not, or when k is a warning and c an error. When a code is taken the elaboration starts
// again from "{}", so the raising site writes, in this order: "error_constant" (the symbolic
// name of the code or the failed expression), "file", "line", "component", optionally an
// "internal_error" object or a library's "<library>_debug" object, then the translator items
// ("translator", "translator_info" with its "ordered_data" list). raise() and openOrderedData()
// below do this.
//
// Example of a raising site:
//
//   if (qverr::raise(status, -52005, "qvplomaerr_invalidParameter", QVERR_SOURCE_LOCATION())) {
//       qverr::openOrderedData(status)
//           .appendStringUsage({qverr::kUsageTypeParameterName, "channelName"});
//   }
//
// A status belongs to one thread at a time; handing it to another record is a move.
#pragma once

#include <cstdint>

#include "foundation/qverr/json/Buffer.h"

namespace qverr {

// The "component" of every raising site of this library.
inline constexpr const char* kComponent = "qvtavrelRemote";

// Codes used by the foundation itself.
inline constexpr std::int32_t kMemoryFull = -52000;     // "qvplomaerr_memoryFull"
inline constexpr std::int32_t kSoftwareFault = -52003;  // internal software fault

// Usage kinds of "ordered_data" usage items.
inline constexpr const char* kUsageTypeInvalidIdentifier = "kUsageTypeInvalidIdentifier";
inline constexpr const char* kUsageTypeRequestedDeviceName = "kUsageTypeRequestedDeviceName";
inline constexpr const char* kUsageTypeChannelName = "kUsageTypeChannelName";
inline constexpr const char* kUsageTypePossibleValues = "kUsageTypePossibleValues";
inline constexpr const char* kUsageTypeParameterName = "kUsageTypeParameterName";
inline constexpr const char* kUsageTypeFilePath = "kUsageTypeFilePath";

class Status;

// Grows or frees the elaboration buffer of a status to `newCapacity` bytes (0 frees it); returns
// false, leaving the record unchanged, when it cannot. A callback installs the new buffer with
// Status::setBuffer(), keeping the buffer format (see json/Buffer.h).
using ReallocateFn = bool (*)(Status& status, std::uint32_t newCapacity);

// The reallocate callback every status of the system uses: 0 frees; a capacity not above the
// current one changes nothing; above 0x7FFFFFFF fails; otherwise the buffer becomes 512 bytes,
// or the smallest power of two not below the request when that exceeds 512, holding the old
// text (or "{}").
bool defaultReallocate(Status& status, std::uint32_t newCapacity);

// Where a raising site is.
struct SourceLocation {
    const char* file;
    std::int32_t line;
    const char* component;  // may be null: no "component" member is written
};

// The source location of the expression, with this library's component.
#define QVERR_SOURCE_LOCATION() (::qverr::SourceLocation{__FILE__, __LINE__, ::qverr::kComponent})

// A usage item with a text value.
struct UsageItem {
    const char* usage;  // one of the kUsageType... kinds
    const char* value;
};

// The insertion point into a status's elaboration. A small value, copied freely. The cursor
// points into the status's buffer, so it stays valid only while no other writer of the same
// status grows (and so moves) the buffer: a site that switches between writers derives each one
// afresh (Status::rootWriter(), openOrderedData()). A null cursor turns every write into a no-op.
// The operations return the writer itself, so writes chain.
struct JsonWriter {
    char* cursor = nullptr;
    json::GrowFn grow = nullptr;
    Status* context = nullptr;

    bool isNull() const { return cursor == nullptr; }

    // A member (or, with a null key, an array element) at the cursor; the cursor moves past it.
    JsonWriter& writeString(const char* key, const char* value);
    JsonWriter& writeInt(const char* key, std::int32_t value);
    JsonWriter& writeUnsigned(const char* key, std::uint32_t value);

    // Writes an empty object or array at the cursor and moves the cursor into it (onto its
    // closing bracket), ready for its members.
    JsonWriter& enterObject(const char* key);
    JsonWriter& enterArray(const char* key);

    // Moves the cursor from the closing bracket of the container it is in to just past it, back
    // into the enclosing container.
    JsonWriter& leave();

    // "file", "line" and, when not null, "component".
    JsonWriter& writeSourceLocation(const SourceLocation& location);

    // Appends "{}" to the array under the cursor and moves the cursor onto its closing brace.
    JsonWriter& appendObject();

    // Append one item to the "ordered_data" array under the cursor; afterwards the cursor is on
    // the array's closing bracket again, ready for the next item.
    // {"type":"usage","usage":<kind>,"value":<text>,"value_type":"string"}
    JsonWriter& appendStringUsage(const UsageItem& item);
    // {"type":"usage","usage":<kind>,"value":<int32>,"value_type":"int32_t"}
    JsonWriter& appendInt32Usage(const char* usage, std::int32_t value);
    // {"type":"elaboration","usage":<text>}
    JsonWriter& appendElaboration(const char* text);
};

class Status {
public:
    // Code 0, no buffer (the elaboration reads "{}"), defaultReallocate.
    Status() noexcept = default;
    // Code 0, no buffer, another reallocate callback.
    explicit Status(ReallocateFn reallocate) noexcept : reallocate_(reallocate) {}
    // Sets the code to 0 and frees the buffer.
    ~Status();

    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    std::int32_t code() const noexcept { return code_; }
    bool isError() const noexcept { return code_ < 0; }
    bool isWarning() const noexcept { return code_ > 0; }

    // The elaboration: the buffer's text, or "{}" when there is no buffer.
    const char* text() const noexcept { return json_ != nullptr ? json_ : "{}"; }
    // The buffer itself (null when there is none) and its size in bytes.
    const char* buffer() const noexcept { return json_; }
    std::uint32_t capacity() const noexcept { return capacity_; }
    ReallocateFn reallocator() const noexcept { return reallocate_; }

    // Offers `code` under the merge rule; returns whether it was taken. When taken and the record
    // has a buffer, the elaboration is reset to "{}" (the code stays taken even when the buffer
    // cannot be brought to the 4 bytes that needs).
    bool setCode(std::int32_t code);

    // Code 0 and elaboration "{}" (the buffer is first grown to 4 bytes when smaller).
    void resetText();

    // Merge rule with the other's code; when taken, the elaboration becomes a copy of the
    // other's text (when it has a buffer).
    bool mergeFrom(const Status& other);

    // Merge rule with the other's code; when taken and both use the same reallocate callback,
    // the buffer itself moves (the other keeps its code but no longer has a buffer); with
    // different callbacks the text is copied.
    bool moveFrom(Status& other);

    // Replaces the elaboration with `text` (null: "{}"). False when the text is longer than
    // 0x7FFFFFFD bytes or the buffer cannot be grown to its length + 2; the record is then
    // unchanged.
    bool setElaborationText(const char* text);

    // A writer on the closing brace of the top-level object. Its cursor is null when a 4-byte
    // buffer cannot be had or the text is not a valid object.
    JsonWriter rootWriter();

    // When the code is negative: moves this status into a qverr::Exception and throws it. This
    // status keeps its code but no longer has a buffer. Warnings and success do nothing.
    void throwIfError();

    // The end of a scope that owns a throwing status: when the code is negative and no exception
    // is in flight (std::uncaught_exceptions() is 0) it throws as throwIfError() does. In every
    // case the status ends with code 0 and no buffer; while another exception propagates the
    // status is only released, so a failure during unwinding never ends the process.
    void finishAndThrowIfError();

    // Outside the merge rule. Replaces the code, keeping the elaboration (for instance when a
    // library code is mapped into the driver's range before it leaves the system).
    void replaceCode(std::int32_t code) noexcept { code_ = code; }

    // Outside the merge rule. Takes the other's elaboration (or its lack of one) and then its
    // code, whatever this record held. False, and this record unchanged, when the text cannot be
    // copied.
    bool assignFrom(const Status& other);

    // Code 0 and the buffer freed (reallocate with 0).
    void release() noexcept;

    // The grow callback of a root writer: the capacity becomes 2 x old - 2 (the default callback
    // rounds it up to a power of two), the text must still be a valid container, and the cursor
    // is rebased into the new buffer; null on any failure.
    static char* growForWriter(char* cursor, Status* status);

    // For reallocate callbacks only: the buffer to grow from, and the installation of a new
    // buffer (which must be in the buffer format, or null with capacity 0). The record does not
    // free the old buffer: the callback does.
    char* mutableBuffer() noexcept { return json_; }
    void setBuffer(char* buffer, std::uint32_t capacity) noexcept {
        json_ = buffer;
        capacity_ = buffer != nullptr ? capacity : 0;
    }

private:
    static bool takes(std::int32_t held, std::int32_t offered) {
        return (held == 0 && offered != 0) || (held > 0 && offered < 0);
    }

    std::int32_t code_ = 0;
    std::uint32_t capacity_ = 0;
    ReallocateFn reallocate_ = defaultReallocate;
    char* json_ = nullptr;
};

// A parent status with a fresh local one, for clean-up or secondary work that must run even
// when the parent already holds an error. At scope end the local result is folded into the
// parent (mergeNestedStatus).
class StatusHolder {
public:
    explicit StatusHolder(Status& parent) noexcept : parent_(&parent) {}
    ~StatusHolder();

    StatusHolder(const StatusHolder&) = delete;
    StatusHolder& operator=(const StatusHolder&) = delete;

    Status& parent() noexcept { return *parent_; }
    Status& local() noexcept { return local_; }

private:
    friend void mergeNestedStatus(StatusHolder& holder);

    Status* parent_;
    Status local_;
};

// Scope end of a nested status: moves the local record into the parent (merge rule), then sets
// the local code to 0 and frees its buffer. Runs again harmlessly.
void mergeNestedStatus(StatusHolder& holder);

// A raising site: offers `code` to `status` under the merge rule; when taken, writes
// "error_constant", "file", "line" and "component" (nothing when memory for them is lacking).
// Returns whether the code was taken; a site that adds an "internal_error" or debug object then
// continues with status.rootWriter(). A null `errorConstant` leaves "error_constant" out.
bool raise(Status& status, std::int32_t code, const char* errorConstant,
           const SourceLocation& location);

// A writer on the closing bracket of "ordered_data" inside "translator_info", creating
// "translator", "translator_info" ("is_debug":"0", "version":1) and "ordered_data" as needed. A
// null writer when the elaboration names another translator (or cannot be written).
JsonWriter openOrderedData(Status& status);

// The raising site of every subsystem that gives the translator's items: raise(), then, when the
// code was taken, openOrderedData(). Returns the writer on "ordered_data" for the site's own
// items; null when the code was not taken.
JsonWriter raiseWithOrderedData(Status& status, std::int32_t code, const char* errorConstant,
                                const SourceLocation& location);

// raiseWithOrderedData() with one item {"type":"elaboration","usage":<text>}. Returns whether
// the code was taken.
bool raiseWithElaboration(Status& status, std::int32_t code, const char* errorConstant,
                          const SourceLocation& location, const char* text);

// Writes "internal_error":{"api":"win32","code":<code>[,"string":<message>]} at the writer's
// cursor; the returned writer's cursor is just past the object.
JsonWriter addWin32Error(JsonWriter writer, std::uint32_t code, const char* message);

}  // namespace qverr
