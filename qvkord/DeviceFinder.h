// The device finder: the device behind a resource name, asked of the system-configuration
// service, and its machine-wide device identifier (qvkord/DeviceManagement.h).
#pragma once

#include "foundation/qverr/Status.h"
#include "platform/win32/win32.h"

#include <cstdint>

namespace qvkord {

class DeviceFinderInterface {
public:
    // Each lookup sets `deviceId`, `productId` and `expert` (0 when one of the device's experts is
    // "acqix", else 1) as DeviceFinder::findDevice does. The "find" forms skip the lookup when
    // the status holds an error and start with `expert` at -1; `found`, when given, is set to 0
    // when the device's bag was found. The multibyte forms convert the name from the code page of
    // `languageId` first.
    virtual void findDeviceByName(const char* name, std::int32_t& deviceId, std::uint32_t& productId,
                                  std::int32_t& expert, qverr::Status& status, std::int32_t* found,
                                  std::int32_t languageId) = 0;
    virtual void findDeviceByUtf8Name(const char* name, std::int32_t& deviceId, std::uint32_t& productId,
                                      std::int32_t& expert, qverr::Status& status, std::int32_t* found) = 0;
    virtual void lookUpDeviceByName(const char* name, std::int32_t& deviceId, std::uint32_t& productId,
                                    std::int32_t& expert, qverr::Status& status, std::int32_t languageId) = 0;
    virtual bool lookUpDeviceByUtf8Name(const char* name, std::int32_t& deviceId, std::uint32_t& productId,
                                        std::int32_t& expert, qverr::Status& status) = 0;
    // Finds no device, ever: with a name, the not-found code and all outputs 0; without, 0xBFFA0001.
    virtual bool findDeviceNumbers(const char* name, std::int32_t& first, std::int32_t& second,
                                   std::int32_t* third, std::int32_t* fourth, qverr::Status& status) = 0;
    // Copies `source` into `destination` (which holds its length + 1 bytes), without a leading
    // "DAQ::" when `stripPrefix` is set and without a last "::INSTR" when `cutSuffix` is set
    // (both without regard to letter case).
    virtual void normalizeResourceName(const char* source, char* destination, bool stripPrefix, bool cutSuffix,
                                       qverr::Status& status) = 0;
    virtual ~DeviceFinderInterface() = default;
};

class DeviceFinder : public DeviceFinderInterface {
public:
    // `experts` (a comma-separated UTF-16 list handed to the framework manager) is not owned and
    // must live as long as the process.
    DeviceFinder(std::int32_t errorCodeIfResourceNotFound, const WCHAR* experts) noexcept
        : errorCodeIfResourceNotFound_(errorCodeIfResourceNotFound), experts_(experts) {}

    void findDeviceByName(const char* name, std::int32_t& deviceId, std::uint32_t& productId, std::int32_t& expert,
                          qverr::Status& status, std::int32_t* found, std::int32_t languageId) override;
    void findDeviceByUtf8Name(const char* name, std::int32_t& deviceId, std::uint32_t& productId, std::int32_t& expert,
                              qverr::Status& status, std::int32_t* found) override;
    void lookUpDeviceByName(const char* name, std::int32_t& deviceId, std::uint32_t& productId, std::int32_t& expert,
                            qverr::Status& status, std::int32_t languageId) override;
    bool lookUpDeviceByUtf8Name(const char* name, std::int32_t& deviceId, std::uint32_t& productId,
                                std::int32_t& expert, qverr::Status& status) override;
    bool findDeviceNumbers(const char* name, std::int32_t& first, std::int32_t& second, std::int32_t* third,
                           std::int32_t* fourth, qverr::Status& status) override;
    void normalizeResourceName(const char* source, char* destination, bool stripPrefix, bool cutSuffix,
                               qverr::Status& status) override;

    // The lookup. Returns true when the device's property bag was found (the status may still
    // hold an error: callers look at it first). A name unknown to the service, or a device with
    // no product id, gives `notFoundCode` with the comment "Original error: <earlier code>" (the
    // earlier error replaced; with a code of 0 the status is left at success). An error given in
    // is not tested on entry: it ends as the not-found code. The optional outputs are the
    // device's GUID, the number read from its hexadecimal text and its flag.
    static bool findDevice(const char* name, std::int32_t& deviceId, std::uint32_t& productId, std::int32_t& expert,
                           std::int32_t notFoundCode, qverr::Status& status, const WCHAR* experts,
                           GUID* guid = nullptr, std::int32_t* number = nullptr, bool* flag = nullptr);

    std::int32_t errorCodeIfResourceNotFound() const noexcept { return errorCodeIfResourceNotFound_; }

private:
    std::int32_t errorCodeIfResourceNotFound_;
    const WCHAR* experts_;
};

// The expert list of session open.
inline constexpr const WCHAR* kDeviceFinderExperts = u"qvtavrelbrx,acqix,qvtavrelvq6x";

}  // namespace qvkord
