// The stand-in of the graphical host environment's run-time (see gvrt.h).
#include "platform/standins/gvrt/gvrt.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Indexes both kExportNames and g_calls, so its order must match the order of the names;
// kExportCount is the length of both arrays.
enum Export { kNewZeroed, kResizeZeroed, kDispose, kPascalCompare, kLanguageText, kExportCount };

constexpr const char* kExportNames[kExportCount] = {
    "GvHandleNewZeroed", "GvHandleResizeZeroed", "GvHandleDispose", "GvPascalCompare", "GvLanguageText",
};

// A counted string's length is one byte, so a language name longer than 255 characters could not
// be stored.
constexpr size_t kMaxCountedLength = 255;

// Counted outside the lock with relaxed atomics; each count is exact, but the counts are not
// ordered with other state.
std::atomic<int64_t> g_calls[kExportCount];

struct Runtime {
    std::mutex lock;
    // Only handles that are keys here are live: resize, dispose and the size query refuse any
    // other pointer.
    std::unordered_map<GvHandle, size_t> sizes;  // live handles and their block sizes
    std::string language = "English";
    // Counts down by one for each allocation it fails; 0 means no injection.
    int32_t failuresToInject = 0;
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

void counted(Export e) {
    g_calls[e].fetch_add(1, std::memory_order_relaxed);
}

// Whether an injected allocation failure is due. Lock held.
bool injectedFailure(Runtime& r) {
    if (r.failuresToInject > 0) {
        --r.failuresToInject;
        return true;
    }
    return false;
}

// A block of `size` zero bytes; its address is never null for a successful allocation.
unsigned char* zeroBlock(size_t size) {
    // A request of 0 bytes allocates 1, so the address is not null, while sizes still records 0.
    return static_cast<unsigned char*>(std::calloc(size != 0 ? size : 1, 1));
}

// Lock held.
GvHandle newHandle(Runtime& r, size_t size) {
    if (injectedFailure(r)) {
        return nullptr;
    }
    unsigned char* block = zeroBlock(size);
    if (block == nullptr) {
        return nullptr;
    }
    // The handle is a separately allocated cell that holds the block's address, so the handle
    // stays the same when a resize moves the block.
    auto handle = static_cast<GvHandle>(std::malloc(sizeof(unsigned char*)));
    if (handle == nullptr) {
        std::free(block);
        return nullptr;
    }
    *handle = block;
    // Registered only after both allocations succeed, so a failure leaves no entry and no memory
    // behind.
    r.sizes[handle] = size;
    return handle;
}

// Lock held.
int32_t resizeHandle(Runtime& r, GvHandle handle, size_t size) {
    const auto it = r.sizes.find(handle);
    if (it == r.sizes.end()) {
        return GVRT_ARGUMENT_ERROR;
    }
    // Checked after the lookup, so an unknown handle does not use up an injected failure.
    if (injectedFailure(r)) {
        return GVRT_MEMORY_FULL;
    }
    // On failure realloc leaves the old block in place, so the handle keeps its block and its
    // recorded size.
    auto* block = static_cast<unsigned char*>(std::realloc(*handle, size != 0 ? size : 1));
    if (block == nullptr) {
        return GVRT_MEMORY_FULL;
    }
    // Only the grown tail is cleared: growing from 4 to 10 bytes zeroes bytes 4 to 9, and
    // shrinking clears nothing.
    if (size > it->second) {
        std::memset(block + it->second, 0, size - it->second);
    }
    *handle = block;
    it->second = size;
    return GVRT_NO_ERROR;
}

}  // namespace

extern "C" {

GvHandle GvHandleNewZeroed(size_t size) {
    counted(kNewZeroed);
    Runtime& r = runtime();
    std::lock_guard<std::mutex> guard(r.lock);
    return newHandle(r, size);
}

int32_t GvHandleResizeZeroed(GvHandle handle, size_t size) {
    counted(kResizeZeroed);
    Runtime& r = runtime();
    std::lock_guard<std::mutex> guard(r.lock);
    return resizeHandle(r, handle, size);
}

int32_t GvHandleDispose(GvHandle handle) {
    counted(kDispose);
    Runtime& r = runtime();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.sizes.find(handle);
    if (it == r.sizes.end()) {
        return GVRT_ARGUMENT_ERROR;
    }
    // Unregistered before freeing, so a second dispose of the same handle gets
    // GVRT_ARGUMENT_ERROR.
    r.sizes.erase(it);
    std::free(*handle);
    std::free(handle);
    return GVRT_NO_ERROR;
}

int32_t GvPascalCompare(const unsigned char* a, const unsigned char* b) {
    counted(kPascalCompare);
    // A null string takes length 0; with a common length of 0, memcmp is skipped, so a null
    // pointer is never read.
    const size_t lengthA = a != nullptr ? a[0] : 0;
    const size_t lengthB = b != nullptr ? b[0] : 0;
    const size_t common = lengthA < lengthB ? lengthA : lengthB;
    if (common != 0) {
        // For "\x02ab" and "\x03abc" the common 2 bytes match, so the result falls to the length
        // test below and is -1.
        const int order = std::memcmp(a + 1, b + 1, common);
        if (order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    if (lengthA == lengthB) {
        return 0;
    }
    return lengthA < lengthB ? -1 : 1;
}

#ifndef GVRT_WITHOUT_LANGUAGE_ENTRY
int32_t GvLanguageText(GvHandle* text) {
    counted(kLanguageText);
    if (text == nullptr) {
        return GVRT_ARGUMENT_ERROR;
    }
    Runtime& r = runtime();
    std::lock_guard<std::mutex> guard(r.lock);
    const size_t length = r.language.size();
    if (*text == nullptr) {
        // One byte more than the name, for the length byte in front of it.
        GvHandle made = newHandle(r, length + 1);
        if (made == nullptr) {
            return GVRT_MEMORY_FULL;
        }
        *text = made;
    } else {
        // An unknown handle gives GVRT_ARGUMENT_ERROR, and a failed resize leaves *text with its
        // old block.
        const int32_t resized = resizeHandle(r, *text, length + 1);
        if (resized != GVRT_NO_ERROR) {
            return resized;
        }
    }
    unsigned char* block = **text;
    // The cast does not truncate, since qvsim_gvrtSetLanguage caps the name at 255 characters.
    block[0] = static_cast<unsigned char>(length);
    std::memcpy(block + 1, r.language.data(), length);
    return GVRT_NO_ERROR;
}
#endif

void qvsim_gvrtSetLanguage(const char* name) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> guard(r.lock);
    // A null name sets an empty language, which gives a counted string of length 0.
    r.language = name != nullptr ? std::string(name).substr(0, kMaxCountedLength) : std::string();
}

void qvsim_gvrtFailAllocations(int32_t count) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> guard(r.lock);
    // A negative count is taken as 0, which ends any injection.
    r.failuresToInject = count > 0 ? count : 0;
}

int32_t qvsim_gvrtHandleSize(GvHandle handle, size_t* size) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.sizes.find(handle);
    if (it == r.sizes.end()) {
        // `*size` is left untouched for a handle that is not live.
        return 0;
    }
    if (size != nullptr) {
        *size = it->second;
    }
    return 1;
}

int64_t qvsim_gvrtLiveHandles(void) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> guard(r.lock);
    return static_cast<int64_t>(r.sizes.size());
}

int64_t qvsim_gvrtCalls(const char* exportName) {
    if (exportName == nullptr) {
        return -1;
    }
    for (int e = 0; e < kExportCount; ++e) {
#ifdef GVRT_WITHOUT_LANGUAGE_ENTRY
        // In the variant without GvLanguageText its name is skipped, so asking for it gives -1, as
        // for any name the module lacks.
        if (e == kLanguageText) {
            continue;
        }
#endif
        if (std::strcmp(exportName, kExportNames[e]) == 0) {
            return g_calls[e].load(std::memory_order_relaxed);
        }
    }
    return -1;
}

}  // extern "C"
