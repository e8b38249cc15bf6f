/*
 * Makes a new IviWrapper bound to the given session, returned as its interface and owned by the
 * caller.
 */
#include "krivi/iviwrapper/IviWrapperFactory.h"

#include "krivi/iviwrapper/IviWrapper.h"

namespace krivi {

std::unique_ptr<IviWrapperInterface> IviWrapperFactory::create(ViSession session) {
    return std::make_unique<IviWrapper>(session);
}

}  // namespace krivi
