#include "krivi/session/LanguageAccessor.h"

#include "foundation/qvyzl/yzlate.h"
#include "krivi/session/Session.h"

namespace krivi {

using Definition = qvtavrelremote::SessionAttributeDefinition;

LanguageAccessor::LanguageAccessor()
    : attributeId_(Definition::id), attributeName_(Definition::name), defaultLanguage_(qvyzl::getHostLanguage()) {}

LanguageAccessor& LanguageAccessor::instance() {
    // Never destroyed: exports that run while the process exits ask it for their language.
    static LanguageAccessor* const accessor = new LanguageAccessor();
    return *accessor;
}

std::int32_t LanguageAccessor::getLanguage(IviWrapperInterface& wrapper) const {
    if (SessionBase::attributeExists(wrapper, attributeId_, attributeName_)) {
        const auto* session = static_cast<const Session<Definition>*>(
            SessionBase::getAttributePointer(wrapper, attributeId_, attributeName_));
        // The attribute holds no object while its object is still registering itself (the
        // attribute is added before the object's address is stored in it): that session has no
        // language of its own yet.
        if (session != nullptr) {
            // The object's language never changes after construction: read without the lock.
            return session->language();
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    return defaultLanguage_;
}

void LanguageAccessor::setDefaultLanguage(std::int32_t language) {
    std::lock_guard<std::mutex> guard(lock_);
    defaultLanguage_ = language;
}

namespace {

// Makes the process's accessor while the module's static objects are constructed, so the host's
// language is asked exactly once, before any thread can call in.
struct MakeAccessorAtLoad {
    MakeAccessorAtLoad() { LanguageAccessor::instance(); }
} makeAccessorAtLoad;

}  // namespace

}  // namespace krivi
