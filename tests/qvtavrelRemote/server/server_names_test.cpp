// The name both sides derive for one served driver session, from its channels in the engine's
// order, and the null check of the exports' out parameters.
#include <gtest/gtest.h>

#include <string>

#include "foundation/qverr/Exception.h"
#include "qvtavrelRemote/common/ServerNames.h"
#include "tests/qvtavrelRemote/driver_control.h"
#include "tests/support/errorfiles.h"
#include "tests/support/qvjson.h"

namespace {

using qvtavrelremote::getChannelList;
using qvtavrelremote::kServerNamePrefix;
using qvtavrelremote::makeServerName;

// The driver and error texts are installed before DriverControl loads the driver. The name puts
// the resource after the prefix and the channel list in parentheses.
TEST(ServerNames, TheChannelListJoinsTheSessionsChannelsAndIsEmptyForAnUnknownSession) {
    qvtest::installDriver();
    qvtest::installErrorFiles();
    qvtest::DriverControl driver;
    const struct {
        const char* channels;
        const char* name;
    } cases[] = {
        {"0", "QV-TAVREL_18.2_Dev1(0)"},
        {"0,1,2", "QV-TAVREL_18.2_Dev1(0,1,2)"},
    };
    // Keeps the last closed session, so a handle that once existed is checked next to the handle
    // 0.
    ViSession closed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        const ViSession vi = driver.open(c.channels);
        ASSERT_NE(0u, vi);
        EXPECT_EQ(c.channels, getChannelList(vi));
        EXPECT_EQ(c.name, makeServerName(kServerNamePrefix, "Dev1", getChannelList(vi)));
        ASSERT_EQ(0, driver.close(vi));
        closed = vi;
    }
    // For a closed or zero session the list is empty and the name ends in "()".
    for (ViSession unknown : {closed, static_cast<ViSession>(0)}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ("", getChannelList(unknown));
        EXPECT_EQ("QV-TAVREL_18.2_Dev1()", makeServerName(kServerNamePrefix, "Dev1", getChannelList(unknown)));
    }
}

// A non-null pointer passes with or without a name. A null one throws qverr::Exception, whose
// what() is JSON that names the constant, file, line and component of the check.
TEST(ServerNames, ANullPointerIsRefusedWithItsLineAndItsParameterNameWhenOneIsGiven) {
    const int something = 0;
    EXPECT_NO_THROW(qvtavrelremote::checkNotNull(&something, "newVi"));
    EXPECT_NO_THROW(qvtavrelremote::checkNotNull(&something, nullptr));
    const struct {
        const char* parameter;
        const char* line;
    } cases[] = {
        {nullptr, "56"},
        {"hostSessionStatePtr", "60"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameter != nullptr ? c.parameter : "no name");
        try {
            qvtavrelremote::checkNotNull(nullptr, c.parameter);
            ADD_FAILURE() << "no exception";
        } catch (const qverr::Exception& e) {
            // The code is compared as a signed 32-bit value, like the ViStatus constants.
            EXPECT_EQ(static_cast<std::int32_t>(0xBFFA0058u), e.code());
            const std::string text = e.what();
            EXPECT_EQ("ivierrors::ERR_NULL_POINTER", qvtest::jsonMember(text, "error_constant").value_or(""));
            EXPECT_NE(std::string::npos, qvtest::jsonMember(text, "file").value_or("").find("ServerNames")) << text;
            EXPECT_EQ(c.line, qvtest::jsonMember(text, "line").value_or(""));
            EXPECT_EQ("qvtavrelRemote", qvtest::jsonMember(text, "component").value_or(""));
            const auto usage = qvtest::jsonMember(text, "translator_info.ordered_data.0.usage");
            const auto value = qvtest::jsonMember(text, "translator_info.ordered_data.0.value");
            // Without a name, ordered_data is still present but has no element 0. With a name,
            // element 0 carries it as a parameter name.
            if (c.parameter == nullptr) {
                EXPECT_FALSE(qvtest::jsonMember(text, "translator_info.ordered_data.0")) << text;
                EXPECT_TRUE(qvtest::jsonMember(text, "translator_info.ordered_data")) << text;
            } else {
                EXPECT_EQ("kUsageTypeParameterName", usage.value_or("")) << text;
                EXPECT_EQ(c.parameter, value.value_or("")) << text;
            }
        }
    }
}

}  // namespace
