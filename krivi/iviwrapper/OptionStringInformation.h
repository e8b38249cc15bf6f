// What the engine makes of a caller's resource name and option string, read before a client
// session opens its real engine session.
//
// The engine resolves a logical name into a resource name and option string; a short-lived engine
// session of the driver prefix "qvTavrelRemote", opened with that option string, tells whether it
// asks for simulation and what its DriverSetup text is. The temporary session is closed before the
// constructor returns, on every path.
#pragma once

#include <cstdint>
#include <string>

#include "krivi/iviwrapper/ivi.h"

namespace krivi {

class OptionStringInformationInterface {
public:
    virtual ~OptionStringInformationInterface() = default;
    virtual const std::string& getResourceName() const = 0;
    virtual const std::string& getOptionString() const = 0;
    virtual bool isLogicalName() const = 0;
    virtual bool isSimulating() const = 0;
    virtual std::string getDriverSetup() const = 0;
};

class OptionStringInformation final : public OptionStringInformationInterface {
public:
    // The engine's fixed text buffers: an option string handed to the engine is cut to
    // kEngineBufferSize - 1 characters, and resolved names and option strings come back in
    // buffers of this size.
    static constexpr ViInt32 kEngineBufferSize = IVI_MAX_MESSAGE_BUF_SIZE;
    // The largest DriverSetup value read: a longer value is read again in full with the size the
    // engine reports, up to this; a positive result above it is no size but a warning, and the
    // value as first read is kept.
    static constexpr ViInt32 kLargestDriverSetup = 1 << 20;

    // `resourceName`: a resource or logical name; `optionString`: the caller's option string
    // (null: empty); `language`: the session's language code, whose code page the resolved
    // resource name is decoded from. Throws qverr::Exception on any failure, after closing the
    // temporary session:
    //  - every engine error (resolving the name, opening the session, reading DriverSetup);
    //  - -52027 or -52000 when the resolved resource name cannot be decoded from the language's
    //    code page (the conversion's own elaboration);
    //  - -52005 for a language code outside 0..5 (after the conversion, which then uses English);
    //  - -52003 when the DriverSetup value still does not fit the size the engine reported for it.
    // A failure to close the temporary session is ignored.
    OptionStringInformation(const char* resourceName, const char* optionString, std::int32_t language);

    // The resolved resource name, in UTF-8.
    const std::string& getResourceName() const override { return resourceName_; }
    // The resolved option string (the logical name's options merged with the caller's).
    const std::string& getOptionString() const override { return optionString_; }
    // True when the engine resolved the given name as a logical name.
    bool isLogicalName() const override { return isLogicalName_; }
    // True when the temporary session simulated.
    bool isSimulating() const override { return simulating_; }
    // The temporary session's DriverSetup value (engine attribute 1050007), whole.
    std::string getDriverSetup() const override { return driverSetup_; }

private:
    std::string resourceName_;
    std::string optionString_;
    bool isLogicalName_ = false;
    bool simulating_ = false;
    std::string driverSetup_;
};

}  // namespace krivi
