// The device session state of each driver session, as the first privilege request of a remote
// client read it from the driver, kept for the session's owner: RevokeControl hands it out once
// and erases it. One process-wide map shared by every server of the process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "krivi/iviwrapper/ivi.h"

namespace qvtavrelremote {

class HostSessionStateManagerInterface {
public:
    virtual ~HostSessionStateManagerInterface() = default;
    virtual void setState(ViSession vi, std::int32_t state) = 0;
    virtual bool getState(ViSession vi, std::int32_t& state) = 0;
    virtual void eraseState(ViSession vi) = 0;
};

class HostSessionStateManager : public HostSessionStateManagerInterface {
public:
    // The process's manager, created on first use.
    static HostSessionStateManager& instance();

    // Stores the state of `vi`, replacing one stored before.
    void setState(ViSession vi, std::int32_t state) override;
    // The stored state of `vi` into `state` (true), or false with `state` unchanged.
    bool getState(ViSession vi, std::int32_t& state) override;
    // Forgets the state of `vi`, if any.
    void eraseState(ViSession vi) override;

private:
    std::map<ViSession, std::int32_t> states_;
    std::mutex mutex_;  // guards states_, held for one map operation only
};

}  // namespace qvtavrelremote
