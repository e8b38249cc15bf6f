// The stand-in of the error-translator library ("qvxlator.dll"): the four entry points that the
// system resolves by name, the translator "yzlator_qvTavrel" they make, and the stand-in's
// control interface for tests.
//
// The translator "yzlator_qvTavrel":
// - static descriptions of a few codes (QVXLATOR_SIM_CODE_* below), in English, and in French
//   for QVXLATOR_SIM_CODE_INVALID_PARAMETER (UTF-8); any other code fails with -52006;
// - dynamic descriptions in the format "json1" of an elaboration's "translator_info"
//   "ordered_data" items: {"dynamic":[items],"debug":[items]}, each item {"type","key","value"}
//   with string values: a usage item becomes {"type":"usage","key":<label of its usage
//   kind>,"value":<its value as text>}, an elaboration item {"type":"elaboration","value":<its
//   text>}; "debug" holds the elaboration's "error_constant", "file" and "line" as items of type
//   "debug". Another format fails with -52005, a text that is no JSON object with -52005.
// Any other translator name fails with -52006.
//
// Statuses are the system's status records: the library offers its code under the merge rule
// (a code is taken over 0, or over a warning when it is an error) and then writes its
// elaboration through the record's own reallocate callback.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qverr {
class Status;
}

#define QVXLATOR_API extern "C" __attribute__((visibility("default")))

// The translator's function table, as the system shares it with the library.
typedef void* (*QvxlatorAllocateFn)(void* memory, size_t size, void* context, qverr::Status* status);
struct QvxlatorOps {
    uint64_t size;
    void (*destroy)(QvxlatorOps* ops);
    char* (*getStaticDesc)(QvxlatorOps* ops, int32_t code, uint32_t language, QvxlatorAllocateFn allocate,
                           void* allocateContext, qverr::Status* status);
    char* (*getDynamicDesc)(QvxlatorOps* ops, const char* elaboration, uint32_t language, const char* format,
                            QvxlatorAllocateFn allocate, void* allocateContext, qverr::Status* status);
};

#define QVXLATOR_SIM_TRANSLATOR "yzlator_qvTavrel"
// Codes with a static description: the library's invalid-parameter and resource-not-found codes,
// before and after they are mapped into the driver's range.
#define QVXLATOR_SIM_CODE_INVALID_PARAMETER (-52005)
#define QVXLATOR_SIM_CODE_RESOURCE_NOT_FOUND (-52006)
#define QVXLATOR_SIM_CODE_MAPPED_INVALID_PARAMETER ((int32_t)0xBFFA9405u)
#define QVXLATOR_SIM_CODE_MAPPED_RESOURCE_NOT_FOUND ((int32_t)0xBFFA9406u)

// --- Entry points ----------------------------------------------------------------------------
// A library session; null with the injected failure (qvsim_xlatorFailCreateSession).
QVXLATOR_API void* qvxlatormgr_createSession(qverr::Status* status);
// Destroys a session; translators of the session still alive count as an order violation.
QVXLATOR_API void qvxlatormgr_destroySession(void* session);
// A translator of the session by name; null with -52006 for an unknown name.
QVXLATOR_API QvxlatorOps* qvxlatormgr_createXlator(void* session, const char* name, qverr::Status* status,
                                                   uintptr_t reserved);
QVXLATOR_API void qvxlatormgr_destroyXlator(void* session, QvxlatorOps* ops);

// --- Control interface (tests only; the system never calls it) --------------------------------
// The next qvxlatormgr_createSession fails with `code` (negative), or succeeds again with 0.
QVXLATOR_API void qvsim_xlatorFailCreateSession(int32_t code);
// Live library sessions and translators of this module.
QVXLATOR_API int64_t qvsim_xlatorLiveSessions(void);
QVXLATOR_API int64_t qvsim_xlatorLiveXlators(void);
// How often the entry point or translator function of that name was called ("getStaticDesc",
// "getDynamicDesc" for the translator's functions); -1 for an unknown name.
QVXLATOR_API int64_t qvsim_xlatorCalls(const char* name);
// Sessions destroyed while translators they made were alive, or translators destroyed through
// another session than theirs.
QVXLATOR_API int64_t qvsim_xlatorOrderViolations(void);

typedef void (*QvsimXlatorFailCreateSessionFn)(int32_t);
typedef int64_t (*QvsimXlatorCountFn)(void);
typedef int64_t (*QvsimXlatorCallsFn)(const char*);
