// The per-session object: the session's engine wrapper, its error-text language and whether it
// was opened through the graphical host environment's entry points. Constructing it adds the
// hidden address attribute of `Definition` (flags 0x18, default null, no callbacks) to the
// wrapper's engine session and sets it to the object's address; destroying it deletes the
// attribute, then the wrapper. Its fields never change after construction, so any thread may
// read them once the object is registered.
#pragma once

#include <cstdint>
#include <memory>

#include "krivi/session/Attribute.h"
#include "krivi/session/SessionBase.h"

namespace krivi {

template <class Definition>
class Session final : public SessionBase {
public:
    // Takes ownership of the wrapper and registers the object in its engine session; throws what
    // the wrapper throws, leaving no attribute behind (the wrapper is then destroyed).
    Session(std::unique_ptr<IviWrapperInterface> wrapper, std::int32_t language, bool hostEntry);
    // Clears the attribute's value, then deletes the attribute (an engine error is dropped), then
    // the base deletes the wrapper.
    ~Session() override;

    std::int32_t language() const { return language_; }
    bool hostEntry() const { return hostEntry_; }

private:
    std::int32_t language_;
    bool hostEntry_;
    std::unique_ptr<AddressAttribute> attribute_;
};

template <class Definition>
Session<Definition>::Session(std::unique_ptr<IviWrapperInterface> wrapper, std::int32_t language, bool hostEntry)
    : SessionBase(std::move(wrapper)), language_(language), hostEntry_(hostEntry) {
    attribute_ = std::make_unique<AddressAttribute>(*wrapper_, Definition::id, Definition::name, nullptr,
                                                    IVI_VAL_HIDDEN, nullptr, nullptr);
    // Should the set throw, the attribute member is destroyed with the half-made object, which
    // deletes the engine attribute again.
    wrapper_->setAttributeViAddr(nullptr, Definition::id, IVI_VAL_DONT_MARK_AS_SET_BY_USER, this, 0);
}

template <class Definition>
Session<Definition>::~Session() {
    if (attribute_ != nullptr) {
        // Should the engine refuse to delete the attribute, it must not keep the address of an
        // object that is gone: the value is cleared first (no-throw), and an attribute that holds
        // no object is no per-session object to the lookups.
        wrapper_->setAttributeViAddr(nullptr, Definition::id, IVI_VAL_DONT_MARK_AS_SET_BY_USER, nullptr, 1);
    }
}

// Makes the per-session object of a client session.
inline std::unique_ptr<Session<qvtavrelremote::SessionAttributeDefinition>> makeSession(
    std::unique_ptr<IviWrapperInterface> wrapper, std::int32_t language, bool hostEntry) {
    return std::make_unique<Session<qvtavrelremote::SessionAttributeDefinition>>(std::move(wrapper), language,
                                                                                 hostEntry);
}

}  // namespace krivi
