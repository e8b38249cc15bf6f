// The export frame against an owner that serves the simulated driver (see export_group.h): what a
// driver's warning and a driver's error leave as the result and as the session's error
// information.
#include "tests/qvtavrelRemote/client/export_group.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ServedFrame = qvtest::ExportGroup;

std::string errorText(ViSession vi, ViStatus& code) {
    const ViInt32 size = qvTavrelRemote_GetError(vi, &code, 0, nullptr);
    std::vector<char> text(size > 0 ? static_cast<size_t>(size) : 1, '\0');
    EXPECT_EQ(0, qvTavrelRemote_GetError(vi, &code, static_cast<ViInt32>(text.size()), text.data()));
    return text.data();
}

TEST_F(ServedFrame, ADriverWarningIsReturnedOnceAndItsErrorInformationSurvivesTheNextSuccess) {
    const ViStatus warning = 0x3FFA4001;
    ASSERT_EQ("ok", owner_->ask("force qvTavrel_ConfigureVoltageLevel " + std::to_string(warning)));
    EXPECT_EQ(warning, qvTavrelRemote_ConfigureVoltageLevel(vi_, "0", 1.5));
    ViStatus code = 0;
    const std::string text = errorText(vi_, code);
    EXPECT_EQ(warning, code);
    EXPECT_FALSE(text.empty());
    // The next call succeeds: 0, and the warning's error information is left as it was.
    EXPECT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(vi_, "0", 2.5));
    EXPECT_EQ(text, errorText(vi_, code));
    EXPECT_EQ(warning, code);
    EXPECT_EQ("qvTavrel_ConfigureVoltageLevel(vi=S, channelName=\"0\", level=1.5);"
              "qvTavrel_ConfigureVoltageLevel(vi=S, channelName=\"0\", level=2.5)",
              driverCalls());
}

TEST_F(ServedFrame, ADriverErrorIsTheResultWithTheServersTextAsErrorInformation) {
    const ViStatus unknownChannel = -1074135008;
    EXPECT_EQ(unknownChannel, qvTavrelRemote_ConfigureVoltageLevel(vi_, "7", 1.0));
    ViStatus code = 0;
    const std::string text = errorText(vi_, code);
    EXPECT_EQ(unknownChannel, code);
    EXPECT_FALSE(text.empty());
    // Read twice: nothing was cleared.
    EXPECT_EQ(text, errorText(vi_, code));
    EXPECT_EQ(unknownChannel, code);
}

}  // namespace
