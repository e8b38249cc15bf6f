// Test access to the stand-in IVI engine: installing it and reaching its control interface
// (qvsim_*) in the engine module the binding loaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "krivi/iviwrapper/ivi.h"
#include "platform/standins/qvivi/qvsim_qvivi.h"
#include "platform/win32/win32.h"
#include "tests/support/control_call.h"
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
        forceString_ = resolve<qvsim_forceStringAttribute_fn>("qvsim_forceStringAttribute");
    }

    // The next `times` calls of `function` answer `status` without running.
    void force(const char* function, ViStatus status, int32_t times = 1) {
        ASSERT_EQ(0, callControl(force_, function, status, times)) << function;
    }
    void clearForced() { callControl(clear_); }
    // Every read of string attribute `id` answers `value` (null: the value held again).
    void forceString(ViAttr id, const char* value) { callControl(forceString_, id, value); }
    int64_t calls(const char* function) { return callControl(calls_, function); }
    int32_t openSessions() { return callControl(sessions_); }
    // {recursion depth, waiting threads} of a session's lock; {-1, -1} when it does not exist.
    std::pair<int32_t, int32_t> lockState(ViSession vi) {
        int32_t depth = -1;
        int32_t waiters = -1;
        if (callControl(lockState_, vi, &depth, &waiters) != 0) {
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
    qvsim_forceStringAttribute_fn forceString_ = nullptr;
};

// Opens an engine session through the binding; 0 on failure (reported).
inline ViSession openEngineSession(const char* options = "", const char* prefix = "qvTavrelRemote") {
    ViSession vi = 0;
    const ViStatus r = Ivi_SpecificDriverNew(prefix, options, &vi);
    EXPECT_EQ(0, r) << "Ivi_SpecificDriverNew(" << options << ")";
    return vi;
}

// The elaboration every raising site of the libraries writes, with no ordered data: returns
// whether `text` has it, filling the error constant, the file and the line.
inline bool parseStandardElaboration(const std::string& text, std::string& errorConstant, std::string& file,
                                     int& line) {
    static const std::string head = R"({"error_constant":")";
    static const std::string tail =
        R"(,"component":"qvtavrelRemote","translator":"yzlator_qvTavrel","translator_info":)"
        R"({"is_debug":"0","version":1,"ordered_data":[]}})";
    if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string middle = text.substr(head.size(), text.size() - head.size() - tail.size());
    const size_t fileAt = middle.find(R"(","file":")");
    const size_t lineAt = middle.find(R"(","line":)", fileAt == std::string::npos ? 0 : fileAt);
    if (fileAt == std::string::npos || lineAt == std::string::npos) {
        return false;
    }
    errorConstant = middle.substr(0, fileAt);
    file = middle.substr(fileAt + 10, lineAt - fileAt - 10);
    const std::string number = middle.substr(lineAt + 9);
    if (number.empty() || number.find_first_not_of("-0123456789") != std::string::npos) {
        return false;
    }
    line = std::stoi(number);
    return true;
}

// Where the stand-in engine reads its logical names (see qvsim_qvivi.h).
inline std::string logicalNamesFile() {
    return root() + "/ProgramData/Quorvane/IVI/LogicalNames.txt";
}

}  // namespace qvtest
