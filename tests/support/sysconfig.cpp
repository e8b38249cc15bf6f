#include "tests/support/sysconfig.h"

#include "tests/support/control_call.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

namespace qvtest {

void writeSysDevices(const std::vector<SysDevice>& devices) {
    // Example: {{"A", "B"}, {"bool 0x1 1"}} adds "device\nname A\nname B\nbool 0x1 1\n" after this
    // first line.
    std::string text = "# written by a test\n";
    for (const SysDevice& device : devices) {
        text += "device\n";
        for (const std::string& name : device.names) {
            text += "name " + name + "\n";
        }
        for (const std::string& property : device.properties) {
            text += property + "\n";
        }
    }
    writeFile(root() + "/ProgramData/Quorvane/SysConfig/devices.txt", text);
}

void installSysApi() {
    installStandin("qvsysapi");
}

namespace {

template <class F>
F resolve(HMODULE module, const char* name) {
    // A null module or a symbol the library does not export yields null and records a non-fatal
    // failure, so the test goes on and the other entry points still get resolved.
    F f = module != nullptr ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
    if (f == nullptr) {
        ADD_FAILURE() << "qvsysapi lacks " << name;
    }
    return f;
}

}  // namespace

SysApiControl::SysApiControl() : module_(LoadLibraryA("qvsysapi.dll")) {
    // Without the module, every function pointer stays null.
    if (module_ == nullptr) {
        ADD_FAILURE() << "qvsysapi.dll not loadable";
        return;
    }
    force_ = resolve<qvsim_forceResult_fn>(module_, "qvsim_forceResult");
    noFramework_ = resolve<qvsim_forceNoFramework_fn>(module_, "qvsim_forceNoFramework");
    count_ = resolve<qvsim_instantiationCount_fn>(module_, "qvsim_instantiationCount");
    foreign_ = resolve<qvsim_slipForeignItem_fn>(module_, "qvsim_slipForeignItem");
    live_ = resolve<qvsim_liveObjects_fn>(module_, "qvsim_liveObjects");
    experts_ = resolve<qvsim_lastExperts_fn>(module_, "qvsim_lastExperts");
    answer_ = resolve<qvsim_answerCalls_fn>(module_, "qvsim_answerCalls");
    takeCalls_ = resolve<qvsim_takeCalls_fn>(module_, "qvsim_takeCalls");
    notify_ = resolve<qvsim_notifyRegistered_fn>(module_, "qvsim_notifyRegistered");
}

void SysApiControl::force(const char* operation, HRESULT hr, int32_t times) {
    // ASSERT ends only this method on failure; the calling test goes on.
    ASSERT_EQ(0, callControl(force_, operation, hr, times)) << operation;
}
void SysApiControl::forceNoFramework(int32_t times) {
    callControl(noFramework_, times);
}
int32_t SysApiControl::instantiations() {
    return callControl(count_);
}
void SysApiControl::slipForeignItem(int32_t position) {
    callControl(foreign_, position);
}
int32_t SysApiControl::liveObjects() {
    return callControl(live_);
}
std::string SysApiControl::lastExperts() {
    // Zeroed, so the text is empty if the call writes nothing.
    char buffer[256] = {};
    callControl(experts_, buffer, sizeof buffer);
    return buffer;
}

void SysApiControl::answer(bool answering, HRESULT hr) {
    callControl(answer_, answering ? 1 : 0, hr);
}
std::string SysApiControl::takeCalls() {
    // Larger than lastExperts' buffer, since it holds a record of several calls.
    char buffer[2048] = {};
    callControl(takeCalls_, buffer, sizeof buffer);
    return buffer;
}
int32_t SysApiControl::notifyRegistered(uint32_t event) {
    return callControl(notify_, event);
}

}  // namespace qvtest
