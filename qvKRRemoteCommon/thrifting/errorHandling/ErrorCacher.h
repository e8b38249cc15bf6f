// Saves the error information pending on a driver session before a remote request runs, clears
// it, and puts it back afterwards, so a remote request never disturbs the owner's pending error.
// Built on the stack of each request; every operation runs on the request's thread while the
// request holds the driver session's lock.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/qverr/Status.h"
#include "krivi/iviwrapper/IviWrapperInterface.h"

namespace nQVKRRemote100 {

class ErrorCacherInterface {
public:
    virtual ~ErrorCacherInterface() = default;
    virtual void cacheAndClearError(krivi::IviWrapperInterface& wrapper, qverr::Status& status) = 0;
    virtual void restoreError(krivi::IviWrapperInterface& wrapper) = 0;
    virtual bool hasWarning() const = 0;
    virtual bool hasError() const = 0;
    virtual bool isEmpty() const = 0;
    virtual void cacheError(krivi::IviWrapperInterface& wrapper, qverr::Status& status) = 0;
};

class ErrorCacher : public ErrorCacherInterface {
public:
    ErrorCacher() = default;

    // Saves the session's pending error (primary, secondary, elaboration) and clears the session's
    // error information. Nothing is saved or cleared when no error is pending. A status that
    // already holds an error is thrown as HostErrorException (its code, no text); an engine error
    // passes as the wrapper's qverr::Exception; an engine warning is merged into `status`. The
    // cacher's fields change only when every step succeeded.
    void cacheAndClearError(krivi::IviWrapperInterface& wrapper, qverr::Status& status) override;
    // Writes a saved error back (overwriting); nothing when none was saved.
    void restoreError(krivi::IviWrapperInterface& wrapper) override;
    bool hasWarning() const override { return primaryError_ > 0; }
    bool hasError() const override { return primaryError_ < 0; }
    bool isEmpty() const override { return primaryError_ == 0; }
    // cacheAndClearError without clearing the session.
    void cacheError(krivi::IviWrapperInterface& wrapper, qverr::Status& status) override;

    std::int32_t primaryError() const { return primaryError_; }
    std::int32_t secondaryError() const { return secondaryError_; }
    // As many bytes as the engine reported for it, its terminating zero included.
    const std::string& errorElaboration() const { return errorElaboration_; }

private:
    struct Lines;
    void cache(krivi::IviWrapperInterface& wrapper, qverr::Status& status, bool clear, const Lines& lines);

    std::int32_t primaryError_ = 0;
    std::int32_t secondaryError_ = 0;
    std::string errorElaboration_;
};

}  // namespace nQVKRRemote100
