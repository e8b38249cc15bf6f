// The binary interface of the system-configuration library qvsysapi.dll: its one entry point,
// the framework it hands out, property bags, enumerators and the notification sink, with their
// IIDs.
//
// Every interface is called by position: methods are declared here in the order of their
// positions, QueryInterface, AddRef and Release (IUnknown) first. No interface has a virtual
// destructor, which would take a position. Every method returns an HRESULT: S_OK (0), S_FALSE
// (1: no, or nothing to hand out) or a negative failure. Texts passed in are NUL-terminated
// UTF-16; texts handed out are BSTRs that the caller frees; objects handed out carry one
// reference that the caller releases. The library's own implementation (platform/standins/
// qvsysapi) includes this header too.
#pragma once

#include "platform/win32/win32.h"

#include <cstdint>

// --- Values ------------------------------------------------------------------------------------

// Failures of property bags.
#define YZSYS_E_WRONG_TYPE static_cast<HRESULT>(0x80040370u)    // the tag holds another type
#define YZSYS_E_NO_PROPERTY static_cast<HRESULT>(0x80040371u)   // the bag has no such tag
#define YZSYS_E_AMBIGUOUS static_cast<HRESULT>(0x80040375u)     // more than one device answers

// Type codes of property values (IyzSysPropertyBag::GetPropertyType).
enum yzSysPropertyType : LONG {
    yzSysPropertyBool = 1,
    yzSysPropertyInt32 = 2,
    yzSysPropertyUInt32 = 3,
    yzSysPropertyDouble = 4,
    yzSysPropertyGuid = 5,
    yzSysPropertyString = 6,
    yzSysPropertyTimestamp = 7,
};

// An absolute time: seconds since 1904-01-01 00:00:00 UTC in the upper 64 bits, the fraction of a
// second in units of 2^-64 in the lower 64 bits (little-endian 128-bit fixed point). 0: no time.
struct yzSysAttrTimestampUTC {
    std::uint64_t fraction;
    std::int64_t seconds;
};
static_assert(sizeof(yzSysAttrTimestampUTC) == 16, "a timestamp is 16 bytes");

// A timestamp in broken-down local time; a field that cannot be given is -1.
struct TimestampFields {
    LONG year;  // the full year number
    LONG month; // 1 to 12
    LONG day;
    LONG hour;
    LONG minute;
    LONG second;
};

// --- Interface identifiers -------------------------------------------------------------------

// The four property-bag interfaces; the system's in-process bag answers all of them in this
// order. The framework layer holds bags through IID_IyzSysPropertyBag4.
inline constexpr IID IID_IyzSysPropertyBag = {0x3E2F201Du, 0xCABEu, 0x466Fu, {0x93, 0xAE, 0x50, 0x22, 0x44, 0xC1, 0x8D, 0xDE}};
inline constexpr IID IID_IyzSysPropertyBag2 = {0xE275E061u, 0x297Bu, 0x4463u, {0xA5, 0xF1, 0x5D, 0x2D, 0x9D, 0x8F, 0x38, 0x98}};
inline constexpr IID IID_IyzSysPropertyBag3 = {0xB122AAB9u, 0x2F03u, 0x4E75u, {0xA0, 0xD1, 0xA0, 0xF7, 0xC7, 0xDF, 0x28, 0x38}};
inline constexpr IID IID_IyzSysPropertyBag4 = {0x9F3973B1u, 0x2DADu, 0x4ED7u, {0x98, 0xE5, 0xDF, 0x0B, 0xDA, 0x39, 0x41, 0x4C}};
inline constexpr IID IID_IyzSysEnumPropertyTag = {0xB21429CDu, 0x0DDDu, 0x48FAu, {0x9D, 0xDD, 0x33, 0xA1, 0xCF, 0xA7, 0x9C, 0xDE}};
inline constexpr IID IID_IyzSysNotificationHandler = {0x3C565452u, 0xF242u, 0x4F35u, {0xA4, 0xAD, 0x22, 0xAC, 0x69, 0xBD, 0x82, 0x1B}};
inline constexpr IID IID_IyzSysEnumUnknown = {0x6A3F0B51u, 0x8C2Eu, 0x4B1Du, {0x9E, 0x47, 0x13, 0x5C, 0xA2, 0x08, 0xD9, 0x61}};
inline constexpr IID IID_IyzSysEnumString = {0x6A3F0B52u, 0x8C2Eu, 0x4B1Du, {0x9E, 0x47, 0x13, 0x5C, 0xA2, 0x08, 0xD9, 0x61}};
inline constexpr IID IID_ISysFramework = {0xA4D0F6C2u, 0x5B3Eu, 0x4D71u, {0x9C, 0x8A, 0x2F, 0x61, 0xE0, 0xB7, 0xD9, 0x34}};
inline constexpr IID IID_ISysFramework2 = {0x1AA54089u, 0x6E10u, 0x4A5Bu, {0x87, 0x0D, 0xB2, 0x84, 0x24, 0xFC, 0x37, 0x4B}};
inline constexpr IID IID_ISysFramework3 = {0x265BBDB2u, 0xF3ABu, 0x431Eu, {0xBE, 0xDB, 0xFE, 0xA1, 0x6E, 0x7A, 0xFB, 0x25}};
inline constexpr IID IID_ISysFrameworkText = {0x121CA7DAu, 0x7A6Bu, 0x48A5u, {0xB7, 0xDC, 0xD4, 0xAC, 0xBC, 0x6A, 0xCA, 0xC6}};

struct IyzSysPropertyBag4;

// --- Enumerators -----------------------------------------------------------------------------

struct IyzSysEnumPropertyTag : IUnknown {
    // Copies up to `count` tags; `fetched` may be null when `count` is 1. S_FALSE when fewer
    // than `count` were copied.
    virtual HRESULT Next(ULONG count, ULONG* tags, ULONG* fetched) = 0;  // 3
    virtual HRESULT Skip(ULONG count) = 0;                               // 4
    virtual HRESULT Reset() = 0;                                         // 5
    virtual HRESULT Clone(IyzSysEnumPropertyTag** clone) = 0;            // 6
};

// Items are objects; the items of a bag search are property bags themselves.
struct IyzSysEnumUnknown : IUnknown {
    // 0 while an item was delivered, non-zero at the end.
    virtual HRESULT Next(ULONG count, IUnknown** items, ULONG* fetched) = 0;  // 3
    virtual HRESULT Skip(ULONG count) = 0;                                    // 4
    virtual HRESULT Reset() = 0;                                              // 5
    virtual HRESULT Clone(IyzSysEnumUnknown** clone) = 0;                     // 6
};

struct IyzSysEnumString : IUnknown {
    virtual HRESULT Next(ULONG count, BSTR* texts, ULONG* fetched) = 0;  // 3
    virtual HRESULT Skip(ULONG count) = 0;                               // 4
    virtual HRESULT Reset() = 0;                                         // 5
    virtual HRESULT Clone(IyzSysEnumString** clone) = 0;                 // 6
};

// --- Property bags ---------------------------------------------------------------------------

struct IyzSysPropertyBag : IUnknown {
    virtual HRESULT EnumPropertyTags(IyzSysEnumPropertyTag** tags) = 0;        // 3
    virtual HRESULT HasProperty(ULONG tag) = 0;                                // 4
    virtual HRESULT GetPropertyType(ULONG tag, LONG* type) = 0;                // 5
    virtual HRESULT RemoveProperty(ULONG tag) = 0;                             // 6
    virtual HRESULT RemoveAll() = 0;                                           // 7
    virtual HRESULT SetBool(ULONG tag, BOOL value) = 0;                        // 8
    virtual HRESULT SetInt32(ULONG tag, LONG value) = 0;                       // 9
    virtual HRESULT SetUInt32(ULONG tag, ULONG value) = 0;                     // 10
    virtual HRESULT SetDouble(ULONG tag, double value) = 0;                    // 11
    virtual HRESULT SetGUID(ULONG tag, const GUID* value) = 0;                 // 12
    virtual HRESULT SetString(ULONG tag, LPCWSTR value) = 0;                   // 13
    virtual HRESULT SetTimestamp(ULONG tag, const TimestampFields* value) = 0; // 14
    virtual HRESULT GetBool(ULONG tag, LONG* value) = 0;                       // 15
    virtual HRESULT GetInt32(ULONG tag, LONG* value) = 0;                      // 16
    virtual HRESULT GetUInt32(ULONG tag, ULONG* value) = 0;                    // 17
    virtual HRESULT GetDouble(ULONG tag, double* value) = 0;                   // 18
    virtual HRESULT GetGUID(ULONG tag, GUID* value) = 0;                       // 19
    virtual HRESULT GetString(ULONG tag, BSTR* value) = 0;                     // 20
    virtual HRESULT GetTimestamp(ULONG tag, TimestampFields* value) = 0;       // 21
};

struct IyzSysPropertyBag2 : IyzSysPropertyBag {
    virtual HRESULT Clone(IyzSysPropertyBag4** copy) = 0;                                  // 22
    virtual HRESULT ClearChanges() = 0;                                                    // 23
    virtual HRESULT EnumChangedTags(IyzSysEnumPropertyTag** tags) = 0;                     // 24
    virtual HRESULT GetTimestampRaw(ULONG tag, yzSysAttrTimestampUTC* value) = 0;          // 25
    virtual HRESULT SetTimestampRaw(ULONG tag, const yzSysAttrTimestampUTC* value) = 0;    // 26
};

struct IyzSysPropertyBag3 : IyzSysPropertyBag2 {
    virtual HRESULT Lock() = 0;    // 27
    virtual HRESULT Unlock() = 0;  // 28
};

struct IyzSysPropertyBag4 : IyzSysPropertyBag3 {
    // `anyLeft`, when given, receives whether any change mark remains.
    virtual HRESULT ClearChange(ULONG tag, BOOL* anyLeft) = 0;  // 29
    virtual HRESULT MarkChanged(ULONG tag) = 0;                 // 30
};

// --- Notification sink -----------------------------------------------------------------------

struct IyzSysNotificationHandler : IUnknown {
    // `context` is what the registration passed; `names` enumerates BSTR names.
    virtual HRESULT Notify(ULONG64 context, ULONG event, IyzSysEnumString* names) = 0;  // 3
};

// --- The framework ---------------------------------------------------------------------------

struct ISysFramework : IUnknown {
    virtual HRESULT EnumItems(LPCWSTR name, IyzSysEnumUnknown** items) = 0;                      // 3
    // One item per matching bag; S_FALSE with nothing to enumerate.
    virtual HRESULT FindPropertyBags(LPCWSTR filter, ULONG mode, IyzSysPropertyBag4* criteria,
                                     IyzSysEnumUnknown** bags) = 0;                              // 4
    virtual HRESULT EnumNames(LPCWSTR name, IyzSysEnumString** names) = 0;                       // 5
    virtual HRESULT GetPropertyBag(LPCWSTR name, IyzSysPropertyBag4** bag) = 0;                  // 6
    virtual HRESULT EnumObjects(LPCWSTR name, IyzSysEnumUnknown** objects) = 0;                  // 7
    // A null sink and context 0 unregister the name.
    virtual HRESULT RegisterNotification(LPCWSTR name, IyzSysNotificationHandler* sink,
                                         ULONG64 context) = 0;                                   // 8
    virtual HRESULT ApplyTags(IyzSysPropertyBag4* bag, ULONG count, const ULONG* tags, BOOL flag) = 0;  // 9
    virtual HRESULT CreatePropertyBag(IyzSysPropertyBag4** bag) = 0;                             // 10
    virtual HRESULT SetOption(LPCWSTR name, ULONG value) = 0;                                    // 11
    virtual HRESULT Control(ULONG_PTR first, ULONG_PTR second, ULONG_PTR third) = 0;             // 12
    virtual HRESULT QueryItem(LPCWSTR name, LPCWSTR secondName, ULONG value, BOOL* flag, BSTR* first,
                              BSTR* second) = 0;                                                 // 13
    virtual HRESULT CheckPropertyBag(IyzSysPropertyBag4* bag, BOOL flag, BOOL* result, BSTR* text) = 0;  // 14
    virtual HRESULT RenameItem(LPCWSTR name, LPCWSTR secondName, LPCWSTR thirdName) = 0;         // 15
    virtual HRESULT DescribePropertyBag(IyzSysPropertyBag4* bag, ULONG value, BSTR* text) = 0;   // 16
    virtual HRESULT EnableItem(LPCWSTR name, BOOL flag) = 0;                                     // 17
    virtual HRESULT Reserved18() = 0;                                                            // 18
    virtual HRESULT Reserved19() = 0;                                                            // 19
    virtual HRESULT Reserved20() = 0;                                                            // 20
    virtual HRESULT Reserved21() = 0;                                                            // 21
    virtual HRESULT DescribeItem(LPCWSTR name, BOOL flag, ULONG value, BSTR* text) = 0;          // 22
    virtual HRESULT AttachItem(LPCWSTR name, LPCWSTR secondName, BOOL flag, LPCWSTR thirdName,
                               IUnknown* object) = 0;                                            // 23
    virtual HRESULT LinkItem(LPCWSTR name, LPCWSTR secondName, BOOL flag, LPCWSTR thirdName) = 0; // 24
    virtual HRESULT UnlinkItem(LPCWSTR name, LPCWSTR secondName) = 0;                            // 25
    virtual HRESULT QueryValue(LPCWSTR name, ULONG64 value, LONG* number, BSTR* text) = 0;       // 26
    virtual HRESULT Refresh(BOOL flag) = 0;                                                      // 27
};

struct ISysFramework2 : ISysFramework {
    virtual HRESULT ValidatePropertyBag(IyzSysPropertyBag4* bag, BOOL first, BOOL second, BOOL* result,
                                        BSTR* text) = 0;                                         // 28
    virtual HRESULT Reserved29() = 0;                                                            // 29
    virtual HRESULT Reserved30() = 0;                                                            // 30
    virtual HRESULT Reserved31() = 0;                                                            // 31
    virtual HRESULT Reserved32() = 0;                                                            // 32
    virtual HRESULT CreateItem(LPCWSTR name, IyzSysPropertyBag4* bag, BOOL flag, BSTR* text,
                               IyzSysPropertyBag4** created) = 0;                                // 33
    virtual HRESULT QueryItemState(LPCWSTR name, ULONG value, BOOL* flag, BSTR* text) = 0;       // 34
};

struct ISysFramework3 : ISysFramework2 {
    virtual HRESULT EnumChildBags(LPCWSTR name, IyzSysEnumUnknown** bags) = 0;  // 35
};

struct ISysFrameworkText : IUnknown {
    virtual HRESULT Reserved3() = 0;                                        // 3
    virtual HRESULT GetItemText(LPCWSTR name, ULONG value, BSTR* text) = 0; // 4
};

// --- The entry point -------------------------------------------------------------------------

// qvsysInstantiateFramework3(1, 0, 2, expert list, out framework): the system passes the fixed
// values 1, 0 and 2 and a comma-separated UTF-16 expert list.
typedef HRESULT (*qvsysInstantiateFramework3_fn)(ULONG first, ULONG second, ULONG third,
                                                 LPCWSTR experts, ISysFramework** framework);
inline constexpr const char* kQvsysInstantiateFramework3 = "qvsysInstantiateFramework3";
inline constexpr const char* kQvsysLibraryName = "qvsysapi.dll";

// Property tags the system reads or sets.
namespace qvsysTags {
inline constexpr ULONG kBusKind = 0x1002000u;
inline constexpr ULONG kProductId = 0x1005000u;
inline constexpr ULONG kNumberText = 0x1007000u;
inline constexpr ULONG kFlag = 0x1009000u;
inline constexpr ULONG kBusNumber = 0x1018000u;
inline constexpr ULONG kDeviceNumber = 0x1019000u;
inline constexpr ULONG kFunctionNumber = 0x101A000u;
inline constexpr ULONG kExpertCount = 0x101C000u;
inline constexpr ULONG kUserAlias = 0x101D000u;
inline constexpr ULONG kExpertName0 = 0x101E000u;
inline constexpr ULONG kResourceName = 0x101F000u;
inline constexpr ULONG kDeviceGuid = 0x1022000u;
inline constexpr ULONG kPresent = 0x1024000u;
inline constexpr ULONG kProductIdPreferred = 0x103E000u;
inline constexpr ULONG kSecondary = 0x12000000u;
}  // namespace qvsysTags
