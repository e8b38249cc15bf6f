// Test access to the stand-in system-configuration library (qvsysapi): writing its device file
// into the test's root, and its control interface (qvsim_*) in the module the system loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/standins/qvsysapi/qvsim_qvsysapi.h"
#include "platform/win32/win32.h"

namespace qvtest {

// One device of the stand-in: the names it answers to (letter case does not matter) and its
// typed properties, each a line "<type> <tag> <value>" of the device file (types bool, int32,
// uint32, double, guid, text; see platform/standins/qvsysapi/README.md).
struct SysDevice {
    std::vector<std::string> names;
    std::vector<std::string> properties;
};

// Writes the device file of the test's root (replacing an earlier one).
void writeSysDevices(const std::vector<SysDevice>& devices);

// Installs the stand-in as qvsysapi.dll into the test's root.
void installSysApi();

// The control interface of the loaded stand-in (loads it when needed and keeps a reference for
// the test's life).
class SysApiControl {
public:
    SysApiControl();
    // The next `times` calls (negative: all) of "instantiate", "createPropertyBag" or
    // "findPropertyBags" answer `hr`.
    void force(const char* operation, HRESULT hr, int32_t times = 1);
    void forceNoFramework(int32_t times = 1);
    int32_t instantiations();
    void slipForeignItem(int32_t position);
    int32_t liveObjects();
    std::string lastExperts();
    // The framework methods other than the search and the bag creation answer `hr` and fill
    // their outputs (see qvsim_answerCalls); answer(false) goes back to E_NOTIMPL.
    void answer(bool answering, HRESULT hr = S_OK);
    // The framework calls since the last take, e.g. "11 name|7; 10" (see qvsim_takeCalls).
    std::string takeCalls();
    // Notifies the sink registered last; its result, or -1 when none is registered.
    int32_t notifyRegistered(uint32_t event);

private:
    HMODULE module_ = nullptr;
    qvsim_forceResult_fn force_ = nullptr;
    qvsim_forceNoFramework_fn noFramework_ = nullptr;
    qvsim_instantiationCount_fn count_ = nullptr;
    qvsim_slipForeignItem_fn foreign_ = nullptr;
    qvsim_liveObjects_fn live_ = nullptr;
    qvsim_lastExperts_fn experts_ = nullptr;
    qvsim_answerCalls_fn answer_ = nullptr;
    qvsim_takeCalls_fn takeCalls_ = nullptr;
    qvsim_notifyRegistered_fn notify_ = nullptr;
};

}  // namespace qvtest
