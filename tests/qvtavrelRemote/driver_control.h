// Test access to the simulated instrument driver qvtavrel_64: installing it with the engine,
// opening its sessions and reaching its control interface (qvsim_*) in the module the process
// loaded.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "krivi/iviwrapper/ivi.h"
#include "platform/standins/qvtavrel_64/qvsim_qvtavrel.h"
#include "platform/win32/win32.h"
#include "tests/support/control_call.h"
#include "tests/support/qvtest.h"

namespace qvtest {

class DriverControl {
public:
    // Loads the installed driver (the module the library's binding will find).
    DriverControl() : module_(LoadLibraryA("qvtavrel_64.dll")) {
        if (module_ == nullptr) {
            ADD_FAILURE() << "qvtavrel_64.dll is not loadable";
        }
    }

    template <class F>
    F resolve(const char* name) const {
        F f = module_ == nullptr ? nullptr : reinterpret_cast<F>(GetProcAddress(module_, name));
        if (f == nullptr) {
            ADD_FAILURE() << "the simulated driver lacks " << name;
        }
        return f;
    }

    // Opens a driver session on the channels (comma-separated); 0 on failure (reported).
    ViSession open(const char* channels = "0,1") const {
        using Init = ViStatus (*)(ViConstString, ViConstString, ViBoolean, ViConstString, ViSession*);
        ViSession vi = 0;
        const ViStatus r = callControl(resolve<Init>("qvTavrel_InitializeWithChannels"), "SimDev1", channels, VI_FALSE, "", &vi);
        EXPECT_EQ(0, r) << "qvTavrel_InitializeWithChannels(" << channels << ")";
        return vi;
    }
    ViStatus close(ViSession vi) const {
        return callControl(resolve<ViStatus (*)(ViSession)>("qvTavrel_close"), vi);
    }

    std::string callLog() const {
        auto log = resolve<qvsim_callLog_fn>("qvsim_callLog");
        const int32_t size = callControl(log, nullptr, 0);  // with its NUL
        if (size <= 0) {
            return std::string();
        }
        std::string text(static_cast<size_t>(size), '\0');
        callControl(log, &text[0], size);
        text.resize(text.size() - 1);
        return text;
    }
    void clearCallLog() const { callControl(resolve<qvsim_clearCallLog_fn>("qvsim_clearCallLog")); }
    // The call log is kept only while this is on (off when the driver loads).
    void logCalls(bool on) const { callControl(resolve<qvsim_setCallLogging_fn>("qvsim_setCallLogging"), on ? 1 : 0); }
    int64_t calls(const char* function) const { return callControl(resolve<qvsim_callCount_fn>("qvsim_callCount"), function); }
    void force(const char* function, ViStatus status, int32_t times = 1) const {
        ASSERT_EQ(0, callControl(resolve<qvsim_forceStatus_fn>("qvsim_forceStatus"), function, status, times)) << function;
    }
    void setCallback(const char* function, QvsimDriverCallback callback, void* context) const {
        ASSERT_EQ(0, callControl(resolve<qvsim_setCallback_fn>("qvsim_setCallback"), function, callback, context)) << function;
    }
    void setLoad(ViSession vi, const char* channel, double ohms) const {
        ASSERT_EQ(0, callControl(resolve<qvsim_setLoad_fn>("qvsim_setLoad"), vi, channel, ohms));
    }
    void signalEvent(ViSession vi, int32_t eventId) const {
        ASSERT_EQ(0, callControl(resolve<qvsim_signalEvent_fn>("qvsim_signalEvent"), vi, eventId));
    }
    void endWaits(ViSession vi) const { ASSERT_EQ(0, callControl(resolve<qvsim_endWaits_fn>("qvsim_endWaits"), vi)); }
    int32_t waitingThreads(ViSession vi) const {
        return callControl(resolve<qvsim_waitingThreads_fn>("qvsim_waitingThreads"), vi);
    }
    void setDeviceSessionState(ViSession vi, int32_t state) const {
        ASSERT_EQ(0, callControl(resolve<qvsim_setDeviceSessionState_fn>("qvsim_setDeviceSessionState"), vi, state));
    }
    void setInstructionWords(ViSession vi, const uint32_t* words, int32_t count) const {
        ASSERT_EQ(0, callControl(resolve<qvsim_setInstructionWords_fn>("qvsim_setInstructionWords"), vi, words, count));
    }
    void setEmptyChannelStringNamesNone(ViSession vi, bool enabled) const {
        ASSERT_EQ(0, callControl(resolve<qvsim_setEmptyChannelStringNamesNone_fn>("qvsim_setEmptyChannelStringNamesNone"), 
                         vi, enabled ? 1 : 0));
    }

private:
    HMODULE module_;
};

// Installs the engine and the simulated driver into this test's root.
inline void installDriver() {
    installStandin("qvivi");
    installStandin("qvtavrel_64");
}

}  // namespace qvtest
