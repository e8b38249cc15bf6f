// Test access to the stand-in IVI engine: installing it and reaching its control interface
// (qvsim_*) in the engine module the binding loaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "krivi/iviwrapper/ivi.h"
#include "platform/standins/qvivi/qvsim_qvivi.h"
#include "platform/win32/win32.h"
#include "tests/support/qvtest.h"

namespace qvtest {

class EngineControl {
public:
    // The control interface of the engine loaded as `moduleName` (loads it when needed; the
    // reference is kept for the test's life, as the binding keeps its own).
    explicit EngineControl(const char* moduleName = "qvivi.dll") : module_(LoadLibraryA(moduleName)) {
        if (module_ == nullptr) {
            ADD_FAILURE() << "engine module not loadable: " << moduleName;
            return;
        }
        force_ = resolve<qvsim_forceStatus_fn>("qvsim_forceStatus");
        clear_ = resolve<qvsim_clearForcedStatuses_fn>("qvsim_clearForcedStatuses");
        calls_ = resolve<qvsim_callCount_fn>("qvsim_callCount");
        sessions_ = resolve<qvsim_openSessionCount_fn>("qvsim_openSessionCount");
        lockState_ = resolve<qvsim_lockState_fn>("qvsim_lockState");
    }

    // The next `times` calls of `function` answer `status` without running.
    void force(const char* function, ViStatus status, int32_t times = 1) {
        ASSERT_EQ(0, force_(function, status, times)) << function;
    }
    void clearForced() { clear_(); }
    int64_t calls(const char* function) { return calls_(function); }
    int32_t openSessions() { return sessions_(); }
    // {recursion depth, waiting threads} of a session's lock; {-1, -1} when it does not exist.
    std::pair<int32_t, int32_t> lockState(ViSession vi) {
        int32_t depth = -1;
        int32_t waiters = -1;
        if (lockState_(vi, &depth, &waiters) != 0) {
            return {-1, -1};
        }
        return {depth, waiters};
    }

private:
    template <class F>
    F resolve(const char* name) {
        F f = reinterpret_cast<F>(GetProcAddress(module_, name));
        if (f == nullptr) {
            ADD_FAILURE() << "engine lacks " << name;
        }
        return f;
    }

    HMODULE module_;
    qvsim_forceStatus_fn force_ = nullptr;
    qvsim_clearForcedStatuses_fn clear_ = nullptr;
    qvsim_callCount_fn calls_ = nullptr;
    qvsim_openSessionCount_fn sessions_ = nullptr;
    qvsim_lockState_fn lockState_ = nullptr;
};

// Opens an engine session through the binding; 0 on failure (reported).
inline ViSession openEngineSession(const char* options = "", const char* prefix = "qvTavrelRemote") {
    ViSession vi = 0;
    const ViStatus r = Ivi_SpecificDriverNew(prefix, options, &vi);
    EXPECT_EQ(0, r) << "Ivi_SpecificDriverNew(" << options << ")";
    return vi;
}

// The elaboration every raising site of the libraries writes, with no ordered data: returns
// whether `text` has it, filling the file, the line and the error constant.
inline bool parseStandardElaboration(const std::string& text, std::string& errorConstant, std::string& file,
                                     int& line) {
    static const std::regex pattern(
        R"re(^\{"error_constant":"(.*)","file":"([^"]*)","line":(-?[0-9]+),"component":"qvtavrelRemote",)re"
        R"re("translator":"yzlator_qvTavrel","translator_info":\{"is_debug":"0","version":1,"ordered_data":\[\]\}\}$)re");
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) {
        return false;
    }
    errorConstant = m[1];
    file = m[2];
    line = std::stoi(m[3]);
    return true;
}

// Where the stand-in engine reads its logical names (see qvsim_qvivi.h).
inline std::string logicalNamesFile() {
    return root() + "/ProgramData/Quorvane/IVI/LogicalNames.txt";
}

}  // namespace qvtest
