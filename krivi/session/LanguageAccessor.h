// The error-text language of sessions.
//
// Every text the system produces for a status (translated statuses, error messages) is written in
// one of six languages, named by a language code: 0 English, 1 French, 2 German, 3 Japanese,
// 4 Korean, 5 simplified Chinese. The translators take the code plus one
// (qvxlator::toLanguageId) and refuse any other code; a code is nevertheless stored here without a
// range check, so whoever translates with it gets that refusal.
//
// A session's language is the one kept in its per-session object (krivi::Session, in the hidden
// attribute 1200255 "QVTAVRELREMOTE_ATTR_SESSION_PTR"); a session without one, and a wrapper bound
// to no session, get the process-wide default. The default starts as the graphical host
// environment's language and is replaced when a client session open names a language in its
// option string.
#pragma once

#include <cstdint>
#include <mutex>

#include "krivi/iviwrapper/IviWrapperInterface.h"

namespace krivi {

class LanguageAccessorInterface {
public:
    virtual ~LanguageAccessorInterface() = default;
    virtual std::int32_t getLanguage(IviWrapperInterface& wrapper) const = 0;
    virtual void setDefaultLanguage(std::int32_t language) = 0;
};

class LanguageAccessor final : public LanguageAccessorInterface {
public:
    // The default language is the host environment's (qvyzl::getHostLanguage): English without a
    // run-time of the host in the process, or when its language is none of the six. A run-time
    // that is present but lacks its language entry ends the process (the host binding's fatal
    // path).
    LanguageAccessor();
    ~LanguageAccessor() override = default;
    LanguageAccessor(const LanguageAccessor&) = delete;
    LanguageAccessor& operator=(const LanguageAccessor&) = delete;

    // The process's accessor. It is made while the module loads, before any other thread can call
    // into it, so its default is the host's language at load time. It is never destroyed: an
    // export that runs while the process exits (a close on a session's listener, a close from an
    // application's exit handler) still asks it for the language of its texts.
    static LanguageAccessor& instance();

    // The language of the wrapper's session: its per-session object's, else the default (also
    // while the attribute exists but holds no object yet). Never fails for want of a per-session
    // object; a per-session attribute that vanishes between the test and the read throws
    // 0xBFFA1190 (krivi::SessionBase::getAttributePointer). Any thread.
    std::int32_t getLanguage(IviWrapperInterface& wrapper) const override;

    // Replaces the default for every later query that finds no per-session object. Any thread.
    void setDefaultLanguage(std::int32_t language) override;

private:
    const ViAttr attributeId_;
    const char* const attributeName_;
    std::int32_t defaultLanguage_;
    mutable std::mutex lock_;  // guards defaultLanguage_ only
};

}  // namespace krivi
