#include "krivi/session/SessionBase.h"

#include <cstring>

#include "foundation/qverr/Exception.h"
#include "krivi/session/Session.h"

namespace krivi {
namespace {

constexpr ViStatus kNotASession = ivierrors::ERR_INVALID_SESSION_HANDLE;  // 0xBFFA1190
// The line number reported for a session that has no such attribute: fixed, because callers and
// their tests recognise the failure by it.
constexpr std::int32_t kNotASessionLine = 76;

// Refuses a session that has no per-session object of this system.
[[noreturn]] void refuseSession() {
    qverr::throwError(kNotASession, "(-1074130544L)",
                      qverr::SourceLocation{__FILE__, kNotASessionLine, qverr::kComponent});
}

}  // namespace

SessionBase::SessionBase(std::unique_ptr<IviWrapperInterface> wrapper) noexcept : wrapper_(std::move(wrapper)) {}

SessionBase::~SessionBase() = default;

bool SessionBase::attributeExists(IviWrapperInterface& wrapper, ViAttr id, const char* name) {
    if (wrapper.getSession() == 0) {
        return false;
    }
    if (wrapper.sessionIsAvailable() != VI_TRUE || wrapper.attributeIsAvailable(id) != VI_TRUE) {
        return false;
    }
    char actual[256] = {};
    if (wrapper.getAttributeName(id, sizeof actual, actual, 1) < 0) {
        return false;
    }
    return name != nullptr && std::strcmp(actual, name) == 0;
}

ViAddr SessionBase::getAttributePointer(IviWrapperInterface& wrapper, ViAttr id, const char* name) {
    if (!attributeExists(wrapper, id, name)) {
        refuseSession();
    }
    ViAddr value = nullptr;
    wrapper.getAttributeViAddr(nullptr, id, 0, &value, 0);
    return value;
}

Session<qvtavrelremote::SessionAttributeDefinition>* SessionBase::getSessionPointer(IviWrapperInterface& wrapper) {
    using Definition = qvtavrelremote::SessionAttributeDefinition;
    auto* session = static_cast<Session<Definition>*>(getAttributePointer(wrapper, Definition::id, Definition::name));
    if (session == nullptr) {
        // The attribute exists but holds no object yet (its object is still registering itself):
        // not a session of ours either.
        refuseSession();
    }
    return session;
}

}  // namespace krivi
