// The engine wrapper bound to one engine session handle (0 for a wrapper that opens sessions with
// specificDriverNew, or answers for handle 0). The wrapper does not own the session: destroying
// it calls nothing in the engine; dispose() closes the session. It keeps no changing state and
// takes no lock; several wrappers may be bound to one session.
#pragma once

#include <memory>

#include "krivi/iviwrapper/IviWrapperInterface.h"

namespace krivi {

class IviWrapper final : public IviWrapperInterface {
public:
    explicit IviWrapper(ViSession session = 0) noexcept : session_(session) {}
    IviWrapper(const IviWrapper&) = delete;
    IviWrapper& operator=(const IviWrapper&) = delete;

    ViSession getSession() const override { return session_; }

#include "krivi/iviwrapper/IviWrapper.ops.gen.h"

private:
    // The policy of a checking operation for a non-zero status r: a negative r throws a
    // qverr::Exception ("error_constant" "error", the operation's file and line, "component",
    // then the translator items); a positive r is recorded with the engine (settle) or not
    // (settleWithoutRecording) and returned.
    ViStatus settle(ViStatus r, const char* file, int line);
    ViStatus settleWithoutRecording(ViStatus r, const char* file, int line);

    const ViSession session_;
};

// A new wrapper bound to no session (handle 0).
std::unique_ptr<IviWrapperInterface> makeIviWrapper();

}  // namespace krivi
