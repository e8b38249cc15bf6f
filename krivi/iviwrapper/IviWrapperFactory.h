// Makes engine wrappers for sessions (the client's session open hands one to the session start).
#pragma once

#include <memory>

#include "krivi/iviwrapper/IviWrapperInterface.h"

namespace krivi {

class IviWrapperFactoryInterface {
public:
    virtual std::unique_ptr<IviWrapperInterface> create(ViSession session) = 0;
    virtual ~IviWrapperFactoryInterface() = default;
};

class IviWrapperFactory final : public IviWrapperFactoryInterface {
public:
    // A new krivi::IviWrapper bound to `session`.
    std::unique_ptr<IviWrapperInterface> create(ViSession session) override;
};

}  // namespace krivi
