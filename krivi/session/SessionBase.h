// The per-session object of an engine session and the safe lookup of address attributes.
//
// A client session's engine session carries one krivi::Session object (its wrapper and its
// error-text language). No table of the system keeps it: its address lives in the engine session
// itself, in the hidden address attribute 1200255 "QVTAVRELREMOTE_ATTR_SESSION_PTR" (flags 0x18),
// so code that holds only the session handle reaches it through the engine.
#pragma once

#include <cstdint>
#include <memory>

#include "krivi/iviwrapper/IviWrapperInterface.h"
#include "krivi/session/SessionAttributeDefinition.h"

namespace krivi {

template <class Definition>
class Session;

class SessionBase {
public:
    // Takes ownership of the wrapper (destroying the object destroys the wrapper, which leaves
    // the engine session open).
    explicit SessionBase(std::unique_ptr<IviWrapperInterface> wrapper) noexcept;
    virtual ~SessionBase();
    SessionBase(const SessionBase&) = delete;
    SessionBase& operator=(const SessionBase&) = delete;

    IviWrapperInterface& wrapper() const { return *wrapper_; }

    // True when the wrapper's session has an attribute `id` whose name is exactly `name` (byte for
    // byte, letter case included). Never throws for a missing session or attribute; a wrapper
    // bound to 0 is false without any engine call.
    static bool attributeExists(IviWrapperInterface& wrapper, ViAttr id, const char* name);

    // The value of that address attribute. When attributeExists is false it throws
    // qverr::Exception 0xBFFA1190 (error_constant "(-1074130544L)", this unit's file, line 76).
    static ViAddr getAttributePointer(IviWrapperInterface& wrapper, ViAttr id, const char* name);

    // The per-session object of the wrapper's session (getAttributePointer with the session
    // attribute's id and name). An attribute that holds no object yet (its object is still
    // registering itself) is refused like a missing one, with 0xBFFA1190.
    static Session<qvtavrelremote::SessionAttributeDefinition>* getSessionPointer(IviWrapperInterface& wrapper);

protected:
    std::unique_ptr<IviWrapperInterface> wrapper_;
};

}  // namespace krivi
