// Declarations of the IVI engine as this system uses it: base types, callback types, range
// tables, attribute ids and flags, and the engine's status codes. The engine's functions
// themselves are declared in the header generated from krivi/iviwrapper/ivi_functions.txt, which
// this header includes at its end.
//
// Every engine function is called through the lazy binding (krivi/iviwrapper/IviEngineLoader):
// the system never links against the engine.
#pragma once

#include <cstdint>

// --- Base types ------------------------------------------------------------------------------
typedef int32_t ViStatus;   // negative: error, positive: warning, 0: success
typedef uint32_t ViSession;
typedef uint32_t ViAttr;
typedef int16_t ViInt16;
typedef uint16_t ViUInt16;
typedef int32_t ViInt32;
typedef uint32_t ViUInt32;
typedef int64_t ViInt64;
typedef double ViReal64;
typedef uint16_t ViBoolean;
typedef char ViChar;
typedef ViChar* ViString;
typedef const ViChar* ViConstString;
typedef ViString ViRsrc;
typedef ViConstString ViConstRsrc;
typedef void* ViAddr;

typedef ViInt32 IviAttrFlags;

constexpr ViBoolean VI_TRUE = 1;
constexpr ViBoolean VI_FALSE = 0;
constexpr ViStatus VI_SUCCESS = 0;
constexpr ViSession VI_NULL_SESSION = 0;

// --- Range tables ----------------------------------------------------------------------------
// One row of a range table. The last row of a table carries IVI_RANGE_TABLE_END_STRING as its
// command string.
struct IviRangeTableEntry {
    ViReal64 discreteOrMinValue;
    ViReal64 maxValue;
    ViReal64 coercedValue;
    ViString cmdString;
    ViInt32 cmdValue;
};

struct IviRangeTable {
    ViInt32 type;  // IVI_VAL_DISCRETE, IVI_VAL_RANGED or IVI_VAL_COERCED
    ViBoolean hasMin;
    ViBoolean hasMax;
    ViString customInfo;
    IviRangeTableEntry* rangeValues;
};
typedef IviRangeTable* IviRangeTablePtr;

constexpr ViInt32 IVI_VAL_DISCRETE = 0;
constexpr ViInt32 IVI_VAL_RANGED = 1;
constexpr ViInt32 IVI_VAL_COERCED = 2;
#define IVI_RANGE_TABLE_END_STRING (reinterpret_cast<ViString>(static_cast<intptr_t>(-1)))

// A table of strings by value; the last row has a null string.
struct IviStringValueEntry {
    ViInt32 value;
    ViConstString string;
};
typedef const IviStringValueEntry* IviStringValueTable;

// One coercion record of a session (kept when the session records coercions).
struct IviCoercionInfo {
    ViAttr attributeId;
    ViConstString channelName;
    ViInt32 valueType;
    ViReal64 desiredValue;
    ViReal64 coercedValue;
};

// --- Attribute callbacks ---------------------------------------------------------------------
// Read callbacks receive the session and its I/O session; write callbacks the value to send.
// A string read or coerce callback hands its result back with Ivi_SetValInStringCallback.
#define IVI_DECLARE_ATTR_CALLBACKS(T)                                                              \
    typedef ViStatus (*ReadAttr##T##_CallbackPtr)(ViSession vi, ViSession io, ViConstString channelName, \
                                                  ViAttr attributeId, T* value);                  \
    typedef ViStatus (*WriteAttr##T##_CallbackPtr)(ViSession vi, ViSession io, ViConstString channelName, \
                                                   ViAttr attributeId, T value);                  \
    typedef ViStatus (*CheckAttr##T##_CallbackPtr)(ViSession vi, ViConstString channelName,       \
                                                   ViAttr attributeId, T value);                  \
    typedef ViStatus (*CoerceAttr##T##_CallbackPtr)(ViSession vi, ViConstString channelName,      \
                                                    ViAttr attributeId, T value, T* coercedValue); \
    typedef ViStatus (*CompareAttr##T##_CallbackPtr)(ViSession vi, ViConstString channelName,     \
                                                     ViAttr attributeId, T coercedNewValue,       \
                                                     T cacheValue, ViInt32* result);

IVI_DECLARE_ATTR_CALLBACKS(ViInt32)
IVI_DECLARE_ATTR_CALLBACKS(ViInt64)
IVI_DECLARE_ATTR_CALLBACKS(ViReal64)
IVI_DECLARE_ATTR_CALLBACKS(ViBoolean)
IVI_DECLARE_ATTR_CALLBACKS(ViSession)
IVI_DECLARE_ATTR_CALLBACKS(ViAddr)
#undef IVI_DECLARE_ATTR_CALLBACKS

typedef ViStatus (*ReadAttrViString_CallbackPtr)(ViSession vi, ViSession io, ViConstString channelName,
                                                 ViAttr attributeId, ViConstString cacheValue);
typedef ViStatus (*WriteAttrViString_CallbackPtr)(ViSession vi, ViSession io, ViConstString channelName,
                                                  ViAttr attributeId, ViConstString value);
typedef ViStatus (*CheckAttrViString_CallbackPtr)(ViSession vi, ViConstString channelName, ViAttr attributeId,
                                                  ViConstString value);
typedef ViStatus (*CoerceAttrViString_CallbackPtr)(ViSession vi, ViConstString channelName, ViAttr attributeId,
                                                   ViConstString value);
typedef ViStatus (*CompareAttrViString_CallbackPtr)(ViSession vi, ViConstString channelName,
                                                    ViAttr attributeId, ViConstString coercedNewValue,
                                                    ViConstString cacheValue, ViInt32* result);

typedef ViStatus (*RangeTableCallbackPtr)(ViSession vi, ViConstString channelName, ViAttr attributeId,
                                          IviRangeTablePtr* rangeTablePtr);

// Callback kinds of Ivi_SetAttrCallback / Ivi_GetAttrCallback.
constexpr ViInt32 IVI_CALLBACK_READ = 0;
constexpr ViInt32 IVI_CALLBACK_WRITE = 1;
constexpr ViInt32 IVI_CALLBACK_CHECK = 2;
constexpr ViInt32 IVI_CALLBACK_COERCE = 3;
constexpr ViInt32 IVI_CALLBACK_COMPARE = 4;
constexpr ViInt32 IVI_CALLBACK_RANGE_TABLE = 5;

// --- Attribute types (Ivi_GetAttributeType, Ivi_ValidateAttribute) ----------------------------
constexpr ViInt32 IVI_VAL_INT32 = 1;
constexpr ViInt32 IVI_VAL_INT64 = 2;
constexpr ViInt32 IVI_VAL_REAL64 = 4;
constexpr ViInt32 IVI_VAL_STRING = 5;
constexpr ViInt32 IVI_VAL_ADDR = 10;
constexpr ViInt32 IVI_VAL_SESSION = 11;
constexpr ViInt32 IVI_VAL_BOOLEAN = 13;

// --- Attribute flags (Ivi_AddAttribute*, Ivi_Get/SetAttributeFlags) ---------------------------
constexpr IviAttrFlags IVI_VAL_NOT_SUPPORTED = 0x1;
constexpr IviAttrFlags IVI_VAL_NOT_READABLE = 0x2;
constexpr IviAttrFlags IVI_VAL_NOT_WRITABLE = 0x4;
constexpr IviAttrFlags IVI_VAL_NOT_USER_READABLE = 0x8;
constexpr IviAttrFlags IVI_VAL_NOT_USER_WRITABLE = 0x10;
constexpr IviAttrFlags IVI_VAL_HIDDEN = IVI_VAL_NOT_USER_READABLE | IVI_VAL_NOT_USER_WRITABLE;  // 0x18
constexpr IviAttrFlags IVI_VAL_NEVER_CACHE = 0x20;
constexpr IviAttrFlags IVI_VAL_ALWAYS_CACHE = 0x40;
constexpr IviAttrFlags IVI_VAL_MULTI_CHANNEL = 0x800;
constexpr IviAttrFlags IVI_VAL_USE_CALLBACKS_FOR_SIMULATION = 0x2000;

// Option flags of Ivi_Set/Get/CheckAttribute*.
constexpr ViInt32 IVI_VAL_DIRECT_USER_CALL = 0x1;
constexpr ViInt32 IVI_VAL_SET_CACHE_ONLY = 0x2;
constexpr ViInt32 IVI_VAL_DONT_MARK_AS_SET_BY_USER = 0x4;

// Which special value Ivi_GetPtrToSpecialViReal64Value and Ivi_GetViReal64Type name.
constexpr ViInt32 IVI_VAL_TYPE_NORMAL = 0;
constexpr ViInt32 IVI_VAL_TYPE_NAN = 1;
constexpr ViInt32 IVI_VAL_TYPE_PINF = 2;
constexpr ViInt32 IVI_VAL_TYPE_NINF = 3;

// --- Inherent attributes of every engine session ---------------------------------------------
constexpr ViAttr IVI_ATTR_BASE = 1000000;
constexpr ViAttr IVI_INHERENT_ATTR_BASE = IVI_ATTR_BASE + 50000;
constexpr ViAttr IVI_ATTR_RANGE_CHECK = IVI_INHERENT_ATTR_BASE + 2;
constexpr ViAttr IVI_ATTR_QUERY_INSTRUMENT_STATUS = IVI_INHERENT_ATTR_BASE + 3;
constexpr ViAttr IVI_ATTR_CACHE = IVI_INHERENT_ATTR_BASE + 4;
constexpr ViAttr IVI_ATTR_SIMULATE = IVI_INHERENT_ATTR_BASE + 5;
constexpr ViAttr IVI_ATTR_RECORD_COERCIONS = IVI_INHERENT_ATTR_BASE + 6;
constexpr ViAttr IVI_ATTR_DRIVER_SETUP = IVI_INHERENT_ATTR_BASE + 7;  // 1050007
constexpr ViAttr IVI_ATTR_INTERCHANGE_CHECK = IVI_INHERENT_ATTR_BASE + 21;
constexpr ViAttr IVI_ATTR_SPY = IVI_INHERENT_ATTR_BASE + 22;
constexpr ViAttr IVI_ATTR_USE_SPECIFIC_SIMULATION = IVI_INHERENT_ATTR_BASE + 23;
constexpr ViAttr IVI_ATTR_PRIMARY_ERROR = IVI_INHERENT_ATTR_BASE + 101;      // 1050101
constexpr ViAttr IVI_ATTR_SECONDARY_ERROR = IVI_INHERENT_ATTR_BASE + 102;    // 1050102
constexpr ViAttr IVI_ATTR_ERROR_ELABORATION = IVI_INHERENT_ATTR_BASE + 103;  // 1050103
constexpr ViAttr IVI_ATTR_CHANNEL_COUNT = IVI_INHERENT_ATTR_BASE + 203;
constexpr ViAttr IVI_ATTR_SPECIFIC_DRIVER_PREFIX = IVI_INHERENT_ATTR_BASE + 302;
constexpr ViAttr IVI_ATTR_IO_RESOURCE_DESCRIPTOR = IVI_INHERENT_ATTR_BASE + 304;
constexpr ViAttr IVI_ATTR_LOGICAL_NAME = IVI_INHERENT_ATTR_BASE + 305;
constexpr ViAttr IVI_ATTR_IO_SESSION = IVI_INHERENT_ATTR_BASE + 322;

// --- Status codes ----------------------------------------------------------------------------
// Errors of the engine are 0xBFFA0000 + n, its warnings 0x3FFA0000 + n. Parameter errors of the
// first eight positions are 0xBFFC0001..0xBFFC0008 (Ivi_ParamPositionError).
namespace ivierrors {
constexpr ViStatus code(uint32_t bits) { return static_cast<ViStatus>(bits); }

constexpr ViStatus ERR_CANNOT_LOAD_IVI_ENGINE = code(0xBFFA0000u);
constexpr ViStatus ERR_INSTR_SPECIFIC = code(0xBFFA0001u);
constexpr ViStatus ERR_CANNOT_RECOVER = code(0xBFFA0002u);
constexpr ViStatus ERR_ENGINE_FUNCTION_NOT_FOUND = code(0xBFFA0009u);
constexpr ViStatus ERR_ATTRIBUTE_NOT_WRITABLE = code(0xBFFA000Cu);
constexpr ViStatus ERR_ATTRIBUTE_NOT_READABLE = code(0xBFFA000Du);
constexpr ViStatus ERR_INVALID_PARAMETER = code(0xBFFA000Eu);
constexpr ViStatus ERR_INVALID_VALUE = code(0xBFFA0010u);
constexpr ViStatus ERR_FUNCTION_NOT_SUPPORTED = code(0xBFFA0011u);
constexpr ViStatus ERR_ATTRIBUTE_NOT_SUPPORTED = code(0xBFFA0012u);
constexpr ViStatus ERR_VALUE_NOT_SUPPORTED = code(0xBFFA0013u);
constexpr ViStatus ERR_TYPES_DO_NOT_MATCH = code(0xBFFA0015u);
constexpr ViStatus ERR_INVALID_ATTRIBUTE = code(0xBFFA0017u);
constexpr ViStatus ERR_ATTRIBUTE_ALREADY_EXISTS = code(0xBFFA0018u);
constexpr ViStatus ERR_UNKNOWN_CHANNEL_NAME = code(0xBFFA0020u);
constexpr ViStatus ERR_CHANNEL_NAME_NOT_ALLOWED = code(0xBFFA0022u);
constexpr ViStatus ERR_ATTRIBUTE_NOT_VALID_FOR_CHANNEL = code(0xBFFA0024u);
constexpr ViStatus ERR_NOT_LOCK_OWNER = code(0xBFFA0028u);
constexpr ViStatus ERR_INVALID_RANGE_TABLE = code(0xBFFA002Au);
constexpr ViStatus ERR_DUPLICATE_CHANNEL_STRING = code(0xBFFA003Eu);
constexpr ViStatus ERR_CHANNEL_NAME_REQUIRED = code(0xBFFA0044u);
constexpr ViStatus ERR_BAD_OPTION_NAME = code(0xBFFA004Au);
constexpr ViStatus ERR_BAD_OPTION_VALUE = code(0xBFFA004Cu);
constexpr ViStatus ERR_UNKNOWN_REPCAP_NAME = code(0xBFFA0050u);
constexpr ViStatus ERR_UNKNOWN_REPCAP_TABLE = code(0xBFFA0052u);
constexpr ViStatus ERR_BAD_CHANNEL_NAME = code(0xBFFA0054u);
constexpr ViStatus ERR_OUT_OF_MEMORY = code(0xBFFA0056u);
constexpr ViStatus ERR_NULL_POINTER = code(0xBFFA0058u);
constexpr ViStatus ERR_UNKNOWN_STATUS_CODE = code(0xBFFA005Au);
constexpr ViStatus ERR_INVALID_SESSION_HANDLE = code(0xBFFA1190u);

constexpr ViStatus ERR_PARAMETER1 = code(0xBFFC0001u);  // ... ERR_PARAMETER1 + 7 for position 8
}  // namespace ivierrors

// The engine writes Ivi_GetErrorMessage texts and Ivi_GetErrorInfo elaborations into buffers of
// this many bytes.
constexpr ViInt32 IVI_MAX_MESSAGE_BUF_SIZE = 256;

#include "krivi/iviwrapper/ivi_functions.gen.h"
